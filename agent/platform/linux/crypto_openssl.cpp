// The cryptographic primitives on OpenSSL 3.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "../crypto_backend.h"

namespace vq::platform {
namespace {

// OpenSSL takes int lengths; feed larger buffers in pieces below INT_MAX.
constexpr size_t maxPiece = size_t{1} << 30;

constexpr size_t tagSize = 16;

}  // namespace

// A plain memset just before memory is released may be optimized away as a dead store;
// OPENSSL_cleanse is not.
void wipeMemory(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool equalMemory(const void* a, const void* b, size_t n) {
  return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

bool fillRandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), maxPiece);
    // The cast to int cannot overflow because n is at most 2^30. On failure earlier pieces may
    // already be filled, so the caller must discard the whole buffer.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// SHA-256

struct Sha256State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is allowed, so a state whose setup failed halfway can still be deleted.
  ~Sha256State() { EVP_MD_CTX_free(ctx); }
};

void Sha256StateDelete::operator()(Sha256State* s) const { delete s; }

Sha256Handle sha256Begin() {
  Sha256Handle s(new Sha256State);
  // Fetched once: naming the algorithm in every init looks it up anew.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  s->ctx = EVP_MD_CTX_new();
  // On failure the handle s goes out of scope and releases whatever was allocated; callers see
  // only a null handle.
  if (md == nullptr || s->ctx == nullptr || EVP_DigestInit_ex(s->ctx, md, nullptr) != 1) {
    return nullptr;
  }
  return s;
}

bool sha256Update(Sha256State& s, std::span<const uint8_t> data) {
  // Empty input counts as success without touching the context. The length is a size_t here, so no
  // splitting into pieces is needed.
  return data.empty() || EVP_DigestUpdate(s.ctx, data.data(), data.size()) == 1;
}

bool sha256Finish(Sha256State& s, std::span<uint8_t, 32> digest) {
  unsigned int len = 0;
  return EVP_DigestFinal_ex(s.ctx, digest.data(), &len) == 1 && len == digest.size();
}

// ---------------------------------------------------------------------------
// HKDF-SHA-256

bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out) {
  // Fetched once: the algorithm object is immutable and shared by threads.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;

  // The parameters only point at the inputs; OpenSSL copies them. A zero-size
  // key still needs a valid pointer.
  static const uint8_t none = 0;
  auto octets = [](const char* name, std::span<const uint8_t> s) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<uint8_t*>(s.empty() ? &none : s.data()), s.size());
  };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. With salt and info both empty, the marker
  // lands at index 2; with both present, at index 4.
  OSSL_PARAM params[5];
  size_t n = 0;
  // A length of 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  return ok == 1;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

struct GcmState {
  const EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  // Kept for the life of the state because begin loads it again for each message; the destructor
  // wipes it.
  uint8_t key[32] = {};
  ~GcmState() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
  }

  // Starts one message: key, nonce and direction.
  bool begin(std::span<const uint8_t, 12> nonce, bool encrypt) {
    // A full initialization drops what an earlier message left behind, even one that failed
    // midway, so one state can serve many messages in turn. When sealing, a nonce must never
    // repeat under the same key, or GCM loses its protection.
    return EVP_CipherInit_ex2(ctx, cipher, key, nonce.data(), encrypt ? 1 : 0, nullptr) == 1;
  }

  bool addAAD(std::span<const uint8_t> aad) {
    while (!aad.empty()) {
      const size_t n = std::min(aad.size(), maxPiece);
      int len = 0;
      // A null output pointer marks the input as additional data, which is authenticated but not
      // encrypted. It has to go in before any message bytes.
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
      // GCM yields as many bytes as it takes, so out and in advance together and may be the same
      // buffer. An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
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

void GcmStateDelete::operator()(GcmState* s) const { delete s; }

GcmHandle gcmBegin(std::span<const uint8_t, 32> key) {
  // Fetched once: the algorithm object is immutable and shared by threads.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  GcmHandle s(new GcmState);
  s->cipher = cipher;
  s->ctx = EVP_CIPHER_CTX_new();
  if (s->cipher == nullptr || s->ctx == nullptr) return nullptr;
  // Copied only after the checks, so a failed setup never holds key bytes.
  std::copy(key.begin(), key.end(), s->key);
  return s;
}

bool gcmSeal(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> plain, uint8_t* out) {
  int len = 0;
  // The order is fixed: start, additional data, plaintext, final step, then the tag, which exists
  // only after the final step. That step writes no bytes in GCM, so it can share its pointer with
  // the tag: 100 bytes of plaintext put the tag at offsets 100 to 115.
  return s.begin(nonce, true) && s.addAAD(aad) && s.update(plain, out) &&
         EVP_EncryptFinal_ex(s.ctx, out + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                             out + plain.size()) == 1;
}

bool gcmOpen(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> sealed, uint8_t* out) {
  // Requires sealed to hold at least the tag; 116 bytes give n = 100.
  const size_t n = sealed.size() - tagSize;
  // OpenSSL takes the expected tag through a writable pointer.
  uint8_t tag[tagSize];
  std::copy_n(sealed.data() + n, tagSize, tag);
  int len = 0;
  // Plaintext reaches out before the tag is compared in the final step, so on false the caller
  // must discard what was written. The expected tag has to be set before that step.
  return s.begin(nonce, false) && s.addAAD(aad) && s.update(sealed.first(n), out) &&
         EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(s.ctx, out + n, &len) == 1;
}

}  // namespace vq::platform
