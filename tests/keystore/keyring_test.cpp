// Custody against a real keyring whose state the test changes underneath:
// the wrapping key gone or replaced (a configuration copied from another
// account), and the keyring locked.
#include <gtest/gtest.h>

#include "crypto.h"
#include "encoding.h"
#include "keystore.h"
#include "keystore_env.h"
#include "platform/secret.h"

namespace {

using kstest::StoreEnv;
namespace keyring = kstest::keyring;

const std::string readLine = "stoweld: can't read the recovery key: ";

class Keyring : public testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_ENV(StoreEnv::keyring);
    if (keyring::defaultLocked()) keyring::unlockDefault();
    keyring::removeWrappingKeys();
  }
  void TearDown() override {
    if (kstest::storeEnv() == StoreEnv::keyring && keyring::defaultLocked()) {
      keyring::unlockDefault();
    }
  }

  // A configuration whose key (from `seed`) is sealed in this keyring.
  std::string writeSealed(uint8_t seed) {
    vq::Config cfg = kstest::pairedConfig("", "", true);
    home.write(cfg);
    EXPECT_FALSE(cfg.setMasterKey(kstest::secretKey(seed), true));
    EXPECT_EQ(cfg.KeyStore, "secret-service");
    return home.readText();
  }

  kstest::ConfigHome home;
};

TEST_F(Keyring, ConfigFromAnotherAccountLoadsWithoutAKeyAndKeepsItsFields) {
  struct Case {
    const char* name;
    void (*otherKeyring)();
    std::string error;
  };
  const Case cases[] = {
      {"no wrapping key", [] { keyring::removeWrappingKeys(); },
       "secret-service: the keyring holds no key for it (was this config copied from another "
       "account?)"},
      {"another wrapping key",
       [] {
         keyring::removeWrappingKeys();
         keyring::storeWrappingKey(std::vector<uint8_t>(32, 0x42));
       },
       "secret-service: message authentication failed (was this config copied from another "
       "account?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring::removeWrappingKeys();
    const std::string sealed = writeSealed(1);
    c.otherKeyring();
    const int itemsBefore = keyring::wrappingItems();

    kstest::LogCapture log;
    vq::Config cfg = home.load();
    cfg.loadKey();

    EXPECT_FALSE(cfg.master);
    EXPECT_FALSE(cfg.encryptionReady());
    EXPECT_EQ(cfg.keyErr.message(), c.error);
    EXPECT_EQ(log.count(readLine + c.error), 1) << log.text();
    EXPECT_EQ(home.readText(), sealed);
    EXPECT_EQ(cfg.KeyStore, "secret-service");
    // Opening never creates a wrapping key.
    EXPECT_EQ(keyring::wrappingItems(), itemsBefore);
  }
}

TEST_F(Keyring, LockedKeyringIsNotAMissingKey) {
  const std::string locked = "secret-service: the keyring is locked";
  struct Case {
    const char* name;
    bool wrappingKeyExists;
  };
  // With the wrapping key in the keyring, and without one: a locked keyring
  // hides what it holds, so both must read as locked, not as missing.
  for (const Case& c : {Case{"wrapping key present", true}, Case{"no wrapping key", false}}) {
    SCOPED_TRACE(c.name);
    keyring::removeWrappingKeys();
    const std::string sealed = writeSealed(1);
    if (!c.wrappingKeyExists) keyring::removeWrappingKeys();
    keyring::lockDefault();

    {
      kstest::LogCapture log;
      vq::Config cfg = home.load();
      cfg.loadKey();
      EXPECT_FALSE(cfg.master);
      EXPECT_EQ(cfg.keyErr.message(), locked);
      EXPECT_EQ(log.count(readLine + locked), 1) << log.text();
      EXPECT_EQ(home.readText(), sealed);
    }

    // A key set while locked stays plain for now, and no wrapping key is made.
    kstest::ConfigHome other;
    vq::Config fresh = kstest::pairedConfig("", "", false);
    other.write(fresh);
    {
      kstest::LogCapture log;
      ASSERT_FALSE(fresh.setMasterKey(kstest::secretKey(2), true));
      EXPECT_EQ(log.count("stoweld: keeping the recovery key in the config file (" + locked + ")"),
                1)
          << log.text();
    }
    EXPECT_EQ(fresh.KeyStore, "");
    EXPECT_EQ(other.readJSON()["master_key"], vq::base64Encode(kstest::keyBytes(2)));
    EXPECT_TRUE(fresh.encryptionReady());

    keyring::unlockDefault();
    EXPECT_EQ(keyring::wrappingItems(), c.wrappingKeyExists ? 1 : 0);
    if (c.wrappingKeyExists) {
      // The next start opens the untouched file again.
      vq::Config again = home.load();
      again.loadKey();
      EXPECT_FALSE(again.keyErr) << again.keyErr.message();
      EXPECT_TRUE(again.master && *again.master == kstest::secretKey(1));
    }
    // And the plain key is sealed on the next start, once the keyring is open.
    vq::Config later = other.load();
    later.loadKey();
    EXPECT_TRUE(later.master && *later.master == kstest::secretKey(2));
    EXPECT_EQ(other.readJSON()["key_store"], "secret-service");
  }
}

TEST_F(Keyring, SealedKeyOfTheWrongLengthIsDamaged) {
  // Sealed by the store itself, so it opens, but to 31 bytes.
  const std::vector<uint8_t> shortKey(31, 9);
  auto sealed = vq::platform::sealKey(vq::SecretBytes(std::span<const uint8_t>(shortKey)));
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_EQ(sealed->kind, "secret-service");
  home.write(kstest::pairedConfig(sealed->blob, sealed->kind, true));
  const std::string before = home.readText();

  kstest::LogCapture log;
  vq::Config cfg = home.load();
  cfg.loadKey();
  EXPECT_FALSE(cfg.master);
  EXPECT_TRUE(cfg.keyErr.is(vq::errKeyDamaged));
  EXPECT_EQ(cfg.keyErr.message(), "the saved recovery key is damaged");
  EXPECT_EQ(log.count(readLine + "the saved recovery key is damaged"), 1) << log.text();
  EXPECT_EQ(home.readText(), before);
}

TEST_F(Keyring, AlteredSealedKeyIsRefused) {
  std::string sealed = writeSealed(1);
  vq::Config cfg = home.load();
  // Flip one bit of the ciphertext; the blob still decodes.
  auto bytes = vq::base64Decode(cfg.MasterKey);
  ASSERT_TRUE(bytes);
  (*bytes)[20] ^= 1;
  cfg.MasterKey = vq::base64Encode(*bytes);
  home.write(cfg);

  kstest::LogCapture log;
  vq::Config again = home.load();
  again.loadKey();
  EXPECT_FALSE(again.master);
  EXPECT_EQ(again.keyErr.message(),
            "secret-service: message authentication failed (was this config copied from another "
            "account?)");
  EXPECT_EQ(log.count(readLine + again.keyErr.message()), 1);
}

TEST_F(Keyring, WrappingKeyIsMadeOnceAndShared) {
  EXPECT_EQ(keyring::wrappingItems(), 0);
  writeSealed(1);
  EXPECT_EQ(keyring::wrappingItems(), 1);
  // Another configuration of the same user reuses it.
  kstest::ConfigHome other;
  vq::Config cfg = kstest::pairedConfig(vq::base64Encode(kstest::keyBytes(2)), "", false);
  other.write(cfg);
  cfg.loadKey();
  EXPECT_EQ(cfg.KeyStore, "secret-service");
  EXPECT_EQ(keyring::wrappingItems(), 1);
}

}  // namespace
