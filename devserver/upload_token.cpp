/*
 * Turns an upload's details into signed text and back. Signing rounds the expiry, packs the fields
 * and a fresh nonce into base-64 JSON, and signs that behind a fixed prefix. Checking verifies the
 * signature and prefix, then hands the rest to the claims reader, which trusts its input to have
 * come signed and leaves expiry to the caller.
 */
#include "upload_token.h"

#include <cstdlib>

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "signing.h"

namespace vqd {
namespace {

constexpr std::string_view prefix = "token.";
constexpr size_t nonceBytes = 16;

std::string encodeClaims(const UploadToken& t) {
  auto nonce = vq::randomBytes(nonceBytes);
  if (!nonce) std::abort();  // no random source: nothing safe to hand out
  const vq::Json j = {
      {"device", t.deviceId},          {"purpose", t.purpose}, {"size", t.size},
      {"filename", t.filename},        {"batch", t.batch},     {"end", t.expiresAt.unixSeconds()},
      {"nonce", vq::hexEncode(*nonce)}};
  return vq::base64Encode(vq::bytesOf(vq::writeJSON(j)));
}

std::optional<std::string> textMember(const vq::Json& j, const char* name) {
  const auto it = j.find(name);
  // The type is tested first because `get` throws on a mismatch.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> numberMember(const vq::Json& j, const char* name) {
  const auto it = j.find(name);
  // A fraction is refused even when whole: 5 passes, 5.0 does not.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

std::string signUploadToken(std::string_view secret, UploadToken& t) {
  // Rounded before encoding, since the claims hold whole seconds: the caller's `t` then matches
  // what a reader gets back.
  t.expiresAt = vq::Time::fromUnix(wholeSecondsUntil(t.expiresAt), 0);
  return signClaims(secret, std::string(prefix) + encodeClaims(t));
}

std::optional<TokenClaims> checkUploadToken(std::string_view secret, std::string_view token) {
  const auto signedText = signedClaims(secret, token);
  // The prefix is under the signature too, so text signed with this secret for another use is
  // refused.
  if (!signedText || !signedText->starts_with(prefix)) return std::nullopt;
  return readTokenClaims(signedText->substr(prefix.size()));
}

std::optional<TokenClaims> readTokenClaims(std::string_view text) {
  const auto bytes = vq::base64Decode(text);
  if (!bytes) return std::nullopt;
  const auto j =
      vq::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!j || !j->is_object()) return std::nullopt;
  const auto device = textMember(*j, "device"), purpose = textMember(*j, "purpose"),
             filename = textMember(*j, "filename"), batch = textMember(*j, "batch");
  const auto size = numberMember(*j, "size"), end = numberMember(*j, "end");
  // Tests presence, not content: an empty batch or a size of 0 passes.
  if (!device || !purpose || !filename || !batch || !size || !end) return std::nullopt;
  TokenClaims c;
  c.text = text;
  // Hashes the base-64 text, not the decoded JSON; the nonce counts only through this.
  c.hash = vq::hexEncode(vq::sha256(vq::bytesOf(text)));
  c.token.deviceId = *device;
  c.token.purpose = *purpose;
  c.token.size = *size;
  c.token.filename = *filename;
  c.token.batch = *batch;
  c.token.expiresAt = vq::Time::fromUnix(*end, 0);
  return c;
}

}  // namespace vqd
