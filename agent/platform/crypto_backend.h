// The cryptographic primitives under crypto.h, one sibling per system's
// library: OpenSSL on Linux (platform/linux/crypto_openssl.cpp), CNG's
// BCrypt on Windows (platform/windows/crypto_bcrypt.cpp). What they build
// (the container, the recovery key, the key check) is shared and lives in
// crypto.cpp and container.cpp.
//
// The calls fail only when the library cannot allocate or was handed a
// wrong size; each state object serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vq::platform {

// Overwrites `n` bytes with zeros in a way the compiler may not drop.
void wipeMemory(void* p, size_t n);
// Whether `n` bytes are equal, in time independent of where they differ.
bool equalMemory(const void* a, const void* b, size_t n);

// Fills `out` from the system's cryptographic random source.
bool fillRandomBytes(std::span<uint8_t> out);

struct Sha256State;
struct Sha256StateDelete {
  void operator()(Sha256State* s) const;
};
using Sha256Handle = std::unique_ptr<Sha256State, Sha256StateDelete>;

// Incremental SHA-256; `sha256Finish` writes the 32-byte digest and spends
// the state.
Sha256Handle sha256Begin();
bool sha256Update(Sha256State& s, std::span<const uint8_t> data);
bool sha256Finish(Sha256State& s, std::span<uint8_t, 32> digest);

// HKDF with SHA-256 into `out` (1 to 255 × 32 bytes); an empty salt stands
// for 32 zero bytes.
bool hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out);

struct GcmState;
struct GcmStateDelete {
  void operator()(GcmState* s) const;
};
using GcmHandle = std::unique_ptr<GcmState, GcmStateDelete>;

// AES-256-GCM bound to a 32-byte key, one whole message per call: a 12-byte
// nonce, the 16-byte tag right after the ciphertext.
GcmHandle gcmBegin(std::span<const uint8_t, 32> key);
// Seals `plain` into `out` (`plain.size() + 16` bytes); `out` may start at
// `plain`.
bool gcmSeal(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> plain, uint8_t* out);
// Opens `sealed` (ciphertext and tag) into `out` (`sealed.size() - 16`
// bytes); `out` may start at `sealed`. False when it does not authenticate.
bool gcmOpen(GcmState& s, std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> sealed, uint8_t* out);

}  // namespace vq::platform
