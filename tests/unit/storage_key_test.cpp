// Storage keys of the reference server: what a key names is what it opens,
// and only while it is valid; nothing but the text the server signed, with
// its own secret, passes.
#include "devserver/storage_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using vqd::checkStorageKey;
using vqd::signStorageKey;

// Shared by both tests. The wrong-secret case below derives its secret from this one and keeps the
// length, so only the content differs.
const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string tokenHash(64, 'a');

// The fields are purpose, token hash, blob id and end. An upload key fills the token hash and
// leaves the blob id empty; the download key below does the reverse.
vqd::StorageKey uploadKey(const vq::Time& until) { return {"upload", tokenHash, "", until}; }

TEST(StorageKey, OpensWhatItNamesUntilItsTime) {
  // The 500 nanoseconds make the rounding visible: ten minutes later is second 1,800,000,600 plus
  // 500 ns, which the key must carry as 1,800,000,601. With a whole second here the + 1 below
  // would not hold.
  const vq::Time now = vq::Time::fromUnix(1'800'000'000, 500);
  const vqd::StorageKey upload = uploadKey(now.add(std::chrono::minutes(10)));
  const vqd::StorageKey download = {"download", "", "AbCdEf0123", now.add(std::chrono::hours(1))};
  for (const auto& k : {upload, download}) {
    const std::string key = signStorageKey(secret, k);
    const auto back = checkStorageKey(secret, key, now);
    ASSERT_TRUE(back) << key;
    EXPECT_EQ(back->purpose, k.purpose);
    EXPECT_EQ(back->tokenHash, k.tokenHash);
    EXPECT_EQ(back->blobId, k.blobId);
    // Rounded up to the second: never shorter than asked.
    EXPECT_EQ(back->expiresAt.unixSeconds(), k.expiresAt.unixSeconds() + 1);
    // The end is exclusive: a check at the rounded moment fails, while one at the moment asked
    // for, 500 ns past the second before, still passes.
    EXPECT_FALSE(checkStorageKey(secret, key, back->expiresAt)) << "expired at its time";
    EXPECT_TRUE(checkStorageKey(secret, key, k.expiresAt));
  }
}

TEST(StorageKey, OnlyTheServersOwnTextPasses) {
  // Every check below uses this same moment, so a slow run cannot let the key expire and make a
  // case pass for the wrong reason.
  const vq::Time now = vq::Time::now();
  const std::string key = signStorageKey(secret, uploadKey(now.add(std::chrono::minutes(10))));
  const size_t lastDot = key.rfind('.');
  const std::string mac = key.substr(lastDot + 1);
  // "upload." is 7 characters, so a search from index 7 starts inside the token hash and finds the
  // dot after it. The text between that dot and the last one is the end time.
  const std::string until = key.substr(key.find('.', 7) + 1, lastDot - key.find('.', 7) - 1);
  // Works on a copy, so each case changes one thing in a good key. If the text to replace is not
  // found, replace() throws, and a case cannot quietly test the unchanged key.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string k = key;
    return k.replace(k.find(from), from.size(), to);
  };
  struct Case {
    std::string what, key, secret;
  };
  const std::vector<Case> cases = {
      {"another data folder's secret", key, secret.substr(1) + "0"},
      {"another purpose", replaced("upload.", "download."), secret},
      {"another token", replaced(tokenHash, std::string(64, 'b')), secret},
      {"a later time",
       replaced("." + until + ".", "." + std::to_string(std::stoll(until) + 1) + "."), secret},
      {"the same time spelled otherwise", replaced("." + until + ".", ".0" + until + "."), secret},
      {"a changed signature", replaced(mac, std::string(mac.size(), '0')), secret},
      {"a cut signature", key.substr(0, key.size() - 2), secret},
      {"a part more", key + ".x", secret},
      {"an unknown purpose", replaced("upload.", "delete."), secret},
      {"no time", replaced("." + until + ".", ".."), secret},
      {"empty", "", secret},
      {"a random secret of the old kind", std::string(64, 'f'), secret},
  };
  // The untouched key must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(checkStorageKey(secret, key, now));
  for (const auto& c : cases) EXPECT_FALSE(checkStorageKey(c.secret, c.key, now)) << c.what;
}

}  // namespace
