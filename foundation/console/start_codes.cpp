/*
 * Keeps issued codes in a queue, oldest first: Issue appends at the back and trims the front down
 * to the capacity, while Redeem scans for a match and removes it.
 */
#include "foundation/console/start_codes.h"

#include <openssl/crypto.h>

#include "core/crypto/crypto.h"

namespace ostrel::console {

std::string StartCodes::Issue() {
  auto bytes = crypto::randomBytes(16);
  std::string code = crypto::hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  sync::Lock lock(mu_);
  codes_.push_back({code, now() + options_.lifetime});
  while (codes_.size() > options_.capacity) codes_.pop_front();
  return code;
}

bool StartCodes::Redeem(std::string_view code) {
  if (code.empty()) return false;
  auto t = now();
  sync::Lock lock(mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!crypto::constantTimeEqual(it->code, code)) continue;
    // The comparison is strict: at the exact moment of expiry a code is already refused.
    bool fresh = t < it->expires;
    codes_.erase(it);
    return fresh;
  }
  return false;
}

}  // namespace ostrel::console
