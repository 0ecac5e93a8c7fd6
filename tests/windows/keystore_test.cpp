// Master key custody with the data-protection store: keys reach the file
// sealed for this Windows user, open again on the next start, and a stored
// key that cannot be used is reported and left exactly as it was.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encoding.h"
#include "keystore.h"
#include "platform/secret.h"
#include "testutil.h"
#include "windows_support.h"

namespace {

const std::string readLine = "stoweld: can't read the recovery key: ";
const std::string refusedEnd = " (was this config copied from another Windows account?)";

std::vector<uint8_t> keyBytes(uint8_t seed, size_t n = 32) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

vq::SecretBytes secretKey(uint8_t seed) {
  const auto k = keyBytes(seed);
  return vq::SecretBytes(std::span<const uint8_t>(k));
}

using vqtest::pairedConfig;

// `data` sealed by the store directly, with `entropy` (none when null), as
// another build or another program could have sealed it.
std::string sealDirectly(const std::vector<uint8_t>& data, const char* entropy) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  const std::string extra = entropy ? entropy : "";
  DATA_BLOB ent{static_cast<DWORD>(extra.size()),
                reinterpret_cast<BYTE*>(const_cast<char*>(extra.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, entropy ? &ent : nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    ADD_FAILURE() << "CryptProtectData failed: " << ::GetLastError();
    return "";
  }
  const std::string blob = vq::base64Encode({out.pbData, out.cbData});
  ::LocalFree(out.pbData);
  return blob;
}

bool holdsKey(const vq::Config& cfg, uint8_t seed) {
  return cfg.master && *cfg.master == secretKey(seed);
}

class Dpapi : public testing::Test {
 protected:
  // The stored key opens to the bytes of `seed` in a fresh start.
  void expectStoredKey(uint8_t seed) {
    vq::Config again = config.load();
    again.loadKey();
    EXPECT_FALSE(again.keyErr) << again.keyErr.message();
    EXPECT_TRUE(holdsKey(again, seed));
  }

  wintest::UserConfig config;
};

TEST_F(Dpapi, PlainKeyIsSealedDuringTheSameStartAndKeepsItsBytes) {
  const std::string plain = vq::base64Encode(keyBytes(1));
  ASSERT_EQ(plain.size(), 44u);
  config.write(pairedConfig(plain, "", true));

  wintest::LogCapture log;
  vq::Config cfg = config.load();
  cfg.loadKey();
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(cfg.keyErr) << cfg.keyErr.message();
  EXPECT_TRUE(holdsKey(cfg, 1));
  EXPECT_TRUE(cfg.encryptionReady());

  const vq::Json file = config.readJSON();
  EXPECT_EQ(file["key_store"], "dpapi");
  EXPECT_EQ(config.readText().find(plain), std::string::npos);
  EXPECT_EQ(file["key_confirmed"], true);
  EXPECT_EQ(file["device_token"], "device-token");
  // The blob in the file is the store's own: it opens directly.
  auto opened = vq::platform::openKey("dpapi", file["master_key"].get<std::string>());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(*opened == secretKey(1));
  expectStoredKey(1);
}

TEST_F(Dpapi, SealAndOpenRoundTrip) {
  EXPECT_STREQ(vq::platform::keyStoreKind(), "dpapi");
  auto first = vq::platform::sealKey(secretKey(2));
  auto second = vq::platform::sealKey(secretKey(2));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  for (const auto* sealed : {&*first, &*second}) {
    EXPECT_EQ(sealed->kind, "dpapi");
    auto raw = vq::base64Decode(sealed->blob);
    ASSERT_TRUE(raw);
    // Sealed, not encoded: the key's bytes appear nowhere in the blob.
    const auto key = keyBytes(2);
    EXPECT_EQ(std::search(raw->begin(), raw->end(), key.begin(), key.begin() + 8), raw->end());
    auto opened = vq::platform::openKey(sealed->kind, sealed->blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(*opened == secretKey(2));
  }
}

// Every computer of an account seals with the same fixed entropy: a blob
// any build sealed with it opens here.
TEST_F(Dpapi, BlobSealedWithTheFixedEntropyOpens) {
  config.write(pairedConfig(sealDirectly(keyBytes(3), "velquin-stoweld-key"), "dpapi", true));
  vq::Config cfg = config.load();
  cfg.loadKey();
  EXPECT_FALSE(cfg.keyErr) << cfg.keyErr.message();
  EXPECT_TRUE(holdsKey(cfg, 3));
}

TEST_F(Dpapi, SetMasterKeyNeverWritesThePlainForm) {
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    vq::Config cfg = pairedConfig("", "", false);
    config.write(cfg);
    wintest::LogCapture log;
    ASSERT_FALSE(cfg.setMasterKey(secretKey(4), confirmed));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(cfg.encryptionReady(), confirmed);
    EXPECT_EQ(config.readJSON()["key_store"], "dpapi");
    EXPECT_EQ(config.readText().find(vq::base64Encode(keyBytes(4))), std::string::npos);
    expectStoredKey(4);
  }
}

TEST_F(Dpapi, UnusableStoredKeysAreReportedAndLeftInPlace) {
  std::string flipped = sealDirectly(keyBytes(5), "velquin-stoweld-key");
  {
    auto raw = vq::base64Decode(flipped);
    ASSERT_TRUE(raw);
    // The blob ends with its signature over everything before it.
    raw->back() ^= 0x01;
    flipped = vq::base64Encode(*raw);
  }
  struct Case {
    const char* name;
    std::string masterKey, keyStore;
    std::string error;  // exact; empty for a refusal by the store
  };
  const Case cases[] = {
      {"other entropy", sealDirectly(keyBytes(5), "velquin-stoweld-kez"), "dpapi", ""},
      {"no entropy", sealDirectly(keyBytes(5), nullptr), "dpapi", ""},
      {"a flipped byte", flipped, "dpapi", ""},
      {"\"=\"", "=", "dpapi", "dpapi: stored key is damaged"},
      {"not base-64", "%%%%", "dpapi", "dpapi: stored key is damaged"},
      {"empty", "", "dpapi", "dpapi: stored key is damaged"},
      {"opens to 31 bytes", sealDirectly(keyBytes(5, 31), "velquin-stoweld-key"), "dpapi",
       "the saved recovery key is damaged"},
      {"opens to 33 bytes", sealDirectly(keyBytes(5, 33), "velquin-stoweld-key"), "dpapi",
       "the saved recovery key is damaged"},
      {"the Linux store", "AAAA", "secret-service", "unknown key store \"secret-service\""},
      {"odd store name", "abcd", "x\"y\n", "unknown key store \"x\\\"y\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.write(pairedConfig(c.masterKey, c.keyStore, true));
    const std::string before = config.readText();

    wintest::LogCapture log;
    vq::Config cfg = config.load();
    cfg.loadKey();

    EXPECT_FALSE(cfg.master);
    EXPECT_FALSE(cfg.encryptionReady());
    const std::string error = cfg.keyErr.message();
    if (c.error.empty()) {
      // "dpapi: <the system's sentence> (was this config ...?)"
      ASSERT_TRUE(error.starts_with("dpapi: ")) << error;
      ASSERT_TRUE(error.ends_with(refusedEnd)) << error;
      EXPECT_GT(error.size(), std::string("dpapi: ").size() + refusedEnd.size()) << error;
      EXPECT_EQ(error.find("error "), std::string::npos) << "the system's text, not a number";
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(cfg.keyErr.is(vq::platform::errStoreUnreachable));
    EXPECT_EQ(cfg.MasterKey, c.masterKey);
    EXPECT_EQ(cfg.KeyStore, c.keyStore);
    EXPECT_EQ(config.readText(), before);
    EXPECT_EQ(log.count(readLine + error), 1) << log.text();

    // The same file still fails the same way on the next start.
    vq::Config next = config.load();
    wintest::LogCapture quiet;
    next.loadKey();
    EXPECT_EQ(next.keyErr.message(), error);
  }
}

TEST_F(Dpapi, EnteringAKeyReplacesOneThatCouldNotBeRead) {
  config.write(pairedConfig(sealDirectly(keyBytes(6), "other"), "dpapi", true));
  vq::Config cfg = config.load();
  {
    wintest::LogCapture quiet;
    cfg.loadKey();
  }
  ASSERT_TRUE(cfg.keyErr);
  ASSERT_FALSE(cfg.setMasterKey(secretKey(7), true));
  EXPECT_FALSE(cfg.keyErr);
  EXPECT_TRUE(cfg.encryptionReady());
  EXPECT_EQ(cfg.KeyStore, "dpapi");
  expectStoredKey(7);
}

}  // namespace
