// The freedesktop Secret Service as the key store (kind "secret-service").
//
// The user's keyring holds one wrapping key per user: 32 random bytes in an
// item whose attributes name this application. A sealed master key is
// AES-256-GCM under that wrapping key (random nonce, `keySealContext` as
// additional data), stored as base-64 of nonce ‖ ciphertext ‖ tag.
//
// Nothing here may hang the agent or put a dialog in front of the user:
// - without a session bus address (or with one that would autolaunch a bus)
//   the bus is never touched;
// - every call runs under a cancellable that a watchdog trips after
//   `storeDeadline`, so a service that never answers costs at most that;
// - no call asks the service to unlock anything. A locked keyring answers a
//   search with nothing, exactly like a keyring without our item, so its
//   locked state is read explicitly and a wrapping key is never created
//   while it is locked (a new one would orphan every key sealed before).
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../crypto.h"
#include "../../encoding.h"
#include "../../json.h"
#include "../secret.h"
#include "session_bus.h"

namespace vq::platform {

namespace {

constexpr const char* kKind = "secret-service";
constexpr auto storeDeadline = std::chrono::seconds(4);
constexpr const char* kRefusedHint = " (was this config copied from another account?)";

// ---------------------------------------------------------------------------
// GLib ownership

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// ---------------------------------------------------------------------------
// Where the wrapping key lives

const SecretSchema* wrappingSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.velquin.Backup.WrappingKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::unique_ptr<GHashTable, HashUnref> wrappingAttributes() {
  std::unique_ptr<GHashTable, HashUnref> attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("application"),
                      const_cast<char*>("velquin-backup"));
  g_hash_table_insert(attrs.get(), const_cast<char*>("purpose"),
                      const_cast<char*>("master-key-wrapping"));
  return attrs;
}

constexpr const char* kItemLabel = "Velquin Backup key protection";

// ---------------------------------------------------------------------------
// Time limit

// Trips `cancellable()` once `limit` has passed, unless destroyed first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancel_(g_cancellable_new()), thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            g_cancellable_cancel(cancel_.get());
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancel_.get(); }

 private:
  GRef<GCancellable> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Talking to the service

// Why the store could not be used at all: nothing answers, or it did not
// answer in time. Sealing then leaves the key plain without complaint.
struct Unavailable {
  std::string reason;
};

// A failure of a store that did answer.
struct StoreFailure {
  std::string reason;
  bool locked = false;
};

// A bus socket that belongs to the user, at `path`.
bool isUserBusSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// `path` as a D-Bus address value: bytes outside the safe set as %XX.
std::string busAddressOf(const std::string& path) {
  static const char* hex = "0123456789abcdef";
  std::string out = "unix:path=";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || std::strchr("-_/.\\*", ch) != nullptr) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool isUnavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return true;
      default:
        return e->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && e->code <= G_DBUS_ERROR_SPAWN_FAILED;
    }
  }
  return false;
}

std::string describe(const GError* e) {
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
    return "the Secret Service did not answer";
  }
  GErrorPtr copy(g_error_copy(e));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// The outcome of one step: done, the store is out of reach, or it failed.
struct Step {
  std::optional<Unavailable> unavailable;
  std::optional<StoreFailure> failure;
  bool ok() const { return !unavailable && !failure; }
};

Step fromGError(const GError* e) {
  Step s;
  if (isUnavailable(e)) {
    s.unavailable = Unavailable{describe(e)};
  } else {
    s.failure = StoreFailure{describe(e)};
  }
  return s;
}

// What the keyring holds for us.
struct Holdings {
  std::vector<SecretBytes> keys;  // usable wrapping keys (normally one)
  bool lockedItem = false;        // an item of ours sits in a locked collection
};

// One conversation with the service, within one deadline.
class Store {
 public:
  Store() : deadline_(storeDeadline) {}

  Step connect() {
    if (!sessionBusConfigured()) {
      Step s;
      s.unavailable = Unavailable{"there is no session bus"};
      return s;
    }
    GError* raw = nullptr;
    // A private proxy rather than the shared one: its cached properties
    // (a collection's locked state) are read fresh for this call.
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                            cancellable(), &raw));
    if (raw != nullptr) {
      GErrorPtr err(raw);
      Step s;
      s.unavailable = Unavailable{describe(err.get())};
      return s;
    }
    return {};
  }

  Step find(Holdings& out) {
    GError* raw = nullptr;
    auto attrs = wrappingAttributes();
    ItemList items(secret_service_search_sync(
        service_.get(), wrappingSchema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        cancellable(), &raw));
    if (raw != nullptr) {
      GErrorPtr err(raw);
      return fromGError(err.get());
    }
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        out.lockedItem = true;
        continue;
      }
      ValuePtr value(secret_item_get_secret(item));
      if (!value) continue;
      gsize len = 0;
      const gchar* bytes = secret_value_get(value.get(), &len);
      if (len != gcmKeySize) continue;  // not a key we wrote; never use it
      out.keys.emplace_back(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), len));
    }
    return {};
  }

  // The default collection, where a new wrapping key goes. `locked` tells
  // whether it is locked; a null collection means the user has none.
  Step defaultCollection(GRef<SecretCollection>& out, bool& locked) {
    GError* raw = nullptr;
    out.reset(secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_NONE, cancellable(), &raw));
    if (raw != nullptr) {
      GErrorPtr err(raw);
      return fromGError(err.get());
    }
    locked = out && secret_collection_get_locked(out.get());
    return {};
  }

  Step create(SecretCollection* collection, const SecretBytes& key) {
    GError* raw = nullptr;
    auto attrs = wrappingAttributes();
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                    static_cast<gssize>(key.size()), "application/octet-stream"));
    GRef<SecretItem> item(secret_item_create_sync(collection, wrappingSchema(), attrs.get(),
                                                  kItemLabel, value.get(), SECRET_ITEM_CREATE_NONE,
                                                  cancellable(), &raw));
    if (raw != nullptr) {
      GErrorPtr err(raw);
      return fromGError(err.get());
    }
    return {};
  }

 private:
  GCancellable* cancellable() const { return deadline_.cancellable(); }

  Deadline deadline_;
  GRef<SecretService> service_;
};

