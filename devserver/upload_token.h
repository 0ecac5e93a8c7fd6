// Upload tokens: one-time permissions for one device to upload one file of
// at most the announced size straight to the storage API, and to report it.
//
// Terms:
// - token: "token.<claims>.<mac>" (signing.h), handed out by the mint and
//   shown back by the device that asked for it. Nothing is recorded when
//   one is minted, so minting is a look.
// - claims: the base-64 of a JSON object with the token's device, purpose,
//   size, file name, batch, end (unix seconds) and a random nonce, so that
//   no two tokens are alike. An upload key carries them (storage_key.h),
//   which tells the upload what it may be without the token itself.
// - record: what became of a token (`Tx::token`, by `TokenClaims::hash`):
//   made by its first upload, counting its uploads, used by its completion
//   report. A token without a record has uploaded nothing yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state.h"
#include "timeutil.h"

namespace vqd {

struct TokenClaims {
  std::string text;   // as signed, and as an upload key carries them
  std::string hash;   // their SHA-256 in hex: the name of the token's record
  UploadToken token;  // as minted: neither used nor uploaded with
};

// A new token for `t`, valid until its time rounded up to the second (the
// time `expiresAt` becomes).
std::string signUploadToken(std::string_view secret, UploadToken& t);

// The claims of a token signed with `secret`, whatever its time: a spent
// one is told apart from one that is merely old.
std::optional<TokenClaims> checkUploadToken(std::string_view secret, std::string_view token);

// What claims that came signed (in a token or an upload key) say.
std::optional<TokenClaims> readTokenClaims(std::string_view text);

}  // namespace vqd
