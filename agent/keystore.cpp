#include "keystore.h"

#include <atomic>
#include <mutex>

#include "client.h"
#include "crypto.h"
#include "encoding.h"
#include "log.h"
#include "platform/secret.h"

namespace vq {

const Error errKeyDamaged = Error::make("the saved recovery key is damaged");
const Error errKeyStale =
    Error::make("the key saved on this computer doesn't match your account any more");

namespace {

// Process-wide, so a record loaded afresh never repeats a generation that a
// ping in flight was asked under.
std::atomic<uint64_t> lastKeyGen{0};

uint64_t nextKeyGen() { return ++lastKeyGen; }

// Said once per start: every key set afterwards meets the same missing store.
std::atomic<bool> toldUnprotected{false};

}  // namespace

void Config::loadKey() {
  master.reset();
  keyErr = {};
  keyGen = nextKeyGen();
  if (!KeyStore.empty()) {
    auto opened = platform::openKey(KeyStore, MasterKey);
    if (opened && opened->size() == masterKeySize) {
      master = std::move(*opened);
      return;
    }
    // The stored fields stay: the same file opens again where the store
    // that sealed it is reachable.
    keyErr = opened ? errKeyDamaged : opened.error();
    logLine("stoweld: can't read the recovery key: " + keyErr.message());
    return;
  }
  if (MasterKey.empty()) return;
  auto plain = base64Decode(MasterKey);
  if (!plain || plain->size() != masterKeySize) {
    if (plain) platform::wipeMemory(plain->data(), plain->size());
    keyErr = errKeyDamaged;
    return;
  }
  master = SecretBytes(std::span<const uint8_t>(*plain));
  platform::wipeMemory(plain->data(), plain->size());
  migrateKey();
}

void Config::migrateKey() {
  if (!master) return;
  auto sealed = platform::sealKey(*master);
  if (!sealed) {
    logLine("stoweld: keeping the recovery key in the config file (" + sealed.error().message() +
            ")");
    return;
  }
  if (sealed->kind.empty()) return;
  // Only a blob that demonstrably opens again may replace the plain form.
  auto back = platform::openKey(sealed->kind, sealed->blob);
  if (!back || !(*back == *master)) {
    logLine("stoweld: system key store didn't return the key; keeping it in the config file");
    return;
  }
  KeyStore = std::move(sealed->kind);
  MasterKey = std::move(sealed->blob);
  if (Error e = save()) logLine("stoweld: could not save config: " + e.message());
}

Error Config::setMasterKey(SecretBytes k, bool confirmed) {
  master = std::move(k);
  keyErr = {};
  keyGen = nextKeyGen();
  KeyConfirmed = confirmed;
  MasterKey = base64Encode(master->span());
  KeyStore.clear();
  migrateKey();
  return save();
}

void Config::clearKey() {
  master.reset();
  keyErr = {};
  keyGen = nextKeyGen();
  MasterKey.clear();
  KeyStore.clear();
  KeyConfirmed = false;
}

bool Config::encryptionReady() const { return KeyConfirmed && master.has_value(); }

bool Config::keyUnprotected() const { return master.has_value() && KeyStore.empty(); }

void Config::tellIfKeyUnprotected() const {
  if (!keyUnprotected() || toldUnprotected.exchange(true)) return;
  logLine(std::string("stoweld: no keyring is available: the recovery key is stored without "
                      "protection in the config file; ") +
          platform::missingStoreAdvice());
}

std::optional<SecretBytes> Config::masterKey() const {
  if (!master) return std::nullopt;
  return master->clone();
}

void Config::dropStaleKey(const PingInfo& info, uint64_t askedAtGen) {
  std::lock_guard lock(cfgMu);
  // An answer asked for before the key last changed knows nothing of it.
  if (!master || keyGen != askedAtGen) return;
  // An account without a key check has no key this one could match.
  if (!info.KeyCheck.empty() && keyCheck(*master) == info.KeyCheck) return;
  logLine(
      "stoweld: this computer's recovery key no longer matches the account; asking for the "
      "current one");
  clearKey();
  keyErr = errKeyStale;
  (void)save();  // the key stays dropped in memory either way
}

}  // namespace vq