Error storeError(const std::string& reason) {
  return Error::make(std::string(kKind) + ": " + reason);
}

const char* kLocked = "the keyring is locked";

// The error of a step that did not succeed; an unreachable store is marked
// as such for callers that explain it.
Error stepError(const Step& s) {
  if (s.unavailable) {
    return Error::wrap(storeError(s.unavailable->reason).message(), errStoreUnreachable);
  }
  return storeError(s.failure->reason);
}

// The wrapping key to seal with: the stored one, or a new one stored now.
// Absent (with no error) when there is no store to use.
Result<std::optional<SecretBytes>> wrappingKeyForSealing() {
  Store store;
  Step s = store.connect();
  Holdings held;
  if (s.ok()) s = store.find(held);
  if (s.unavailable) return std::optional<SecretBytes>();
  if (s.failure) return storeError(s.failure->reason);
  if (!held.keys.empty()) return std::optional<SecretBytes>(std::move(held.keys.front()));
  if (held.lockedItem) return storeError(kLocked);

  GRef<SecretCollection> collection;
  bool locked = false;
  s = store.defaultCollection(collection, locked);
  if (s.unavailable) return std::optional<SecretBytes>();
  if (s.failure) return storeError(s.failure->reason);
  // Making a collection would ask the user for a password; don't.
  if (!collection) return storeError("the keyring has no default collection");
  if (locked) return storeError(kLocked);

  auto fresh = randomSecret(gcmKeySize);
  if (!fresh) return storeError(fresh.error().message());
  s = store.create(collection.get(), *fresh);
  if (s.unavailable) return std::optional<SecretBytes>();
  if (s.failure) return storeError(s.failure->reason);
  return std::optional<SecretBytes>(std::move(*fresh));
}

}  // namespace

const Error errStoreUnreachable = Error::make("the key store could not be reached");

const char* keyStoreKind() { return kKind; }

const char* unreachableStoreAdvice() {
  return "run the pass inside your desktop session, or set DBUS_SESSION_BUS_ADDRESS";
}

const char* missingStoreAdvice() {
  return "install a Secret Service keyring (gnome-keyring, or KeePassXC with its Secret Service "
         "on) and restart Velquin Backup";
}

void findSessionBus() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr != nullptr && *addr != 0) {
    return;
  }
  // Where a user session's bus lives: the runtime folder the environment
  // names, else the one systemd-logind makes for the user.
  std::vector<std::string> sockets;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    sockets.push_back(std::string(runtime) + "/bus");
  }
  sockets.push_back("/run/user/" + std::to_string(::getuid()) + "/bus");
  for (const std::string& socket : sockets) {
    if (!isUserBusSocket(socket)) continue;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddressOf(socket).c_str(), 1);
    return;
  }
}

Result<SealedKey> sealKey(const SecretBytes& master) {
  auto wrap = wrappingKeyForSealing();
  if (!wrap) return wrap.error();
  if (!*wrap) return SealedKey{};
  auto nonce = randomBytes(gcmNonceSize);
  if (!nonce) return storeError(nonce.error().message());
  auto sealed = aesGcmSeal((*wrap)->span(), *nonce, bytesOf(keySealContext), master.span());
  if (!sealed) return storeError(sealed.error().message());
  std::vector<uint8_t> blob = std::move(*nonce);
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return SealedKey{kKind, base64Encode(blob)};
}

Result<SecretBytes> openKey(std::string_view kind, std::string_view blob) {
  if (kind != kKind) return Error::make("unknown key store " + quoted(kind));
  auto bytes = base64Decode(blob);
  // Shorter than a nonce and a tag cannot be anything we sealed.
  if (!bytes || bytes->size() < gcmNonceSize + gcmTagSize) {
    return storeError("stored key is damaged");
  }
  const std::span<const uint8_t> all(*bytes);
  const auto nonce = all.first(gcmNonceSize);
  const auto sealed = all.subspan(gcmNonceSize);

  Store store;
  Step s = store.connect();
  Holdings held;
  if (s.ok()) s = store.find(held);
  if (!s.ok()) return stepError(s);

  std::string lastFailure;
  // Normally one key; two appear only when two processes created one at the
  // same moment, and then the blob fits exactly one of them.
  for (const SecretBytes& key : held.keys) {
    auto opened = aesGcmOpen(key.span(), nonce, bytesOf(keySealContext), sealed);
    if (opened) return std::move(*opened);
    lastFailure = opened.error().message();
  }
  if (held.lockedItem) return storeError(kLocked);
  if (held.keys.empty()) {
    // A locked keyring hides its items; only an open one can say ours is gone.
    GRef<SecretCollection> collection;
    bool locked = false;
    s = store.defaultCollection(collection, locked);
    if (!s.ok()) return stepError(s);
    if (locked) return storeError(kLocked);
    return storeError(std::string("the keyring holds no key for it") + kRefusedHint);
  }
  return storeError(lastFailure + kRefusedHint);
}

}  // namespace vq::platform
