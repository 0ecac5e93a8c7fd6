// Shared pieces of the key custody tests.
//
// The suite runs several times, each time in another surrounding (set by
// tests/keystore.cmake in VQ_KEYSTORE_ENV):
// - keyring: a private session bus with an unlocked GNOME keyring;
// - nobus: no session bus at all, nothing that could start one;
// - silent: a session bus on which the Secret Service name is owned by a
//   peer that never answers.
// Each test says in which surroundings it means something and skips itself
// elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "json.h"
#include "testutil.h"

namespace kstest {

enum class StoreEnv { unknown, keyring, nobus, silent };

StoreEnv storeEnv();
const char* envName(StoreEnv env);

// Skips the running test unless the surroundings are one of `envs`.
#define VQ_REQUIRE_ENV(...)                                                    \
  do {                                                                         \
    bool vqOk = false;                                                         \
    for (auto e : {__VA_ARGS__}) vqOk = vqOk || e == ::kstest::storeEnv();     \
    if (!vqOk) {                                                               \
      GTEST_SKIP() << "not meaningful with " << envName(::kstest::storeEnv()); \
    }                                                                          \
  } while (0)

// The kind a working store writes here; empty where the key stays plain.
std::string expectedKind();

// 32 distinct key bytes, different for each `seed`.
std::vector<uint8_t> keyBytes(uint8_t seed);
vq::SecretBytes secretKey(uint8_t seed);

// A per-user configuration folder of its own for in-process calls. The
// process's saves go to the folder used last: creating one, `write` and
// `load` point XDG_CONFIG_HOME at it; the old value returns at destruction.
class ConfigHome {
 public:
  ConfigHome();
  ~ConfigHome();
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  void use() const;

  const std::string& home() const { return dir_.path(); }
  std::string configFile() const;
  // Writes the record as the agent would.
  void write(const vq::Config& cfg) const;
  std::string readText() const;
  vq::Json readJSON() const;
  vq::Config load() const;

 private:
  vqtest::TempDir dir_;
  std::string saved_;
  bool hadSaved_ = false;
};

// What logLine wrote while it lived.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Ends the capture (once) and returns everything written.
  const std::string& text();
  // How many lines end with `message`.
  int count(const std::string& message);

 private:
  bool done_ = false;
  std::string text_;
};

using vqtest::pairedConfig;

// The current process environment with the private folders and port of
// `vqtest::privateAgentVariables`, for runs of the real program that must
// meet the same bus (and runtime folder) as the test.
vqtest::RunOptions agentRun(const std::string& home);

// Direct access to the keyring of the "keyring" surroundings.
namespace keyring {

// Items holding the wrapping key, locked or not.
int wrappingItems();
// Removes every unlocked wrapping key item.
void removeWrappingKeys();
// Stores `key` as the wrapping key, as another account's agent would have.
void storeWrappingKey(const std::vector<uint8_t>& key);
void lockDefault();
void unlockDefault();
bool defaultLocked();

}  // namespace keyring

}  // namespace kstest
