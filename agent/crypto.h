// Encryption: the primitives (random source, SHA-256, HKDF-SHA-256,
// AES-256-GCM, constant-time comparison), the recovery key and key check,
// and the "VQS1" container.
//
// Terms:
// - master key: the account's 32 random bytes; everything else derives from it.
// - recovery key: the master key's text form for people, base-32 with a 4-byte
//   checksum, in dash-separated groups of 5 characters.
// - key check: a one-way value of the master key (HKDF, hex) that the server
//   keeps so an agent can tell whether its key is the account's.
// - container: one encrypted file: magic, salt, then length-prefixed frames
//   sealed with AES-256-GCM under a file key derived from the master key and
//   the salt. Frame 0 holds the `FileMeta` JSON, the rest the content in
//   pieces of `chunkSize`; the last one is sealed with kind `frameFinal`.
//
// This header exposes no OpenSSL types, so another platform's build can put
// its own cryptographic library behind it. It holds no state: every call is
// self-contained and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/attributes.h"
#include "secret_bytes.h"
#include "stream.h"

namespace vq {

// ---------------------------------------------------------------------------
// Primitives

// Fills `out` from the cryptographic random source.
Error fillRandom(std::span<uint8_t> out);
// `n` fresh random bytes.
Result<std::vector<uint8_t>> randomBytes(size_t n);
// `n` fresh random bytes kept as key material (a new master key, a wrapping key).
Result<SecretBytes> randomSecret(size_t n);

inline constexpr size_t sha256Size = 32;
using Sha256Digest = std::array<uint8_t, sha256Size>;

// Incremental SHA-256. `finish` ends the computation; the object is spent then.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const uint8_t> data);

// HKDF with SHA-256 (extract and expand). An empty `salt` means no salt (the
// extract step then uses 32 zero bytes). Fails when `length` is 0 or above
// 255 × 32.
Result<SecretBytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Sealed bytes are the
// ciphertext followed by the tag.
inline constexpr size_t gcmKeySize = 32;
inline constexpr size_t gcmNonceSize = 12;
inline constexpr size_t gcmTagSize = 16;

// An AES-256-GCM cipher bound to one key. Not for concurrent use: give each
// thread its own.
class Aead {
 public:
  // Fails unless `key` is `gcmKeySize` bytes.
  static Result<Aead> make(std::span<const uint8_t> key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Seals `plain` into `out`, which must hold `plain.size() + gcmTagSize`
  // bytes; `out` may start at `plain` (in place).
  Error seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> plain, std::span<uint8_t> out);
  // Opens `sealed` into `out`, which must hold `sealed.size() - gcmTagSize`
  // bytes; `out` may start at `sealed`, but not overlap it otherwise. False when the bytes do not
  // authenticate (also when `sealed` is shorter than a tag or the nonce is
  // not `gcmNonceSize` bytes); `out` then holds nothing usable.
  bool open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-shot forms for small messages (a sealed master key).
Result<std::vector<uint8_t>> aesGcmSeal(std::span<const uint8_t> key,
                                        std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plain);
// Fails with "message authentication failed" when the bytes do not authenticate.
Result<SecretBytes> aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Base-32: RFC 4648 standard alphabet (A–Z, 2–7), no padding characters.

std::string b32Encode(std::span<const uint8_t> bytes);
// Upper-case alphabet only, no padding, no separators; the length must be
// one a padding-free encoding can have (not 1, 3 or 6 modulo 8). Absent on
// any fault. Bits past the last whole byte are ignored.
std::optional<std::vector<uint8_t>> b32Decode(std::string_view text);

// ---------------------------------------------------------------------------
// Recovery key and key check

inline constexpr size_t masterKeySize = 32;
// HKDF info of the key check; every computer of an account uses the same.
inline constexpr std::string_view keyCheckLabel = "velquin-stoweld key-check v1";

// The recovery key text: b32 of key + checksum, groups of 5 joined with "-".
std::string formatRecoveryKey(std::span<const uint8_t> master);
inline std::string formatRecoveryKey(const SecretBytes& master) {
  return formatRecoveryKey(master.span());
}

// The 32 key bytes of what the user typed or pasted (any case, dashes,
// blanks, tabs and line breaks anywhere). Fails with "that doesn't look like
// a recovery key — check for a missing or mistyped character" or "that
// recovery key has a typo — check it against your saved copy".
Result<SecretBytes> parseRecoveryKey(std::string_view text);

// The 32 key bytes in a key file's text: the page's saved file (a title, the
// key and a line of advice, each on its own line) or the key alone, spelled
// any way `parseRecoveryKey` takes. Fails with "this file holds no recovery
// key" or, when a key is there but its checksum fails, "the key's checksum
// does not match: a character is mistyped".
Result<SecretBytes> recoveryKeyInFile(std::string_view text);

// "This recovery key does not belong to this account": its key check is not
// the account's, or none of a folder's first backups opens with it.
extern const Error errKeyNotOfAccount;

// 64 lower-case hex characters: HKDF-SHA-256(master, no salt, keyCheckLabel).
std::string keyCheck(std::span<const uint8_t> master);
inline std::string keyCheck(const SecretBytes& master) { return keyCheck(master.span()); }

// ---------------------------------------------------------------------------
// Container

// The metadata carried encrypted in each container.
struct FileMeta {
  std::string Name;   // the file's own name
  std::string Path;   // relative path with "/" separators
  int64_t MTime = 0;  // modification time, Unix seconds
  int64_t Size = 0;   // size in bytes when the backup started
  // Permission bits or Windows attributes, stored as the member "attrs"
  // when there are any; containers without it are read as having none.
  platform::FileAttributes Attrs = {};

