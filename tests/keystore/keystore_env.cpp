/*
 * Controls the surroundings the keystore tests run in, for the test process and the agents it
 * starts. An environment variable names the surroundings, and a test's configuration lives in a
 * directory of its own, reached by repointing XDG_CONFIG_HOME for the whole process. With a real
 * keyring, helpers search, change, lock and unlock it through libsecret and direct D-Bus calls,
 * throwing when a call fails. In the silent case, a global test environment takes the Secret
 * Service's bus name before the first test and swallows the calls sent to it.
 */
#include "keystore_env.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kstest {

// An unset variable and an unlisted value both give unknown, so a binary started by hand does not
// pass for one of the prepared surroundings.
StoreEnv storeEnv() {
  const char* v = std::getenv("VQ_KEYSTORE_ENV");
  const std::string s = v ? v : "";
  if (s == "keyring") return StoreEnv::keyring;
  if (s == "nobus") return StoreEnv::nobus;
  if (s == "silent") return StoreEnv::silent;
  return StoreEnv::unknown;
}

const char* envName(StoreEnv env) {
  switch (env) {
    case StoreEnv::keyring:
      return "a keyring";
    case StoreEnv::nobus:
      return "no session bus";
    case StoreEnv::silent:
      return "a silent Secret Service";
    default:
      return "unknown surroundings (run it through ctest)";
  }
}

// Empty means the key is expected to stay plain in the config file, which is also how key_store
// reads then.
std::string expectedKind() { return storeEnv() == StoreEnv::keyring ? "secret-service" : ""; }

// The same seed gives the same 32 bytes, cut to 8 bits: seed 1 runs 32, 39, ... 249, while seed 2
// ends in 280 - 256 = 24. Different seeds differ in every byte, since 31 is odd.
std::vector<uint8_t> keyBytes(uint8_t seed) {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

vq::SecretBytes secretKey(uint8_t seed) {
  const auto k = keyBytes(seed);
  return vq::SecretBytes(std::span<const uint8_t>(k));
}

// hadSaved_ keeps a variable that was set but empty apart from one that was unset. Homes that nest
// undo themselves in reverse order, the inner one restoring the outer one's directory.
ConfigHome::ConfigHome() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) {
    saved_ = v;
    hadSaved_ = true;
  }
  use();
}

// Called again before a save or load because two homes can be alive in one test, and the one used
// last owns the variable. After write() it still points here, so a later save by the same Config
// lands in this home.
void ConfigHome::use() const { ::setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1); }

ConfigHome::~ConfigHome() {
  if (hadSaved_) {
    ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

std::string ConfigHome::configFile() const { return dir_ / ".config/velquin-stoweld/config.json"; }

void ConfigHome::write(const vq::Config& cfg) const {
  use();
  if (vq::Error e = cfg.save()) throw std::runtime_error("save: " + e.message());
}

std::string ConfigHome::readText() const { return vqtest::readFile(configFile()); }

vq::Json ConfigHome::readJSON() const {
  auto j = vq::parseJSON(readText());
  if (!j) throw std::runtime_error("config.json: " + j.error().message());
  return *j;
}

// A file that fails to load throws; a key that can't be opened shows up later, when the test calls
// loadKey().
vq::Config ConfigHome::load() const {
  use();
  auto cfg = vq::loadConfig();
  if (!cfg) throw std::runtime_error("load: " + cfg.error().message());
  return std::move(*cfg);
}

LogCapture::LogCapture() { testing::internal::CaptureStderr(); }

// Ends the capture even if the test never read it; googletest allows one stderr capture at a time,
// so the next LogCapture would otherwise abort.
LogCapture::~LogCapture() { text(); }

// The first call ends the capture and keeps the text. Anything logged afterwards is not in it, so
// call this after the steps under test.
const std::string& LogCapture::text() {
  if (!done_) {
    text_ = testing::internal::GetCapturedStderr();
    done_ = true;
  }
  return text_;
}

int LogCapture::count(const std::string& message) { return vqtest::countLogLines(text(), message); }

vqtest::RunOptions agentRun(const std::string& home) {
  vqtest::RunOptions opts;
  opts.setEnv = vqtest::privateAgentVariables(home);
  opts.timeoutSeconds = 60;
  return opts;
}

// ---------------------------------------------------------------------------
// The keyring

namespace keyring {
namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes over err and frees it once the message is copied into the exception. Returning normally
// means err was null, so a caller may pass the same variable to its next GLib call.
void check(GError* err, const char* what) {
  if (err != nullptr) {
    std::unique_ptr<GError, ErrorFree> owned(err);
    throw std::runtime_error(std::string(what) + ": " + owned->message);
  }
}

// Where the agent keeps its wrapping key; part of what a user's keyring
// holds, so it must not change between versions.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    // Zeroed first, because the attribute list ends at the first entry without a name.
    SecretSchema x{};
    x.name = "com.velquin.Backup.WrappingKey";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// The table has no free functions because its keys and values are string literals. The caller
// drops the table itself.
GHashTable* attributes() {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("application"), const_cast<char*>("velquin-backup"));
  g_hash_table_insert(attrs, const_cast<char*>("purpose"),
                      const_cast<char*>("master-key-wrapping"));
  return attrs;
}

// One connection serves all calls made through call(). unlockDefault() depends on that, as a
// transfer session belongs to the connection that opened it.
GDBusConnection* bus() {
  GError* err = nullptr;
  static GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  check(err, "session bus");
  return conn;
}

// Consumes a floating args, so callers build it in place and don't release it. The reply is the
// caller's to unref; a service error or 10 seconds without an answer throws.
GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", path, iface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  check(err, method);
  return r;
}

std::string defaultPath() {
  GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                     g_variant_new("(s)", "default"));
  const char* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // path points into the reply, so it is copied before the reply is released.
  std::string out = path;
  g_variant_unref(r);
  // The service answers "/" for an alias that points to no collection.
  if (out == "/") throw std::runtime_error("the keyring has no default collection");
  return out;
}

