// Upload tokens of the reference server: a token says what it was minted for,
// no two are alike, and nothing but the text the server signed, with its own
// secret, passes. Storage keys (signed with the same secret) are no tokens.
#include "devserver/upload_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "devserver/storage_key.h"
#include "encoding.h"

namespace {

using vqd::checkUploadToken;
using vqd::signUploadToken;

const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The file name is set only for "send" and the batch only for "stoweld"; the other stays empty.
// The name has non-ASCII letters, spaces and a "#", which must come back from the token unchanged.
// The 250 nanoseconds force the end to be rounded up.
vqd::UploadToken minted(const std::string& purpose) {
  vqd::UploadToken t;
  t.deviceId = "dev-0123456789abcdef";
  t.purpose = purpose;
  t.size = 1'056'848;
  if (purpose == "send") t.filename = "Ünïcode report #1.pdf";
  if (purpose == "stoweld") t.batch = "b-42";
  t.expiresAt = vq::Time::fromUnix(1'800'000'000, 250);
  return t;
}

TEST(UploadToken, SaysWhatItWasMintedForAndNoTwoAreAlike) {
  for (const std::string purpose : {"stoweld", "send"}) {
    vqd::UploadToken t = minted(purpose);
    // Signing also changes t: its end becomes the rounded one that the token carries. That is why
    // t can be compared field by field with what comes back, the end included.
    const std::string token = signUploadToken(secret, t);
    EXPECT_EQ(t.expiresAt.unixSeconds(), 1'800'000'001) << "rounded up, never shorter";
    EXPECT_EQ(t.expiresAt.nanos(), 0);
    const auto back = checkUploadToken(secret, token);
    ASSERT_TRUE(back) << token;
    EXPECT_EQ(back->token.deviceId, t.deviceId);
    EXPECT_EQ(back->token.purpose, t.purpose);
    EXPECT_EQ(back->token.size, t.size);
    EXPECT_EQ(back->token.filename, t.filename);
    EXPECT_EQ(back->token.batch, t.batch);
    EXPECT_EQ(back->token.expiresAt, t.expiresAt);
    // A token just checked starts with no use counted against it.
    EXPECT_FALSE(back->token.used);
    EXPECT_EQ(back->token.uploads, 0);
    // What an upload key carries reads the same, under the same record name.
    const auto carried = vqd::readTokenClaims(back->text);
    ASSERT_TRUE(carried);
    // readTokenClaims takes no secret and so cannot check a signature; it only reads the claims
    // text. Both ways must give the same hash, since the token's record is found by it.
    EXPECT_EQ(carried->hash, back->hash);
    EXPECT_EQ(carried->token.size, t.size);
    // The record is named by a hash that is not the token.
    EXPECT_EQ(back->hash.size(), 64u);
    EXPECT_EQ(token.find(back->hash), std::string::npos);

    // A fresh object with equal claims, because t was changed by signing. What sets the two apart
    // is a value added at signing, so the hashes, and with them the records, differ.
    vqd::UploadToken same = minted(purpose);
    const auto twin = checkUploadToken(secret, signUploadToken(secret, same));
    ASSERT_TRUE(twin);
    EXPECT_NE(twin->hash, back->hash) << "the same claims minted twice are two tokens";
  }
}

TEST(UploadToken, OnlyTheServersOwnTokenPasses) {
  vqd::UploadToken t = minted("stoweld");
  const std::string token = signUploadToken(secret, t);
  // Base64 text has no dot, so the last dot separates the signature. The claims part keeps its
  // "token." prefix.
  const size_t lastDot = token.rfind('.');
  const std::string claims = token.substr(0, lastDot), mac = token.substr(lastDot + 1);
  // Builds claims in the proper form, so the case with another size is refused for its signature
  // and not for its shape.
  const auto claimsOf = [](const std::string& json) {
    return "token." + vq::base64Encode(vq::bytesOf(json));
  };
  // substr(6) drops "token." and leaves the bare claims text, which stands where the key's token
  // hash goes. The key is properly signed with the same secret over the same claims, so it must be
  // refused for being another kind of text.
  vqd::StorageKey key{"upload", claims.substr(6), "", t.expiresAt};
  struct Case {
    std::string what, token, secret;
  };
  const std::vector<Case> cases = {
      {"another data folder's secret", token, secret.substr(1) + "0"},
      {"a changed signature", claims + "." + std::string(mac.size(), '0'), secret},
      {"a cut signature", token.substr(0, token.size() - 2), secret},
      {"no signature", claims, secret},
      {"other claims under its signature",
       claimsOf(R"({"device":"dev-0123456789abcdef","purpose":"stoweld","size":99999999,)"
                R"("filename":"","batch":"b-42","end":1800000001,"nonce":"00"})") +
           "." + mac,
       secret},
      {"an upload key of the same token", vqd::signStorageKey(secret, key), secret},
      {"a random token of the old kind", std::string(64, 'f'), secret},
      {"empty", "", secret},
  };
  // The unchanged token passes, so each refusal below is due to the one thing its case changes.
  ASSERT_TRUE(checkUploadToken(secret, token));
  for (const auto& c : cases) EXPECT_FALSE(checkUploadToken(c.secret, c.token)) << c.what;
}

TEST(UploadToken, SignedClaimsThatAreNoTokenReadAsNothing) {
  // Nothing at all, text that is not base64, JSON that is not an object, and an object whose size
  // is a string instead of a number and which has no nonce. Each must give an empty result, not an
  // exception or a token with default values.
  for (const std::string& text : std::vector<std::string>{
           "", "not base-64!", vq::base64Encode(vq::bytesOf("[1,2]")),
           vq::base64Encode(vq::bytesOf(R"({"device":"d","purpose":"send","size":"10",)"
                                        R"("filename":"f","batch":"","end":1})"))}) {
    EXPECT_FALSE(vqd::readTokenClaims(text)) << text;
  }
}

}  // namespace