  bool operator==(const FileMeta&) const = default;
};

inline constexpr std::string_view containerMagic = "VQS1";
inline constexpr size_t saltSize = 16;
inline constexpr size_t headerSize = 20;  // magic + salt
inline constexpr size_t chunkSize = 1048576;
inline constexpr uint32_t maxFrameLength = chunkSize + 64;
inline constexpr uint8_t frameMeta = 0;
inline constexpr uint8_t frameData = 1;
inline constexpr uint8_t frameFinal = 2;
// HKDF info of the file key; containers open only with the label they were
// written with.
inline constexpr std::string_view fileKeyLabel = "velquin-stoweld file-key";

// "this file wasn't encrypted with your recovery key": the metadata frame
// does not authenticate.
extern const Error errBadKey;
// "a backup is damaged or incomplete, so it was skipped": a frame is missing,
// cut short, too long, altered, out of order, or the metadata is not valid.
extern const Error errTruncated;
// "this isn't an encrypted Velquin backup": no magic in the first 20 bytes.
extern const Error errNotContainer;

// The compact JSON stored in the metadata frame: "name", "path", "mtime",
// "size", then "attrs" when there are any, an object of "mode" (the
// permission bits as read, setuid, setgid and sticky included) or of
// "read_only", "hidden" and "system" (each only when true).
std::string fileMetaJSON(const FileMeta& meta);

// The file key's cipher: HKDF-SHA-256(master, salt, fileKeyLabel) as AES-256-GCM.
Result<Aead> fileAEAD(std::span<const uint8_t> master, std::span<const uint8_t> salt);
inline Result<Aead> fileAEAD(const SecretBytes& master, std::span<const uint8_t> salt) {
  return fileAEAD(master.span(), salt);
}

// 4 zero bytes, then `counter` as 64-bit big-endian.
std::array<uint8_t, gcmNonceSize> frameNonce(uint64_t counter);

// Seals `plain` (at most `chunkSize` bytes) with the counter's nonce and the
// kind byte and writes the 4-byte length and the sealed bytes as two writes.
// `sealed` is scratch space, grown as needed and reused across frames.
Error writeFrame(Writer& w, Aead& aead, uint64_t counter, uint8_t kind,
                 std::span<const uint8_t> plain, std::vector<uint8_t>& sealed);
Error writeFrame(Writer& w, Aead& aead, uint64_t counter, uint8_t kind,
                 std::span<const uint8_t> plain);

// Writes one complete container of `src` to `dst`, frame by frame: each
// write is at most one sealed frame, so `dst` may be a bounded pipe drained
// by another thread. Holds one buffer of a chunk and its tag. After a
// failure what was written is not a valid container. `src` is not closed.
Error encryptStream(Writer& dst, Reader& src, const FileMeta& meta,
                    std::span<const uint8_t> master);
inline Error encryptStream(Writer& dst, Reader& src, const FileMeta& meta,
                           const SecretBytes& master) {
  return encryptStream(dst, src, meta, master.span());
}

// Called with the verified metadata before any content is decrypted; returns
// the sink for the content (owned by the caller, kept alive until
// `decryptStream` returns; null discards the content, which still gets
// verified) or an error that ends the call.
using OpenSink = std::function<Result<Writer*>(const FileMeta&)>;

struct DecryptResult {
  FileMeta meta;  // as far as it was read; empty unless the metadata verified
  Error err;      // absent on success
};

// Reads one container from `src`, writing the plain content to the sink that
// `open` returns. Stops right after the final frame; bytes after it are not
// read. On failure the sink may already hold the content of earlier frames.
// `lengthHint`, the container's size where the caller knows it, only saves
// work: a full frame that ends there is opened as the final one first.
DecryptResult decryptStream(Reader& src, std::span<const uint8_t> master, const OpenSink& open,
                            std::optional<int64_t> lengthHint = std::nullopt);
inline DecryptResult decryptStream(Reader& src, const SecretBytes& master, const OpenSink& open) {
  return decryptStream(src, master.span(), open);
}

// An upper bound of the container size for a file of `n` bytes whose
// metadata JSON is at most 8,192 bytes: n + 20 × ⌊n ÷ 1 MiB⌋ + 8,252.
int64_t encryptedSize(int64_t n);

// The exact length of the container `encryptStream` writes for `meta` and
// `n` bytes of content: the header, the metadata frame and the data frames
// (an empty file has one, empty and final), each frame with its length field
// and tag. Uploads declare it, so their bodies go out with a Content-Length.
int64_t containerLength(const FileMeta& meta, int64_t n);

}  // namespace vq
