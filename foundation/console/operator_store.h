// The operator session store: lets the control centre's portal sign-in
// outlive a restart.
//
// It remembers the last operator's email and, while it is valid (never more
// than 30 days from when it was stored), the portal session cookie, in one
// file sealed with AES-256-GCM (12-byte random nonce, then the ciphertext,
// then the 16-byte tag; additional data "ostrel-center/operator/v1"). At start
// a still-valid cookie goes back into the portal client's jar.
//
// The store is optional: until RememberOperator installs it, lastEmail is ""
// and nothing is written; currentOperator and clearOperator work on the jar
// either way.
//
// Thread safety: RememberOperator runs before serving and takes no lock; the
// other members may be called from any thread. Store::mu guards the record and
// every write of the file; it is never held while the jar is called (the jar
// has its own lock, see portal_client.h), so the order is jar, then store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/clock.h"
#include "core/errors/error.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/sync/mutex.h"

namespace ostrel::console {

class PortalClient;

inline constexpr std::string_view kOperatorAAD = "ostrel-center/operator/v1";
inline constexpr int64_t kOperatorTokenCapMillis = 2592000LL * 1000;  // 30 days
inline constexpr const char* kOperatorSaveFailed = "could not save the remembered operator session";
inline constexpr const char* kErrOperatorPortal = "operator storage requires the HTTPS control centre";
inline constexpr const char* kErrOperatorKey = "invalid operator storage key";

// The remembered data; its JSON is the sealed file's plaintext.
struct OperatorRecord {
  std::string Email;
  std::string Token;        // left out when empty
  int64_t ExpiresMillis = 0;  // "expires", RFC 3339; left out when zero

  bool operator==(const OperatorRecord&) const = default;
};
json::Value toJson(const OperatorRecord& r);
Result<OperatorRecord> operatorRecordFromJson(const json::Value& v);

// RFC 3339 in the local zone, fractional seconds only when not zero
// ("2026-12-14T07:30:00.25Z", "...+01:00"), and its reader.
std::string formatRFC3339(int64_t unixMillis);
Result<int64_t> parseRFC3339(std::string_view text);

// AES-256-GCM with a fresh random 12-byte nonce per sealing and the store's
// additional data. Holds the key; wipes it when destroyed.
class OperatorSeal {
 public:
  static Result<OperatorSeal> make(std::span<const uint8_t> key);
  OperatorSeal(OperatorSeal&&) noexcept;
  OperatorSeal& operator=(OperatorSeal&&) = delete;
  ~OperatorSeal();
  // nonce || ciphertext || tag.
  Result<std::string> seal(std::string_view plaintext) const;
  // The plaintext; the caller wipes it.
  Result<std::string> open(std::string_view sealed) const;

 private:
  OperatorSeal() = default;
  std::vector<uint8_t> key_;
};

class OperatorStore {
 public:
  // portal and role are the console's.
  OperatorStore(std::shared_ptr<const PortalClient> jar, std::string portal, std::string role,
                Clock& clock = Clock::real());
  ~OperatorStore();

  // Installs the store with the file at path and the 32-byte key, then loads
  // the file. A failed save is logged to logger. Once the key is accepted the store stays installed even when
  // the file cannot be read, opened or parsed (that error is returned).
  Result<> RememberOperator(const std::string& path, std::span<const uint8_t> key,
                          std::shared_ptr<log::Logger> logger);

  bool installed() const { return store_ != nullptr; }
  // The remembered email; "" without a store.
  std::string lastEmail() const;
  // The value of the portal session cookie the jar would send to url, or "".
  std::string currentOperator(const std::string& url) const;
  // After the portal accepted a sign-in code: the request body the UI sent
  // and the reply's Set-Cookie values.
  void verifiedLogin(std::string_view body, const std::vector<std::string>& setCookies);
  // At sign-out or an ended session: value is the session cookie noted before
  // the call; it is deleted from the jar unless replaced meanwhile, and
  // forgotten by the store if it is the stored one.
  void clearOperator(const std::string& url, const std::string& value);

 private:
  // Tests read the record in memory through this peer
  // (operator_store_testing.h).
  friend class OperatorStoreTesting;
  OperatorRecord record() const;

  struct Store {
    std::string path;
    OperatorSeal seal;
    std::shared_ptr<log::Logger> logger;
    sync::Mutex mu;  // guards record and the file
    OperatorRecord record GUARDED_BY(mu);
  };
  // Seals record and writes the file; on failure deletes it and logs one
  // line. The caller holds s.mu.
  void saveLocked(Store& s) REQUIRES(s.mu);

  std::shared_ptr<const PortalClient> jar_;
  std::string portal_;
  std::string role_;
  Clock& clock_;
  std::unique_ptr<Store> store_;  // set once before serving, then read-only
};

}  // namespace ostrel::console
