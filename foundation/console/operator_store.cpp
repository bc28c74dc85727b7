#include "foundation/console/operator_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/http/url.h"
#include "core/json/record.h"
#include "core/modules/configfile/configfile.h"
#include "core/strings/strings.h"
#include "core/sync/mutex.h"
#include "foundation/console/portal_client.h"

namespace ostrel::console {

namespace {

constexpr const char* kCookieName = "ostrel_portal";
constexpr size_t kNonceSize = 12, kTagSize = 16;
// Bigger than any record the store writes; bounds what a load reads.
constexpr size_t kMaxFile = 64 << 10;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes a string when the scope ends.
struct Wiped {
  std::string& s;
  ~Wiped() { wipe(s); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool httpsPortal(const std::string& portal) {
  auto parts = http::ParseURL(portal);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->userInfo;
}

}  // namespace

// ---- record

json::Value toJson(const OperatorRecord& r) {
  json::Value v = json::Value::object();
  v["email"] = r.Email;
  json::putOmitEmpty(v, "token", r.Token);
  if (r.ExpiresMillis != 0) v["expires"] = formatRFC3339(r.ExpiresMillis);
  return v;
}

Result<OperatorRecord> operatorRecordFromJson(const json::Value& v) {
  if (!v.is_object()) return fail("operator record: JSON object required");
  OperatorRecord r;
  std::string expires;
  json::Record rec(v, "operator record");
  rec.read("email", r.Email).read("token", r.Token).read("expires", expires);
  OSTREL_TRY(rec.done());
  if (!expires.empty()) {
    OSTREL_ASSIGN_OR_RETURN(auto t, parseRFC3339(expires));
    r.ExpiresMillis = t;
  }
  return r;
}

// Seconds since 1970 of a civil date and time (proleptic Gregorian, no zone).
int64_t civilSeconds(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  int64_t days = sys_days(std::chrono::year{year} / month / day).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatRFC3339(int64_t unixMillis) {
  time_t secs = static_cast<time_t>(unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000);
  int millis = static_cast<int>(unixMillis - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", millis);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // The zone's offset: the local civil time read as if it were UTC, less the
  // instant itself.
  long off = static_cast<long>(
      civilSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) - secs);
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

Result<int64_t> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(strf("parsing time \"%.*s\": not RFC 3339", static_cast<int>(s.size()), s.data())); };
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t fracMillis = 0;
  if (s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      fracMillis += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = civilSeconds(Y, M, D, h, m, sec) - offset;
  return secs * 1000 + fracMillis;
}

// ---- seal

Result<OperatorSeal> OperatorSeal::make(std::span<const uint8_t> key) {
  if (key.size() != 32) return fail(kErrOperatorKey);
  OperatorSeal s;
  s.key_.assign(key.begin(), key.end());
  return s;
}

OperatorSeal::OperatorSeal(OperatorSeal&& o) noexcept : key_(std::move(o.key_)) {}

OperatorSeal::~OperatorSeal() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> OperatorSeal::seal(std::string_view plaintext) const {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cipher: cannot create a context");
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  crypto::randomBytes(std::span<uint8_t>(o, kNonceSize));
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), o) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kOperatorAAD.data()),
                              static_cast<int>(kOperatorAAD.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                o + kNonceSize + plaintext.size()) == 1;
  if (!ok) return fail("cipher: sealing failed");
  return out;
}

Result<std::string> OperatorSeal::open(std::string_view sealed) const {
  const char* kAuth = "cipher: message authentication failed";
  if (sealed.size() < kNonceSize + kTagSize) return fail(kAuth);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cipher: cannot create a context");
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t ctLen = sealed.size() - kNonceSize - kTagSize;
  std::string out(ctLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + ctLen, in + sealed.size(), tag);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kOperatorAAD.data()),
                              static_cast<int>(kOperatorAAD.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &len, in + kNonceSize, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  if (!ok) {
    wipe(out);
    return fail(kAuth);
  }
  return out;
}

// ---- store

OperatorStore::OperatorStore(std::shared_ptr<const PortalClient> jar, std::string portal, std::string role, Clock& clock)
    : jar_(std::move(jar)), portal_(std::move(portal)), role_(std::move(role)), clock_(clock) {}

OperatorStore::~OperatorStore() = default;

Result<> OperatorStore::RememberOperator(const std::string& path, std::span<const uint8_t> key,
                                         std::shared_ptr<log::Logger> logger) {
  if (role_ != "center" || !httpsPortal(portal_)) return fail(kErrOperatorPortal);
  if (key.size() != 32) return fail(kErrOperatorKey);
  auto seal = OperatorSeal::make(key);
  if (!seal) return fail(seal.error());
  store_ = std::unique_ptr<Store>(new Store{path, std::move(*seal), std::move(logger), {}, {}});

  auto sealed = configfile::Read(path, kMaxFile);
  if (!sealed) {
    if (sealed.error().is(std::errc::no_such_file_or_directory)) return {};
    return fail(sealed.error());
  }
  OSTREL_ASSIGN_OR_RETURN(auto plain, store_->seal.open(*sealed));
  Wiped wipeLater{plain};
  OSTREL_ASSIGN_OR_RETURN(auto parsed, json::parse(plain));
  OSTREL_ASSIGN_OR_RETURN(auto rec, operatorRecordFromJson(parsed));

  int64_t now = clock_.nowMillis();
  if (!rec.Token.empty() && now < rec.ExpiresMillis && rec.ExpiresMillis <= now + kOperatorTokenCapMillis) {
    // The jar counts in real Unix seconds; carry the remaining time over.
    int64_t left = rec.ExpiresMillis - now;
    int64_t realNow = static_cast<int64_t>(std::time(nullptr)) * 1000;
    int64_t expires = (realNow + left + 999) / 1000;
    OSTREL_TRY(jar_->putCookie(portal_, kCookieName, rec.Token, "/", expires, true, true));
  } else {
    rec.Token.clear();
    rec.ExpiresMillis = 0;
  }
  sync::Lock lock(store_->mu);
  store_->record = std::move(rec);
  return {};
}

std::string OperatorStore::lastEmail() const {
  if (!store_) return "";
  sync::Lock lock(store_->mu);
  return store_->record.Email;
}

OperatorRecord OperatorStore::record() const {
  if (!store_) return {};
  sync::Lock lock(store_->mu);
  return store_->record;
}

std::string OperatorStore::currentOperator(const std::string& url) const { return jar_->cookieValue(url, kCookieName); }

void OperatorStore::verifiedLogin(std::string_view body, const std::vector<std::string>& setCookies) {
  if (!store_) return;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return;
  // The member is matched regardless of case; like a struct decoder, a later
  // match overwrites an earlier one, and a non-text value is a decoding error.
  std::string email;
  for (const auto& [k, v] : parsed->items()) {
    if (!strings::EqualFoldAscii(k, "email")) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return;
    email = v.get<std::string>();
  }

  // The name and value as the jar reads them (from the cookie's first
  // part alone, so that no expiry rule of the jar's hides it); the lifetime
  // by cookieLifetime's rules. Only a deleting Max-Age excludes a cookie.
  std::optional<JarCookie> cookie;
  CookieLifetime life;
  for (const auto& header : setCookies) {
    std::string_view pair = std::string_view(header).substr(0, header.find(';'));
    auto c = parseSetCookie(pair);
    if (!c || c->name != kCookieName || c->value.empty()) continue;
    life = cookieLifetime(header);
    if (life.maxAge && *life.maxAge <= 0) continue;
    cookie = std::move(c);
    break;
  }
  if (!cookie) return;

  int64_t now = clock_.nowMillis();
  int64_t cap = now + kOperatorTokenCapMillis;
  int64_t expiry = 0;  // none: the email only
  if (life.maxAge) {
    // Positive here; anything past the cap is the cap, which also keeps the
    // sum in range.
    expiry = *life.maxAge >= kOperatorTokenCapMillis / 1000 ? cap : now + *life.maxAge * 1000;
  } else if (life.expiresUnix) {
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000;
    int64_t seconds = std::clamp<int64_t>(*life.expiresUnix, -kMaxSeconds, kMaxSeconds);
    expiry = seconds * 1000;
  }

  sync::Lock lock(store_->mu);
  store_->record = OperatorRecord{};
  store_->record.Email = strings::LowerAscii(strings::Trim(email, strings::Space::ascii));
  if (expiry > now) {
    store_->record.Token = cookie->value;
    store_->record.ExpiresMillis = std::min(expiry, cap);
  }
  saveLocked(*store_);
}

void OperatorStore::clearOperator(const std::string& url, const std::string& value) {
  if (value.empty()) return;
  jar_->deleteIfValue(url, kCookieName, value);
  if (!store_) return;
  sync::Lock lock(store_->mu);
  if (store_->record.Token == value) {
    store_->record.Token.clear();
    store_->record.ExpiresMillis = 0;
    saveLocked(*store_);
  }
}

void OperatorStore::saveLocked(Store& s) {
  std::string plain = json::dump(toJson(s.record));
  Wiped wipeLater{plain};
  auto sealed = s.seal.seal(plain);
  Result<> written = sealed ? configfile::Write(s.path, *sealed, configfile::Access::OwnerOnly) : Result<>(fail(sealed.error()));
  if (!written) {
    (void)configfile::Remove(s.path);
    s.logger->write(kOperatorSaveFailed, {});
  }
}

}  // namespace ostrel::console
