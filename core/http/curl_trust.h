// The trust anchors of a transfer, which differ by system (one platform
// file each). Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

namespace ostrel::http::curl {

// Sets the CA options of easy: the private anchors named by SSL_CERT_FILE /
// SSL_CERT_DIR when set and not empty (libcurl does not read them itself;
// "" would name no file and fail every handshake), else the system's own.
void ConfigureTrust(CURL* easy);

}  // namespace ostrel::http::curl
