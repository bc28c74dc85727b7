#include "core/modules/testcontrolwire/id.h"

#include <array>
#include <cstdint>

#include "core/crypto/crypto.h"

namespace ostrel::testcontrolwire {

std::string NewID() {
  std::array<uint8_t, 16> b;
  crypto::randomBytes(b);  // aborts the process when the source fails
  return crypto::hex(b);
}

bool ValidID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace ostrel::testcontrolwire
