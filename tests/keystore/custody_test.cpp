// The custody operations on a `Config`, with a working keyring and with no
// session bus at all. Where the store works a key reaches the file sealed;
// without one it stays plain and nothing complains.
#include <gtest/gtest.h>

#include "client.h"
#include "crypto.h"
#include "encoding.h"
#include "keystore.h"
#include "keystore_env.h"
#include "platform/secret.h"

namespace {

using kstest::StoreEnv;

// The unsealed text form of a key as it stands in master_key: 32 bytes give 44 base-64 characters,
// padding included.
std::string plainForm(uint8_t seed) { return vq::base64Encode(kstest::keyBytes(seed)); }

// False when no key is loaded; testing master first keeps the comparison from reading an empty
// one.
bool holdsKey(const vq::Config& cfg, uint8_t seed) {
  return cfg.master && *cfg.master == kstest::secretKey(seed);
}

// The stored key opens to the bytes of `seed` in a fresh start.
void expectStoredKey(const kstest::ConfigHome& home, uint8_t seed) {
  // Works on a Config of its own, read back from the file, so a key that lives only in the memory
  // of the tested Config can't pass.
  vq::Config again = home.load();
  again.loadKey();
  EXPECT_FALSE(again.keyErr) << again.keyErr.message();
  EXPECT_TRUE(holdsKey(again, seed));
}

// Runs the same tests with and without a working store, and kstest::expectedKind() tells them
// apart: it is empty where keys stay plain. Removing the wrapping keys first gives each keyring
// test the same start, which the count of one in SealAnswersWithThisPlatformsKindOrNone relies on.
class Custody : public testing::Test {
 protected:
  void SetUp() override {
    VQ_REQUIRE_ENV(StoreEnv::keyring, StoreEnv::nobus);
    if (kstest::storeEnv() == StoreEnv::keyring) kstest::keyring::removeWrappingKeys();
  }
  kstest::ConfigHome home;
};

TEST_F(Custody, PlainKeyIsSealedDuringTheSameStartAndKeepsItsBytes) {
  const std::string plain = plainForm(1);
  ASSERT_EQ(plain.size(), 44u);
  home.write(kstest::pairedConfig(plain, "", true));

  // Set up before load so that lines written by load as well as loadKey are caught.
  kstest::LogCapture log;
  vq::Config cfg = home.load();
  cfg.loadKey();
  EXPECT_EQ(log.text(), "");  // neither sealing nor keeping it plain is worth a line

  EXPECT_FALSE(cfg.keyErr) << cfg.keyErr.message();
  EXPECT_TRUE(holdsKey(cfg, 1));
  EXPECT_TRUE(cfg.encryptionReady());

  const vq::Json file = home.readJSON();
  // With no store the file must keep the plain key and gain no key_store field, as that field
  // would mark the text as sealed.
  if (kstest::expectedKind().empty()) {
    EXPECT_EQ(file["master_key"], plain);
    EXPECT_FALSE(file.contains("key_store"));
  } else {
    EXPECT_EQ(file["key_store"], kstest::expectedKind());
    EXPECT_NE(file["master_key"], plain);
    // Searches the whole text and not just master_key, so a plain copy left under any other name
    // would be found too.
    EXPECT_EQ(home.readText().find(plain), std::string::npos);
    EXPECT_EQ(cfg.KeyStore, kstest::expectedKind());
  }
  // Sealing rewrites the file, and the unrelated fields have to survive that.
  EXPECT_EQ(file["key_confirmed"], true);
  EXPECT_EQ(file["device_token"], "device-token");
  expectStoredKey(home, 1);
}

TEST_F(Custody, NoStoredKeyLeavesEverythingAlone) {
  home.write(kstest::pairedConfig("", "", false));
  const std::string before = home.readText();
  kstest::LogCapture log;
  vq::Config cfg = home.load();
  cfg.loadKey();
  EXPECT_FALSE(cfg.master);
  EXPECT_FALSE(cfg.keyErr);
  EXPECT_FALSE(cfg.encryptionReady());
  // Compares the raw text, so even a rewrite with equal values but another layout would show.
  EXPECT_EQ(home.readText(), before);
  EXPECT_EQ(log.text(), "");
}

// Bad plain keys set keyErr without a log line, while bad sealed keys and unknown stores are
// logged once. The sealed rows expect the same error with no session bus, so a malformed blob must
// be turned down before the bus is needed.
TEST_F(Custody, UnusableStoredKeysAreReportedAndLeftInPlace) {
  const std::string read = "stoweld: can't read the recovery key: ";
  struct Case {
    const char* name;
    std::string masterKey, keyStore;
    std::string error;
    bool logged;
  };
  // One byte either side of the right length. In base 64, 31, 32 and 33 bytes all take 44
  // characters, so the length of the text can't tell them apart; the decoded size has to be
  // checked.
  const std::vector<uint8_t> k31(31, 7), k33(33, 7);
  // The last row has a quote and a newline in the store name. Both must come out escaped, so that
  // the message stays on one line.
  const Case cases[] = {
      {"plain 31 bytes", vq::base64Encode(k31), "", "the saved recovery key is damaged", false},
      {"plain 33 bytes", vq::base64Encode(k33), "", "the saved recovery key is damaged", false},
      {"plain not base-64", "not*base64*at*all", "", "the saved recovery key is damaged", false},
      {"plain unpadded", plainForm(1).substr(0, 43), "", "the saved recovery key is damaged",
       false},
      {"sealed \"=\"", "=", "secret-service", "secret-service: stored key is damaged", true},
      {"sealed not base-64", "%%%%", "secret-service", "secret-service: stored key is damaged",
       true},
      {"sealed too short", vq::base64Encode(std::vector<uint8_t>(27, 1)), "secret-service",
       "secret-service: stored key is damaged", true},
      {"windows store", "AQAAANCMnd8BFdERjHoAwE", "dpapi", "unknown key store \"dpapi\"", true},
      {"odd store name", "abcd", "x\"y\n", "unknown key store \"x\\\"y\\n\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write(kstest::pairedConfig(c.masterKey, c.keyStore, true));
    const std::string before = home.readText();

    kstest::LogCapture log;
    vq::Config cfg = home.load();
    cfg.loadKey();

    EXPECT_FALSE(cfg.master);
    EXPECT_EQ(cfg.keyErr.message(), c.error);
    EXPECT_FALSE(cfg.encryptionReady());
    // The stored text and its kind stay in memory as well as in the file, so a later save wouldn't
    // wipe a key that merely failed to open.
    EXPECT_EQ(cfg.MasterKey, c.masterKey);
    EXPECT_EQ(cfg.KeyStore, c.keyStore);
    EXPECT_EQ(home.readText(), before);
    // The logged line is the fixed prefix followed by the same message that keyErr carries.
    EXPECT_EQ(log.count(read + c.error), c.logged ? 1 : 0) << log.text();
    if (!c.logged) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(Custody, SetMasterKeyStoresTheKeyWithItsConfirmation) {
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    vq::Config cfg = kstest::pairedConfig("", "", false);
    cfg.keyErr = vq::errKeyStale;  // a new key clears an earlier complaint
    home.write(cfg);

    kstest::LogCapture log;
    // A returned error counts as true, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(cfg.setMasterKey(kstest::secretKey(2), confirmed));
    EXPECT_EQ(log.text(), "");

    EXPECT_TRUE(holdsKey(cfg, 2));
    EXPECT_FALSE(cfg.keyErr);
    // Holding a key isn't enough: encryption is ready only once the key is also confirmed.
    EXPECT_EQ(cfg.encryptionReady(), confirmed);
    auto copy = cfg.masterKey();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == kstest::secretKey(2));

    const vq::Json file = home.readJSON();
    // An unconfirmed key is shown by the field being absent, not by a stored false.
    EXPECT_EQ(file.contains("key_confirmed"), confirmed);
    if (kstest::expectedKind().empty()) {
      EXPECT_EQ(file["master_key"], plainForm(2));
      EXPECT_FALSE(file.contains("key_store"));
    } else {
      // The plain form never reaches the file while the store works.
      EXPECT_EQ(file["key_store"], kstest::expectedKind());
      EXPECT_EQ(home.readText().find(plainForm(2)), std::string::npos);
    }
    expectStoredKey(home, 2);

    if (!confirmed) {
      // encryptionReady must follow the field at once, with no reload or save in between.
      cfg.KeyConfirmed = true;  // the user confirmed having saved it
      EXPECT_TRUE(cfg.encryptionReady());
    }
  }
}

TEST_F(Custody, SetMasterKeyReplacesAKeyThatCouldNotBeRead) {
  home.write(kstest::pairedConfig("=", "secret-service", true));
  vq::Config cfg = home.load();
  {
    // Swallows the expected complaint about the damaged key. The block ends the capture before the
    // real test starts.
    kstest::LogCapture quiet;
    cfg.loadKey();
  }
  // Makes sure the starting point is a failed read; without it the test would prove nothing about
  // replacing one.
  ASSERT_TRUE(cfg.keyErr);
  ASSERT_FALSE(cfg.setMasterKey(kstest::secretKey(3), true));
  EXPECT_FALSE(cfg.keyErr);
  EXPECT_TRUE(cfg.encryptionReady());
  // The old kind must not linger. Where no store works it becomes empty, otherwise the next start
  // would take the new plain key for a sealed one.
  EXPECT_EQ(cfg.KeyStore, kstest::expectedKind());
  expectStoredKey(home, 3);
}

TEST_F(Custody, ClearKeyForgetsEverythingButDoesNotSave) {
  vq::Config cfg = kstest::pairedConfig("", "", false);
  home.write(cfg);
  ASSERT_FALSE(cfg.setMasterKey(kstest::secretKey(4), true));
  // Taken after setMasterKey, so the saved text holds a key that clearKey could wrongly remove.
  const std::string saved = home.readText();
  // Set by hand, since a successful setMasterKey leaves no error for clearKey to clear.
  cfg.keyErr = vq::errKeyDamaged;

  cfg.clearKey();
  EXPECT_FALSE(cfg.master);
  EXPECT_FALSE(cfg.masterKey());
  EXPECT_FALSE(cfg.keyErr);
  EXPECT_EQ(cfg.MasterKey, "");
  EXPECT_EQ(cfg.KeyStore, "");
  EXPECT_FALSE(cfg.KeyConfirmed);
  EXPECT_FALSE(cfg.encryptionReady());
  // Until the caller saves, the file still has the key and a new start would load it again.
  EXPECT_EQ(home.readText(), saved);
}

TEST_F(Custody, DropStaleKeyForgetsAKeyTheAccountNoLongerHas) {
  const std::string line =
      "stoweld: this computer's recovery key no longer matches the account; asking for the "
      "current one";
  // Each row pairs the account's answer with the moment it was asked for. An answer older than the
  // key says nothing about that key, so it must not drop it.
  struct Case {
    const char* name;
    std::string accountKeyCheck;
    bool askedBeforeTheKey;  // the answer was asked for before the key was set
    bool dropped;
  };
  const Case cases[] = {
      {"matching", vq::keyCheck(kstest::secretKey(5)), false, false},
      {"another key", vq::keyCheck(kstest::secretKey(6)), false, true},
      {"account without a key", "", false, true},
      {"same value in upper case",
       [] {
         // The comparison is exact: the right value in upper case counts as another key.
         std::string s = vq::keyCheck(kstest::secretKey(5));
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(),
       false, true},
      {"account without a key, asked before this key", "", true, false},
      {"another key, asked before this key", vq::keyCheck(kstest::secretKey(6)), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vq::Config cfg = kstest::pairedConfig("", "", false);
    home.write(cfg);
    // setMasterKey has to move keyGen on from this value. If it didn't, the last two rows would
    // look current and lose their key.
    const uint64_t beforeTheKey = cfg.keyGen;
    ASSERT_FALSE(cfg.setMasterKey(kstest::secretKey(5), true));
    const std::string before = home.readText();

    vq::PingInfo info;
    info.KeyCheck = c.accountKeyCheck;
    kstest::LogCapture log;
    // The second argument is the generation that was current when the account was asked. The check
    // of key 6 drops key 5 when the generation is the present one and is ignored when it is
    // beforeTheKey.
    cfg.dropStaleKey(info, c.askedBeforeTheKey ? beforeTheKey : cfg.keyGen);

    if (!c.dropped) {
      EXPECT_TRUE(cfg.encryptionReady());
      EXPECT_FALSE(cfg.keyErr);
      EXPECT_EQ(home.readText(), before);
      EXPECT_EQ(log.text(), "");
      continue;
    }
    EXPECT_EQ(log.count(line), 1) << log.text();
    EXPECT_FALSE(cfg.master);
    EXPECT_FALSE(cfg.encryptionReady());
    EXPECT_TRUE(cfg.keyErr.is(vq::errKeyStale));
    EXPECT_EQ(cfg.keyErr.message(),
              "the key saved on this computer doesn't match your account any more");
    // Unlike clearKey, dropStaleKey saves by itself: the key fields are gone from the file while
    // the pairing stays.
    const vq::Json file = home.readJSON();
    EXPECT_FALSE(file.contains("master_key"));
    EXPECT_FALSE(file.contains("key_store"));
    EXPECT_FALSE(file.contains("key_confirmed"));
    EXPECT_EQ(file["device_token"], "device-token");

    // The dropped key stays dropped on the next start, without the complaint.
    vq::Config next = home.load();
    // The stale error lives in memory only, so a new start simply finds no key.
    next.loadKey();
    EXPECT_FALSE(next.master);
    EXPECT_FALSE(next.keyErr);

    // A second ping with the same answer finds nothing left to drop.
    kstest::LogCapture again;
    cfg.dropStaleKey(info, cfg.keyGen);
    EXPECT_EQ(again.text(), "");
    // The repeated call must not clear the reason either, as it still explains why there is no
    // key.
    EXPECT_TRUE(cfg.keyErr.is(vq::errKeyStale));
  }
}

TEST_F(Custody, DropStaleKeyWithoutAKeyDoesNothing) {
  for (const std::string& accountKeyCheck : {std::string(), vq::keyCheck(kstest::secretKey(6))}) {
    // The config has stored text that can't be opened, so there is no loaded key to compare with
    // the account. It must be kept, whether the account has no key or a different one.
    vq::Config cfg = kstest::pairedConfig("=", "secret-service", true);
    home.write(cfg);
    {
      kstest::LogCapture quiet;
      cfg.loadKey();
    }
    // A copy, to show that the read error isn't replaced by the stale one.
    const vq::Error before = cfg.keyErr;
    const std::string file = home.readText();
    vq::PingInfo info;
    info.KeyCheck = accountKeyCheck;
    kstest::LogCapture log;
    cfg.dropStaleKey(info, cfg.keyGen);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(cfg.keyErr.is(before));
    EXPECT_EQ(cfg.MasterKey, "=");
    EXPECT_EQ(home.readText(), file);
  }
}

TEST_F(Custody, SealAnswersWithThisPlatformsKindOrNone) {
  // The result has two levels: an error means that sealing failed, while success with an empty
  // kind means that no store is there and the key stays plain.
  auto sealed = vq::platform::sealKey(kstest::secretKey(7));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->kind, kstest::expectedKind());
  // Names the platform's store even where it can't be reached, unlike the kind in the result
  // above.
  EXPECT_STREQ(vq::platform::keyStoreKind(), "secret-service");
  if (sealed->kind.empty()) {
    EXPECT_EQ(sealed->blob, "");
    return;
  }
  // Each seal uses a fresh nonce under the one wrapping key.
  auto second = vq::platform::sealKey(kstest::secretKey(7));
  ASSERT_TRUE(second);
  // The same key sealed twice must give different blobs, and the loop below shows that both still
  // open.
  EXPECT_NE(sealed->blob, second->blob);
  for (const auto* s : {&*sealed, &*second}) {
    auto opened = vq::platform::openKey(s->kind, s->blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(*opened == kstest::secretKey(7));
  }
  // Two seals must share a single wrapping key in the keyring instead of adding one each.
  EXPECT_EQ(kstest::keyring::wrappingItems(), 1);
}

TEST_F(Custody, SealedKeyCannotBeOpenedWithoutTheStore) {
  VQ_REQUIRE_ENV(StoreEnv::nobus);
  // A blob sealed elsewhere: the right shape, but nothing here can open it.
  const std::vector<uint8_t> blob(12 + 32 + 16, 0x5a);
  home.write(kstest::pairedConfig(vq::base64Encode(blob), "secret-service", true));
  const std::string before = home.readText();
  kstest::LogCapture log;
  vq::Config cfg = home.load();
  cfg.loadKey();
  EXPECT_FALSE(cfg.master);
  EXPECT_EQ(cfg.keyErr.message(), "secret-service: there is no session bus");
  EXPECT_EQ(
      log.count("stoweld: can't read the recovery key: secret-service: there is no session bus"),
      1);
  // Failing to reach the store must not cost the user the key: the sealed text stays for a start
  // where the store answers.
  EXPECT_EQ(home.readText(), before);
}

}  // namespace
