#include "auth.h"

#include <cctype>
#include <cstdlib>

#include "crypto.h"
#include "encoding.h"

namespace vqd {
namespace {

// The value after a case-insensitive scheme name and one space.
std::optional<std::string> credentials(const Request& req, std::string_view scheme) {
  const std::string h = req.header("Authorization");
  if (h.size() <= scheme.size() + 1 || h[scheme.size()] != ' ') return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return std::nullopt;
    }
  }
  std::string v = h.substr(scheme.size() + 1);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && v.back() == ' ') v.pop_back();
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string newSecret() {
  auto bytes = vq::randomBytes(32);
  if (!bytes) std::abort();  // no random source: nothing safe to hand out
  return vq::hexEncode(*bytes);
}

std::string secretHash(std::string_view secret) {
  return vq::hexEncode(vq::sha256(vq::bytesOf(secret)));
}

std::optional<std::string> bearerToken(const Request& req) { return credentials(req, "Bearer"); }

std::optional<std::string> basicPassword(const Request& req) {
  auto encoded = credentials(req, "Basic");
  if (!encoded) return std::nullopt;
  auto decoded = vq::base64Decode(*encoded);
  if (!decoded) return std::nullopt;
  const std::string pair(decoded->begin(), decoded->end());
  const size_t colon = pair.find(':');
  if (colon == std::string::npos || colon + 1 == pair.size()) return std::nullopt;
  return pair.substr(colon + 1);
}

Caller callerOf(const Request& req) {
  auto token = bearerToken(req);
  if (!token) return {};
  return {secretHash(*token)};
}

// Looked up by the hash of the code: what the lookup's timing could tell is
// about the hash, which says nothing about the code.
std::optional<Device> authenticate(Tx& tx, const Caller& caller) {
  if (!caller.codeHash) return std::nullopt;
  return tx.deviceByCodeHash(*caller.codeHash);
}

}  // namespace vqd
