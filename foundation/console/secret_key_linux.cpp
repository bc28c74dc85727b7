// The freedesktop secrets API through libsecret, loaded with dlopen. The few
// libsecret and GLib types used are declared here (their layout is part of
// libsecret's stable ABI), so building needs no libsecret headers either.
#include "foundation/console/secret_key.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <type_traits>

#include "core/crypto/crypto.h"

namespace ostrel::console {

namespace {

using gboolean = int;
using gchar = char;

// Only message is read here, but the fields before it must keep their sizes so that it lies at the
// offset GLib uses.
struct GError {
  uint32_t domain;
  int code;
  gchar* message;
};

enum SecretSchemaAttributeType { SECRET_SCHEMA_ATTRIBUTE_STRING = 0 };
struct SecretSchemaAttribute {
  const gchar* name;
  SecretSchemaAttributeType type;
};
// libsecret reads this through a pointer, so the order and size of the fields must match its own
// declaration, the reserved ones included. An attribute with a null name ends the list, which is
// why kSchema closes with one.
struct SecretSchema {
  const gchar* name;
  int flags;
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

constexpr int kServiceLoadCollections = 1 << 2;  // SECRET_SERVICE_LOAD_COLLECTIONS
constexpr const char* kLibrary = "libsecret-1.so.0";

// dlsym checks names, not types, so a signature that differs from the library's would compile and
// then fail at the call. The two password calls with "..." take attribute name and value pairs,
// ended by a null pointer.
struct Api {
  void* (*service_get_sync)(int flags, void* cancellable, GError** error);
  void* (*collection_for_alias_sync)(void* service, const gchar* alias, int flags, void* cancellable, GError** error);
  gboolean (*collection_get_locked)(void* collection);
  gchar* (*password_lookup_sync)(const SecretSchema* schema, void* cancellable, GError** error, ...);
  gboolean (*password_store_sync)(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                  const gchar* password, void* cancellable, GError** error, ...);
  void (*password_free)(gchar* password);
  void (*object_unref)(void* object);
  void (*error_free)(GError* error);
};

// Loads libsecret once; the handle stays open for the life of the process.
const Api* api() {
  // The outcome is kept either way: after a failed load, a libsecret installed later is found only
  // when the process starts again. Initialising a function's static is thread-safe, so concurrent
  // first calls load it once.
  static const Api* loaded = []() -> const Api* {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Api a;
    // dlsym on the handle also finds GLib's symbols, which libsecret pulled in.
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    // One missing symbol makes the whole table unusable, so callers need only test the table's
    // pointer and not each function.
    bool ok = sym(a.service_get_sync, "secret_service_get_sync") &&
              sym(a.collection_for_alias_sync, "secret_collection_for_alias_sync") &&
              sym(a.collection_get_locked, "secret_collection_get_locked") &&
              sym(a.password_lookup_sync, "secret_password_lookup_sync") &&
              sym(a.password_store_sync, "secret_password_store_sync") &&
              sym(a.password_free, "secret_password_free") && sym(a.object_unref, "g_object_unref") &&
              sym(a.error_free, "g_error_free");
    return ok ? &a : nullptr;
  }();
  return loaded;
}

// Takes ownership of e, which may be null. The message is copied first, because error_free
// releases it along with the error.
Error takeError(const Api& a, GError* e, const char* what) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) a.error_free(e);
  return Error(what, Error(text));
}

// Drops one reference at scope end, on every return path. In OperatorKey the collection is
// declared after the service and is therefore released before it.
struct Unref {
  const Api& a;
  void* object;
  ~Unref() {
    if (object) a.object_unref(object);
  }
};

const SecretSchema kSchema = {
    "io.ostrel.OperatorStoreKey",
    0,
    {{"product", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"role", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"state", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Looks the key up in the default keyring and otherwise makes one, stores it and returns it. A key
// is returned only when it was read from the keyring or has been stored there, since one that was
// not filed could not open the operator store after a restart.
Result<std::vector<uint8_t>> OperatorKey(std::string_view role, const std::string& stateDir) {
  const Api* a = api();
  if (!a) return fail("no Secret Service (libsecret is not installed)");
  std::string roleText(role);

  // Shared by the calls below. GLib wants it null on entry, which holds because each failure that
  // sets it returns at once.
  GError* err = nullptr;
  void* service = a->service_get_sync(kServiceLoadCollections, nullptr, &err);
  if (!service) return fail(takeError(*a, err, "no Secret Service"));
  Unref serviceRef{*a, service};
  void* collection = a->collection_for_alias_sync(service, "default", 0, nullptr, &err);
  if (!collection) {
    if (err) return fail(takeError(*a, err, "no Secret Service keyring"));
    return fail("the Secret Service has no default keyring");
  }
  Unref collectionRef{*a, collection};
  // Tested before the lookup, so that a locked keyring ends here and cannot lead on to a new key
  // being made.
  if (a->collection_get_locked(collection)) return fail("the Secret Service keyring is locked");

  // The three attributes identify the entry and must stay the same as in the store call below; if
  // they differed, each start would miss the stored key and make another.
  gchar* found = a->password_lookup_sync(&kSchema, nullptr, &err, "product", "ostrel", "role", roleText.c_str(), "state",
                                         stateDir.c_str(), nullptr);
  if (err) return fail(takeError(*a, err, "read the operator key from the Secret Service"));
  if (found) {
    auto key = crypto::unhex(found);
    a->password_free(found);  // wipes it
    // Needs exactly 64 hex digits; an entry of any other length, or one that is not hex, falls
    // through to a fresh key.
    if (key && key->size() == 32) return std::vector<uint8_t>(key->begin(), key->end());
    if (key) OPENSSL_cleanse(key->data(), key->size());
    // An unusable entry is replaced below; a file sealed under it cannot be
    // opened any more and is overwritten at the next sign-in.
  }

  std::vector<uint8_t> key = crypto::randomBytes(32);
  std::string text = crypto::hex(key);
  std::string label = "Ostrel " + roleText + " operator session key (" + stateDir + ")";
  gboolean stored = a->password_store_sync(&kSchema, "default", label.c_str(), text.c_str(), nullptr, &err, "product",
                                           "ostrel", "role", roleText.c_str(), "state", stateDir.c_str(), nullptr);
  // Wiped before the result is tested, so the hex copy is cleared on success and failure alike.
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(takeError(*a, err, "store the operator key in the Secret Service"));
  }
  return key;
}

}  // namespace ostrel::console
