#include "storage_key.h"

#include <charconv>
#include <vector>

#include "signing.h"

namespace vqd {
namespace {

// What the signature covers.
std::string claimsOf(const StorageKey& k, int64_t until) {
  const std::string& ref = k.purpose == "upload" ? k.token : k.blobId;
  return k.purpose + "." + ref + "." + std::to_string(until);
}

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
  return signClaims(keySecret, claimsOf(k, wholeSecondsUntil(k.expiresAt)));
}

std::optional<StorageKey> checkStorageKey(std::string_view keySecret, std::string_view key,
                                          const vq::Time& now) {
  const auto claims = signedClaims(keySecret, key);
  if (!claims) return std::nullopt;
  const auto parts = splitAt(*claims, '.');
  if (parts.size() != 3 || (parts[0] != "upload" && parts[0] != "download")) return std::nullopt;
  const std::string_view digits = parts[2];
  int64_t until = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), until);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  StorageKey k;
  k.purpose = parts[0];
  (k.purpose == "upload" ? k.token : k.blobId) = parts[1];
  k.expiresAt = vq::Time::fromUnix(until, 0);
  if (!now.before(k.expiresAt)) return std::nullopt;
  return k;
}

}  // namespace vqd
