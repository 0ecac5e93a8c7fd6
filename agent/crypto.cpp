// The primitives on OpenSSL 3, base-32, the recovery key and the key check.
// The container lives in container.cpp.
#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "encoding.h"

namespace vq {
namespace {

// OpenSSL fails these calls only when it cannot allocate; there is no
// sensible way to go on then.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// OpenSSL takes int lengths; feed larger buffers in pieces below INT_MAX.
constexpr size_t maxPiece = size_t{1} << 30;

}  // namespace

// ---------------------------------------------------------------------------
// Random source

Error fillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), maxPiece);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error::make("the system's random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = fillRandom(out)) return err;
  return out;
}

Result<SecretBytes> randomSecret(size_t n) {
  SecretBytes out(n);
  if (Error err = fillRandom({out.data(), out.size()})) return err;
  return out;
}

// ---------------------------------------------------------------------------
// SHA-256

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    cryptoFailure("SHA-256 init");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    cryptoFailure("SHA-256 update");
  }
}

void Sha256::update(std::string_view data) { update(bytesOf(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    cryptoFailure("SHA-256 final");
  }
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
  if (length == 0 || length > 255 * sha256Size) {
    return Error::make("HKDF output size out of range");
  }
  // Fetched once: the algorithm object is immutable and shared by threads.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) cryptoFailure("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) cryptoFailure("HKDF context");

  // The parameters only point at the inputs; OpenSSL copies them. A zero-size
  // key still needs a valid pointer.
  static const uint8_t none = 0;
  auto octets = [](const char* name, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<uint8_t*>(s.empty() ? &none : s.data()), s.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Error::make("HKDF derivation failed");
  return out;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

struct Aead::Impl {
  const EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  SecretBytes key;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }

  // Starts one message: key, nonce and direction.
  bool begin(std::span<const uint8_t> nonce, bool encrypt) {
    if (nonce.size() != gcmNonceSize) return false;
    return EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) == 1;
  }

  bool addAAD(std::span<const uint8_t> aad) {
    while (!aad.empty()) {
      const size_t n = std::min(aad.size(), maxPiece);
      int len = 0;
      if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(n)) != 1) {
        return false;
      }
      aad = aad.subspan(n);
    }
    return true;
  }

  bool update(std::span<const uint8_t> in, uint8_t* out) {
    while (!in.empty()) {
      const size_t n = std::min(in.size(), maxPiece);
      int len = 0;
      if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1 ||
          static_cast<size_t>(len) != n) {
        return false;
      }
      in = in.subspan(n);
      out += n;
    }
    return true;
  }
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Result<Aead> Aead::make(std::span<const uint8_t> key) {
  if (key.size() != gcmKeySize) return Error::make("AES-256-GCM needs a 32-byte key");
  auto impl = std::make_unique<Impl>();
  // Fetched once: the algorithm object is immutable and shared by threads.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  impl->cipher = cipher;
  impl->ctx = EVP_CIPHER_CTX_new();
  if (impl->cipher == nullptr || impl->ctx == nullptr) cryptoFailure("AES-256-GCM setup");
  impl->key = SecretBytes(key);
  return Aead(std::move(impl));
}

Error Aead::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> plain, std::span<uint8_t> out) {
  static const Error failed = Error::make("AES-256-GCM encryption failed");
  if (out.size() < plain.size() + gcmTagSize) return failed;
  Impl& m = *impl_;
  int len = 0;
  if (!m.begin(nonce, true) || !m.addAAD(aad) || !m.update(plain, out.data()) ||
      EVP_EncryptFinal_ex(m.ctx, out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(m.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                          out.data() + plain.size()) != 1) {
    return failed;
  }
  return {};
}

bool Aead::open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (sealed.size() < gcmTagSize) return false;
  const size_t n = sealed.size() - gcmTagSize;
  if (out.size() < n) return false;
  Impl& m = *impl_;
  uint8_t tag[gcmTagSize];
  std::copy_n(sealed.data() + n, gcmTagSize, tag);
  int len = 0;
  return m.begin(nonce, false) && m.addAAD(aad) && m.update(sealed.first(n), out.data()) &&
         EVP_CIPHER_CTX_ctrl(m.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(m.ctx, out.data() + n, &len) == 1;
}

Result<std::vector<uint8_t>> aesGcmSeal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plain) {
  Result<Aead> aead = Aead::make(key);
  if (!aead) return aead.error();
  std::vector<uint8_t> out(plain.size() + gcmTagSize);
  if (Error err = aead->seal(nonce, aad, plain, out)) return err;
  return out;
}

Result<SecretBytes> aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  static const Error failed = Error::make("message authentication failed");
  Result<Aead> aead = Aead::make(key);
  if (!aead) return aead.error();
  if (sealed.size() < gcmTagSize) return failed;
  SecretBytes out(sealed.size() - gcmTagSize);
  if (!aead->open(nonce, aad, sealed, {out.data(), out.size()})) return failed;
  return out;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(bytesOf(a), bytesOf(b));
}

// ---------------------------------------------------------------------------
// Base-32

namespace {

constexpr char b32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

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
const Error errRecoveryKeyTypo =
    Error::make("that recovery key has a typo — check it against your saved copy");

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

std::string formatRecoveryKey(std::span<const uint8_t> master) {
  std::vector<uint8_t> payload(master.begin(), master.end());
  const auto sum = recoveryChecksum(master);
  payload.insert(payload.end(), sum.begin(), sum.end());
  std::string text = b32Encode(payload);
  OPENSSL_cleanse(payload.data(), payload.size());

  std::string out;
  out.reserve(text.size() + text.size() / groupSize);
  for (size_t i = 0; i < text.size(); i += groupSize) {
    if (i > 0) out += '-';
    out.append(text, i, groupSize);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

Result<SecretBytes> parseRecoveryKey(std::string_view typed) {
  std::string text;
  text.reserve(typed.size());
  for (const char c : typed) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::optional<std::vector<uint8_t>> payload = b32Decode(text);
  Error err;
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
  Result<SecretBytes> out =
      err ? Result<SecretBytes>(err)
          : Result<SecretBytes>(SecretBytes(std::span<const uint8_t>(payload->data(), 32)));
  if (payload) OPENSSL_cleanse(payload->data(), payload->size());
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

std::string keyCheck(std::span<const uint8_t> master) {
  Result<SecretBytes> okm = hkdfSha256(master, {}, bytesOf(keyCheckLabel), 32);
  if (!okm) cryptoFailure("key check derivation");
  return hexEncode(okm->span());
}

}  // namespace vq
