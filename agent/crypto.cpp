// The primitives over the platform's cryptographic library, base-32, the
// recovery key and the key check. The container lives in container.cpp.
#include "crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "encoding.h"
#include "platform/crypto_backend.h"

namespace vq {
namespace {

// The library fails these calls only when it cannot allocate; there is no
// sensible way to go on then.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

// ---------------------------------------------------------------------------
// Random source

Error fillRandom(std::span<uint8_t> out) {
  if (!platform::fillRandomBytes(out)) return Error::make("the system's random source failed");
  return {};
}

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = fillRandom(out)) return err;
  return out;
}

// Fills the `SecretBytes` directly, so the new key material never passes through a plain vector
// that would need wiping.
Result<SecretBytes> randomSecret(size_t n) {
  SecretBytes out(n);
  if (Error err = fillRandom({out.data(), out.size()})) return err;
  return out;
}

// ---------------------------------------------------------------------------
// SHA-256

struct Sha256::Impl {
  platform::Sha256Handle state;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // A constructor has no result that could carry an `Error`, so a null handle ends the process
  // here; `update` and `finish` can then use the state without testing it.
  impl_->state = platform::sha256Begin();
  if (!impl_->state) cryptoFailure("SHA-256 init");
}

// The destructor and the moves are defaulted here rather than in the header, because `unique_ptr`
// can only delete `Impl` where its definition is known. A moved-from object has a null `impl_` and
// must not be updated or finished.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> data) {
  if (!platform::sha256Update(*impl_->state, data)) cryptoFailure("SHA-256 update");
}

void Sha256::update(std::string_view data) { update(bytesOf(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (!platform::sha256Finish(*impl_->state, out)) cryptoFailure("SHA-256 final");
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// ---------------------------------------------------------------------------
// HKDF-SHA-256

Result<SecretBytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length) {
  // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8,160 in all, is
  // the most it can yield; 8,161 is refused here.
  if (length == 0 || length > 255 * sha256Size) {
    return Error::make("HKDF output size out of range");
  }
  SecretBytes out(length);
  if (!platform::hkdfSha256(ikm, salt, info, {out.data(), out.size()})) {
    return Error::make("HKDF derivation failed");
  }
  return out;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

struct Aead::Impl {
  platform::GcmHandle state;
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

// A wrong key length is returned as an error, while a failed setup in the library aborts. The
// length test has to come first: `key.first<gcmKeySize>()` is undefined on a shorter span.
Result<Aead> Aead::make(std::span<const uint8_t> key) {
  if (key.size() != gcmKeySize) return Error::make("AES-256-GCM needs a 32-byte key");
  auto impl = std::make_unique<Impl>();
  impl->state = platform::gcmBegin(key.first<gcmKeySize>());
  if (!impl->state) cryptoFailure("AES-256-GCM setup");
  return Aead(std::move(impl));
}

Error Aead::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> plain, std::span<uint8_t> out) {
  static const Error failed = Error::make("AES-256-GCM encryption failed");
  // The order of the tests matters: `||` stops at a wrong nonce size before
  // `first<gcmNonceSize>()` could run on a span that is too short. `gcmSeal` gets only a bare
  // pointer for its output, so the room for ciphertext and tag has to be checked here.
  if (out.size() < plain.size() + gcmTagSize || nonce.size() != gcmNonceSize ||
      !platform::gcmSeal(*impl_->state, nonce.first<gcmNonceSize>(), aad, plain, out.data())) {
    return failed;
  }
  return {};
}

bool Aead::open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  // This test guards the subtraction on the next line: with fewer than 16 sealed bytes the
  // unsigned difference would wrap round to a huge number.
  if (sealed.size() < gcmTagSize || nonce.size() != gcmNonceSize) return false;
  if (out.size() < sealed.size() - gcmTagSize) return false;
  return platform::gcmOpen(*impl_->state, nonce.first<gcmNonceSize>(), aad, sealed, out.data());
}

Result<std::vector<uint8_t>> aesGcmSeal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plain) {
  Result<Aead> aead = Aead::make(key);
  if (!aead) return aead.error();
  // The buffer has exactly the size `seal` asks for: 32 bytes of plain text, for example, give 48
  // with the tag.
  std::vector<uint8_t> out(plain.size() + gcmTagSize);
  if (Error err = aead->seal(nonce, aad, plain, out)) return err;
  return out;
}

Result<SecretBytes> aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  static const Error failed = Error::make("message authentication failed");
  Result<Aead> aead = Aead::make(key);
  if (!aead) return aead.error();
  // `open` makes the same test, but here it must come before the buffer is sized: 10 sealed bytes
  // minus a 16-byte tag would wrap and ask for an enormous allocation.
  if (sealed.size() < gcmTagSize) return failed;
  SecretBytes out(sealed.size() - gcmTagSize);
  if (!aead->open(nonce, aad, sealed, {out.data(), out.size()})) return failed;
  return out;
}