// Asks for all matches, not just the first, and doesn't ask to unlock anything. The caller owns
// both the list and its items.
GList* search() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  check(err, "service");
  GHashTable* attrs = attributes();
  GList* items =
      secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
  // Released before the check so that a failed search doesn't leak them.
  g_hash_table_unref(attrs);
  g_object_unref(service);
  check(err, "search");
  return items;
}

}  // namespace

int wrappingItems() {
  GList* items = search();
  const int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

void removeWrappingKeys() {
  GList* items = search();
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    // Locked items are left in place, so unlock the keyring first if none may remain.
    if (secret_item_get_locked(item)) continue;
    GError* err = nullptr;
    secret_item_delete_sync(item, nullptr, &err);
    check(err, "delete");
  }
  g_list_free_full(items, g_object_unref);
}

// Puts a key of the test's choosing where the agent looks for its own. An item with the same
// attributes would be updated, not doubled.
void storeWrappingKey(const std::vector<uint8_t>& key) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  check(err, "service");
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                       "application/octet-stream");
  GHashTable* attrs = attributes();
  secret_service_store_sync(service, schema(), attrs, SECRET_COLLECTION_DEFAULT, "other key", value,
                            nullptr, &err);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  g_object_unref(service);
  check(err, "store");
}

void lockDefault() {
  const std::string path = defaultPath();
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", path.c_str());
  g_variant_unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(ao)", &objects)));
  // A successful Lock call is no proof: the service may answer with a prompt instead of locking,
  // so the state is read back.
  if (!defaultLocked()) throw std::runtime_error("the keyring did not lock");
}

void unlockDefault() {
  const char* password = std::getenv("VQ_KEYRING_PASSWORD");
  if (password == nullptr) throw std::runtime_error("VQ_KEYRING_PASSWORD is not set");
  const std::string path = defaultPath();
  // The daemon's own unlock-with-password call, which shows no prompt. The
  // password travels in a "plain" transfer session of this connection.
  GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  const char* session = nullptr;
  GVariant* ignored = nullptr;
  g_variant_get(opened, "(v&o)", &ignored, &session);
  // Copied because session points into opened, which is released next, and the path is needed
  // until Close.
  const std::string sessionPath = session;
  g_variant_unref(ignored);
  g_variant_unref(opened);
  // A plain session has no cipher parameters, hence the zero length. Both arrays are floating and
  // are taken over by the g_variant_new call below, so they are not released here.
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  GVariant* secret =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1);
  g_variant_unref(call("/org/freedesktop/secrets",
                       "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword",
                       g_variant_new("(o(o@ay@ays))", path.c_str(), sessionPath.c_str(), params,
                                     secret, "text/plain")));
  g_variant_unref(call(sessionPath.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr));
  if (defaultLocked()) throw std::runtime_error("the keyring did not unlock");
}

bool defaultLocked() {
  const std::string path = defaultPath();
  GVariant* r = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
  // Properties.Get wraps its value in a variant; unpacking it gives a new reference, released
  // apart from the reply.
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  const bool locked = g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(r);
  return locked;
}

}  // namespace keyring

// ---------------------------------------------------------------------------
// The silent Secret Service

namespace {

// Swallows every call addressed to this connection: the caller waits for an
// answer that never comes.
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Replies must still get through, or RequestName in SetUp would never see its own answer. A
  // filter owns the message it is given, so a dropped one is released here.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

class SilentService : public testing::Environment {
 public:
  void SetUp() override {
    if (storeEnv() != StoreEnv::silent) return;
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    keyring::check(err, "bus address");
    // A private connection, not the shared one from g_bus_get_sync, so the filter can't swallow
    // traffic meant for other code in this process.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    keyring::check(err, "connect");
    // Added before the name is requested: a call arriving in between would get GDBus's quick error
    // reply instead of silence.
    g_dbus_connection_add_filter(conn_, dropCalls, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    keyring::check(err, "RequestName");
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    // 1 means this connection is now the primary owner. If another service holds the name, the
    // reply is 3 and the tests would be talking to that service.
    if (reply != 1) throw std::runtime_error("could not own org.freedesktop.secrets");
  }
  void TearDown() override {
    if (conn_ != nullptr) g_object_unref(conn_);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The variable exists for its initialiser, which registers the environment before main runs.
// googletest owns and deletes the object.
const auto* silentService = testing::AddGlobalTestEnvironment(new SilentService);

}  // namespace

}  // namespace kstest
