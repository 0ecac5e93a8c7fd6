// Storage keys: the passwords of the storage API, sent as the password of
// Basic authentication (the user name is not looked at).
//
// No record of a key is kept. A key names what it allows (an upload with a
// token, by the token's hash, or a download of one blob) and until when,
// signed with the data folder's key secret (HMAC-SHA-256):
// "<purpose>.<ref>.<unix seconds>.<mac in hex>". Handing one out is then a
// look, not a change. A key is no better than its token or blob, which
// every use looks up, and it is valid as long as the secret stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "timeutil.h"

namespace vqd {

// What a storage key allows: a short-lived password for the storage API,
// bound either to one upload token or to one blob.
struct StorageKey {
  std::string purpose;    // "upload" or "download"
  std::string tokenHash;  // uploads
  std::string blobId;     // downloads
  vq::Time expiresAt;
};

// A storage key for `k`, valid until its time (rounded up to the second).
std::string signStorageKey(std::string_view keySecret, const StorageKey& k);

// What a storage key allows, when it is one signed with `keySecret` and
// still valid at `now`.
std::optional<StorageKey> checkStorageKey(std::string_view keySecret, std::string_view key,
                                          const vq::Time& now);

}  // namespace vqd