// The sizes are compared first because `equalMemory` is given one length for both pointers and
// would read past the end of a shorter `b`.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && platform::equalMemory(a.data(), b.data(), a.size());
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(bytesOf(a), bytesOf(b));
}

// ---------------------------------------------------------------------------
// Base-32

namespace {

constexpr char b32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Gives the inverse of `b32Alphabet`: 'A' to 'Z' are 0 to 25, '2' to '7' are 26 to 31. Anything
// else, lower-case letters included, is -1, so callers must fold case beforehand.
int b32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

// Bytes enter `acc` from the right and leave from the top in groups of 5 bits. The single byte
// 0xFF gives 31 ('7') and leaves three 1 bits; padded with two zeros they make 28 ('4'), so the
// text is "74".
std::string b32Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (const uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += b32Alphabet[(acc >> bits) & 31];
    }
    // Drops the bits already written, so at most 4 are carried over and `acc` never holds more
    // than 12.
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out += b32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<uint8_t>> b32Decode(std::string_view text) {
  // A padding-free encoding never ends with 1, 3 or 6 characters of a group.
  const size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = b32Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // A single test is enough: at most 7 bits wait here and 5 are added, so there is never more
    // than one whole byte to take. For "74" the 10 bits 1111111100 give 0xFF, and the two left
    // over are ignored.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Recovery key and key check

namespace {

constexpr std::string_view checksumPrefix = "vqs-recovery";
constexpr size_t checksumSize = 4;
constexpr size_t payloadSize = masterKeySize + checksumSize;
constexpr size_t groupSize = 5;

const Error errNotRecoveryKey = Error::make(
    "that doesn't look like a recovery key — check for a missing or mistyped character");
// `recoveryKeyInFile` recognises this error by identity, so `parseRecoveryKey` has to return a
// copy of this very object; a new error with the same sentence would not match.
const Error errRecoveryKeyTypo =
    Error::make("that recovery key has a typo — check it against your saved copy");

// The checksum is the first 4 bytes of SHA-256 over the prefix followed by the key. Changing the
// prefix, the order or the size would make recovery keys that people have already saved fail to
// parse.
std::array<uint8_t, checksumSize> recoveryChecksum(std::span<const uint8_t> key) {
  Sha256 h;
  h.update(checksumPrefix);
  h.update(key);
  const Sha256Digest d = h.finish();
  std::array<uint8_t, checksumSize> out{};
  std::copy_n(d.begin(), checksumSize, out.begin());
  return out;
}

}  // namespace

// `master` must be 32 bytes for `parseRecoveryKey` to accept the text; the length is not checked
// here. Key and checksum are 36 bytes or 288 bits, hence 58 characters: eleven groups of 5 and a
// last one of 3, 69 characters with the dashes.
std::string formatRecoveryKey(std::span<const uint8_t> master) {
  std::vector<uint8_t> payload(master.begin(), master.end());
  const auto sum = recoveryChecksum(master);
  payload.insert(payload.end(), sum.begin(), sum.end());
  std::string text = b32Encode(payload);
  platform::wipeMemory(payload.data(), payload.size());

  std::string out;
  out.reserve(text.size() + text.size() / groupSize);
  for (size_t i = 0; i < text.size(); i += groupSize) {
    if (i > 0) out += '-';
    // `append` stops at the end of `text`, so the short last group needs no special case.
    out.append(text, i, groupSize);
  }
  platform::wipeMemory(text.data(), text.size());
  return out;
}

Result<SecretBytes> parseRecoveryKey(std::string_view typed) {
  std::string text;
  // `text` can't outgrow `typed`, so this one reservation keeps the string from reallocating and
  // leaving a copy of the key behind that the wipe at the end would miss.
  text.reserve(typed.size());
  for (const char c : typed) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::optional<std::vector<uint8_t>> payload = b32Decode(text);
  Error err;
  // Encoding the payload again catches what `b32Decode` ignores: 58 characters carry 290 bits, two
  // more than the payload, and a last character with either of them set is refused. Empty input
  // decodes to 0 bytes and fails on the size.
  if (!payload || payload->size() != payloadSize || b32Encode(*payload) != text) {
    err = errNotRecoveryKey;
  } else {
    const std::span<const uint8_t> key(payload->data(), masterKeySize);
    const auto sum = recoveryChecksum(key);
    if (!constantTimeEqual(
            sum, std::span<const uint8_t>(payload->data() + masterKeySize, checksumSize))) {
      err = errRecoveryKeyTypo;
    }
  }
  // Built before the wipes below, since it reads from `payload`. The second branch runs only when
  // `err` is empty, which implies that `payload` is present and has its full 36 bytes.
  Result<SecretBytes> out =
      err ? Result<SecretBytes>(err)
          : Result<SecretBytes>(SecretBytes(std::span<const uint8_t>(payload->data(), 32)));
  if (payload) platform::wipeMemory(payload->data(), payload->size());
  platform::wipeMemory(text.data(), text.size());
  return out;
}

// A namespace-scope `const` is normally private to its source file; the `extern` declaration in
// crypto.h is what lets other files link to this one.
const Error errKeyNotOfAccount = Error::make("This recovery key does not belong to this account");

Result<SecretBytes> recoveryKeyInFile(std::string_view text) {
  static const Error noKey = Error::make("this file holds no recovery key");
  static const Error mistyped =
      Error::make("the key's checksum does not match: a character is mistyped");
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";  // editors on Windows write one
  if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
  // The key alone (perhaps over several lines), else the first line that is one.
  Result<SecretBytes> key = parseRecoveryKey(text);
  bool typo = false;
  for (size_t start = 0; !key && start < text.size();) {
    // Notes the previous attempt's failure before `key` is overwritten. With a title, a mistyped
    // key and a line of advice, the typo is found on the second line and remembered while the
    // third is tried; the last attempt's error is looked at in the final `return`.
    typo = typo || key.error().is(errRecoveryKeyTypo);
    // Without a further line break `find` returns `npos`, which `min` turns into the end of the
    // text; `start` then passes the end and the loop stops.
    const size_t end = std::min(text.find('\n', start), text.size());
    key = parseRecoveryKey(text.substr(start, end - start));
    start = end + 1;
  }
  if (key) return key;
  return typo || key.error().is(errRecoveryKeyTypo) ? mistyped : noKey;
}

std::string keyCheck(std::span<const uint8_t> master) {
  // 32 bytes is within HKDF's range, so an error here can only come from the library and is
  // treated as fatal.
  Result<SecretBytes> okm = hkdfSha256(master, {}, bytesOf(keyCheckLabel), 32);
  if (!okm) cryptoFailure("key check derivation");
  return hexEncode(okm->span());
}

}  // namespace vq
