// Small reply helpers shared by the portal's handlers.
#pragma once

#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/json/json.h"

namespace ostrel::cloud::portal {

http::Response jsonReply(int status, std::string body);
http::Response jsonValueReply(int status, const json::Value& v);
http::Response errorReply(int status, std::string_view text);

}  // namespace ostrel::cloud::portal
