/*
 * Appends a keyed hash to a text and hands the text back later only if that hash still matches.
 * Both directions run the same HMAC over the claims, so they agree only when given the same
 * secret.
 */
#include "signing.h"

#include <algorithm>
#include <array>

#include "crypto.h"
#include "encoding.h"

namespace vqd {
namespace {

constexpr size_t hmacBlockSize = 64;  // SHA-256's

vq::Sha256Digest hmacSha256(std::string_view secret, std::string_view message) {
  std::array<uint8_t, hmacBlockSize> block{};
  // HMAC works on a key of one block: a longer secret is replaced by its digest, a shorter one
  // keeps the zeros after it.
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

}  // namespace

int64_t wholeSecondsUntil(const vq::Time& t) { return t.unixSeconds() + (t.nanos() > 0 ? 1 : 0); }

std::string signClaims(std::string_view secret, std::string_view claims) {
  std::string text(claims);
  text += '.';
  text += vq::hexEncode(hmacSha256(secret, claims));
  return text;
}

std::optional<std::string_view> signedClaims(std::string_view secret, std::string_view text) {
  // Claims may hold dots but the hex mac has none, so the last dot splits: "a.b.<mac>" gives
  // "a.b".
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view claims = text.substr(0, dot);
  const std::string mac = vq::hexEncode(hmacSha256(secret, claims));
  if (!vq::constantTimeEqual(std::string_view(mac), text.substr(dot + 1))) return std::nullopt;
  // A view into `text`, valid no longer than the caller's buffer.
  return claims;
}

}  // namespace vqd
