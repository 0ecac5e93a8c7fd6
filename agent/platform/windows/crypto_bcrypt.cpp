// The cryptographic primitives on CNG (BCrypt). Algorithm handles are opened
// once per process and shared by threads, as CNG allows; a key or hash
// object belongs to one state. AES-256-GCM seals each message with a single
// call: Wine ignores chained GCM calls. HKDF is built here on BCrypt's HMAC,
// since Wine lacks BCrypt's own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <initializer_list>

#include "../crypto_backend.h"

namespace vq::platform {
namespace {

constexpr size_t digestSize = 32;
constexpr size_t tagSize = 16;
// BCrypt takes ULONG lengths; hash larger buffers in pieces.
constexpr size_t maxPiece = size_t{1} << 30;

bool ok(NTSTATUS status) { return BCRYPT_SUCCESS(status); }

// BCrypt's inputs are declared writable but only read. Wine leaves out the
// authenticated data of a GCM message whose input or output is a null
// pointer, so an empty buffer is given as a valid one.
PUCHAR input(const uint8_t* p) {
  static uint8_t none = 0;
  return p == nullptr ? &none : const_cast<PUCHAR>(p);
}

struct Algorithms {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmacSha256 = nullptr;
  BCRYPT_ALG_HANDLE aesGcm = nullptr;
};

// Opened on first use and kept for the process: opening a provider costs
// far more than a frame.
const Algorithms& algorithms() {
  static const Algorithms algs = [] {
    Algorithms a;
    if (!ok(BCryptOpenAlgorithmProvider(&a.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      a.sha256 = nullptr;
    }
    if (!ok(BCryptOpenAlgorithmProvider(&a.hmacSha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      a.hmacSha256 = nullptr;
    }
    static const wchar_t gcmMode[] = BCRYPT_CHAIN_MODE_GCM;
    if (!ok(BCryptOpenAlgorithmProvider(&a.aesGcm, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
        !ok(BCryptSetProperty(a.aesGcm, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(gcmMode)),
                              sizeof gcmMode, 0))) {
      a.aesGcm = nullptr;
    }
    return a;
  }();
  return algs;
}

bool hashData(BCRYPT_HASH_HANDLE h, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), maxPiece);
    if (!ok(BCryptHashData(h, input(data.data()), static_cast<ULONG>(n), 0))) return false;
    data = data.subspan(n);
  }
  return true;
}

// HMAC-SHA-256 of the concatenated `parts` under `key`.
bool hmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                std::span<uint8_t, digestSize> out) {
  BCRYPT_ALG_HANDLE alg = algorithms().hmacSha256;
  if (alg == nullptr || key.size() > ULONG_MAX) return false;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!ok(BCryptCreateHash(alg, &h, nullptr, 0, input(key.data()), static_cast<ULONG>(key.size()),
                           0))) {
    return false;
  }
  bool good = true;
  for (const auto& part : parts) good = good && hashData(h, part);
  good = good && ok(BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
  BCryptDestroyHash(h);
  return good;
}

}  // namespace

void wipeMemory(void* p, size_t n) { SecureZeroMemory(p, n); }

bool equalMemory(const void* a, const void* b, size_t n) {
  // Every byte is read whatever the earlier ones were; volatile keeps the
  // compiler from stopping at the first difference.
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

bool fillRandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), maxPiece);
    if (!ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// SHA-256

struct Sha256State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Sha256State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

void Sha256StateDelete::operator()(Sha256State* s) const { delete s; }

Sha256Handle sha256Begin() {
  BCRYPT_ALG_HANDLE alg = algorithms().sha256;
  Sha256Handle s(new Sha256State);
  if (alg == nullptr || !ok(BCryptCreateHash(alg, &s->hash, nullptr, 0, nullptr, 0, 0))) {
    s->hash = nullptr;
    return nullptr;
  }
  return s;
}

bool sha256Update(Sha256State& s, std::span<const uint8_t> data) { return hashData(s.hash, data); }

bool sha256Finish(Sha256State& s, std::span<uint8_t, 32> digest) {
  return ok(BCryptFinishHash(s.hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
}

// ---------------------------------------------------------------------------
// HKDF-SHA-256: extract, then expand, as RFC 5869 gives them.

bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.empty() || out.size() > 255 * digestSize) return false;
  const std::array<uint8_t, digestSize> zeros{};
  std::array<uint8_t, digestSize> prk{};
  if (!hmacSha256(salt.empty() ? std::span<const uint8_t>(zeros) : salt, {ikm}, prk)) {
    return false;
  }
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty; the output is T(1) | T(2) | ...
  std::array<uint8_t, digestSize> block{};
  std::span<const uint8_t> previous;
  bool good = true;
  for (uint8_t counter = 1; good && !out.empty(); ++counter) {
    const uint8_t counterByte[1] = {counter};
    good = hmacSha256(prk, {previous, info, counterByte}, block);
    const size_t n = std::min(out.size(), block.size());
    std::copy_n(block.begin(), n, out.begin());
    out = out.subspan(n);
    previous = block;
  }
  SecureZeroMemory(prk.data(), prk.size());
  SecureZeroMemory(block.data(), block.size());
  return good;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

struct GcmState {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~GcmState() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
};

void GcmStateDelete::operator()(GcmState* s) const { delete s; }

GcmHandle gcmBegin(std::span<const uint8_t, 32> key) {
  BCRYPT_ALG_HANDLE alg = algorithms().aesGcm;
  GcmHandle s(new GcmState);
  // BCrypt keeps its own copy of the key, in a key object it allocates.
  if (alg == nullptr || !ok(BCryptGenerateSymmetricKey(alg, &s->key, nullptr, 0, input(key.data()),
                                                       static_cast<ULONG>(key.size()), 0))) {
    s->key = nullptr;
    return nullptr;
  }
  return s;
}

namespace {

// One message's parameters. `tag` is read on opening, written on sealing.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO messageInfo(std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> aad, uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = input(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : input(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(tagSize);
  return info;
}

}  // namespace

bool gcmSeal(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> plain, uint8_t* out) {
  if (plain.size() > ULONG_MAX - tagSize || aad.size() > ULONG_MAX) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = messageInfo(nonce, aad, out + plain.size());
  const ULONG n = static_cast<ULONG>(plain.size());
  ULONG written = 0;
  return ok(BCryptEncrypt(s.key, input(plain.data()), n, &info, nullptr, 0, out, n, &written, 0)) &&
         written == n;
}

bool gcmOpen(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() > ULONG_MAX || aad.size() > ULONG_MAX) return false;
  const size_t n = sealed.size() - tagSize;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = messageInfo(nonce, aad, input(sealed.data() + n));
  const ULONG len = static_cast<ULONG>(n);
  ULONG written = 0;
  return ok(BCryptDecrypt(s.key, input(sealed.data()), len, &info, nullptr, 0, input(out), len,
                          &written, 0)) &&
         written == len;
}

}  // namespace vq::platform
