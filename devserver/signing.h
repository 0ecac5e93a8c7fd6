// Texts the server signs instead of recording (storage keys, upload
// tokens): "<claims>.<mac>", the mac being the HMAC-SHA-256 of the claims
// with a secret of the data folder, in lowercase hex. Whoever holds such a
// text can show it back, but cannot make another: what it claims needs no
// record to be believed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "timeutil.h"

namespace vqd {

// A signed text names a time in whole unix seconds: `t`'s, rounded up so
// that it is never earlier.
int64_t wholeSecondsUntil(const vq::Time& t);

std::string signClaims(std::string_view secret, std::string_view claims);

// The claims of `text` when it was signed with `secret`, else nothing.
std::optional<std::string_view> signedClaims(std::string_view secret, std::string_view text);

}  // namespace vqd
