// `ostrel-cloud check`: the findings about one configuration, each a line
// "ok ...", "warning ..." or "FAIL ...".
//
// Thread safety: pure functions, apart from reading the files they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::cloud::app {

struct Finding {
  enum class Level { ok, warning, problem } level = Level::ok;
  std::string text;
};

// A certificate chain and key for serving: readable, the key the leaf's,
// the leaf valid at nowSeconds (Unix time); a warning when it expires within
// warnDays.
std::vector<Finding> checkCertificate(const std::string& certFile, const std::string& keyFile, int64_t nowSeconds,
                                      int warnDays);

}  // namespace ostrel::cloud::app
