/*
 * Packs what a storage key allows into one signed text and unpacks it when the key comes back.
 * Signing and checking build the signed part with the same helper, so a key has a single valid
 * spelling. The time limit is looked at last, once the mac has matched.
 */
#include "storage_key.h"

#include <array>
#include <charconv>
#include <vector>

#include "crypto.h"
#include "encoding.h"

namespace vqd {
namespace {

constexpr size_t hmacBlockSize = 64;  // SHA-256's

vq::Sha256Digest hmacSha256(std::string_view secret, std::string_view message) {
  std::array<uint8_t, hmacBlockSize> block{};
  if (secret.size() > block.size()) {
    const auto digest = vq::sha256(vq::bytesOf(secret));
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(secret.begin(), secret.end(), block.begin());
  }
  const auto padded = [&](uint8_t pad) {
    auto p = block;
    for (auto& b : p) b ^= pad;
    return p;
  };
  vq::Sha256 inner;
  inner.update(padded(0x36));
  inner.update(message);
  const auto innerDigest = inner.finish();
  vq::Sha256 outer;
  outer.update(padded(0x5c));
  outer.update(innerDigest);
  return outer.finish();
}

// What the signature covers: everything before it.
std::string claimsOf(const StorageKey& k, int64_t until) {
  // Only the reference that fits the purpose is signed; the other field is not carried and comes
  // back empty.
  const std::string& ref = k.purpose == "upload" ? k.tokenHash : k.blobId;
  return k.purpose + "." + ref + "." + std::to_string(until);
}

// Empty parts are kept: "a..b" gives "a", "" and "b", always one part more than there are
// separators.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string signStorageKey(std::string_view keySecret, const StorageKey& k) {
  const int64_t until = k.expiresAt.unixSeconds() + (k.expiresAt.nanos() > 0 ? 1 : 0);
  const std::string claims = claimsOf(k, until);
  return claims + "." + vq::hexEncode(hmacSha256(keySecret, claims));
}

std::optional<StorageKey> checkStorageKey(std::string_view keySecret, std::string_view key,
                                          const vq::Time& now) {
  const auto parts = splitAt(key, '.');
  // A reference with a dot in it would make a fifth part and fail here, so token hashes and blob
  // identifiers must have none.
  if (parts.size() != 4 || (parts[0] != "upload" && parts[0] != "download")) return std::nullopt;
  const std::string_view digits = parts[2];
  int64_t until = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), until);
  // Turns away an empty or overflowing number, and one with something after it, such as "12x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  StorageKey k;
  k.purpose = parts[0];
  (k.purpose == "upload" ? k.tokenHash : k.blobId) = parts[1];
  k.expiresAt = vq::Time::fromUnix(until, 0);
  // The signed text itself, not another spelling of it ("007" for "7").
  const std::string claims = claimsOf(k, until);
  if (key.substr(0, key.size() - parts[3].size() - 1) != claims) return std::nullopt;
  const std::string mac = vq::hexEncode(hmacSha256(keySecret, claims));
  // Compared in constant time, so the duration doesn't tell how much of a guessed mac was right.
  if (!vq::constantTimeEqual(std::string_view(mac), parts[3])) return std::nullopt;
  // The end is exclusive: a key until second 100 works at 99.9 and fails at 100.
  if (!now.before(k.expiresAt)) return std::nullopt;
  return k;
}

}  // namespace vqd
