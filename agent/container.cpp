// The "VQS1" container: writer, reader and size bound (declared in crypto.h).
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "crypto.h"
#include "encoding.h"
#include "json.h"

namespace vq {

const Error errBadKey = Error::make("this file wasn't encrypted with your recovery key");
const Error errTruncated = Error::make("a backup is damaged or incomplete, so it was skipped");
const Error errNotContainer = Error::make("this isn't an encrypted Velquin backup");

namespace {

constexpr size_t lengthSize = 4;
constexpr size_t smallBuffer = 64 * 1024;

// Reads until `buf` is full or the source ends; the count read, or the
// source's error.
Result<size_t> readFull(Reader& src, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = src.read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// True when exactly `buf.size()` bytes were read.
bool readExactly(Reader& src, std::span<uint8_t> buf) {
  Result<size_t> n = readFull(src, buf);
  return n && *n == buf.size();
}

std::array<uint8_t, lengthSize> bigEndian32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The text member `key` of `obj`, or absent when it has another type.
// A missing member or null leaves the field empty.
bool readText(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt64(const Json& obj, const char* key, int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// The metadata record of a verified metadata frame; absent when it is not
// a JSON object with fields of the right types.
std::optional<FileMeta> parseFileMeta(std::span<const uint8_t> json) {
  Result<Json> doc =
      parseJSON(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  FileMeta meta;
  if (!readText(*doc, "name", meta.Name) || !readText(*doc, "path", meta.Path) ||
      !readInt64(*doc, "mtime", meta.MTime) || !readInt64(*doc, "size", meta.Size)) {
    return std::nullopt;
  }
  return meta;
}

// A byte buffer that grows on demand without zeroing what it adds.
class ByteBuffer {
 public:
  uint8_t* data() { return p_.get(); }
  size_t capacity() const { return capacity_; }
  // Room for `n` bytes; the contents are not kept.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    p_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    capacity_ = n;
  }
  // Room for `n` bytes, keeping the first `keep`.
  void grow(size_t n, size_t keep) {
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
    std::copy_n(p_.get(), keep, bigger.get());
    p_ = std::move(bigger);
    capacity_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t capacity_ = 0;
};

// Reads one frame's length and sealed bytes into `frame`; the frame's size,
// or absent when the length cannot be read, is above the limit, or the
// bytes run short. The limit is checked before any memory is taken.
std::optional<size_t> readFrame(Reader& src, ByteBuffer& frame) {
  uint8_t len[lengthSize];
  if (!readExactly(src, len)) return std::nullopt;
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) |
                     uint32_t{len[3]};
  if (n > maxFrameLength) return std::nullopt;
  frame.reserve(n);
  if (!readExactly(src, {frame.data(), n})) return std::nullopt;
  return n;
}

// Opens a sealed frame where it stands; false when it does not
// authenticate, with the bytes left as they were.
bool openFrame(Aead& aead, uint64_t counter, uint8_t kind, std::span<uint8_t> sealed) {
  const auto nonce = frameNonce(counter);
  return aead.openInPlace(nonce, {&kind, 1}, sealed);
}

// Writes a sealed frame: its length, then its bytes.
Error writeSealed(Writer& w, std::span<const uint8_t> sealed) {
  const auto len = bigEndian32(static_cast<uint32_t>(sealed.size()));
  if (Error err = w.write(len)) return err;
  return w.write(sealed);
}

}  // namespace

std::string fileMetaJSON(const FileMeta& meta) {
  Json obj = Json::object();
  obj["name"] = meta.Name;
  obj["path"] = meta.Path;
  obj["mtime"] = meta.MTime;
  obj["size"] = meta.Size;
  return writeJSON(obj);
}

Result<Aead> fileAEAD(std::span<const uint8_t> master, std::span<const uint8_t> salt) {
  Result<SecretBytes> key = hkdfSha256(master, salt, bytesOf(fileKeyLabel), gcmKeySize);
  if (!key) return key.error();
  return Aead::make(key->span());
}

std::array<uint8_t, gcmNonceSize> frameNonce(uint64_t counter) {
  std::array<uint8_t, gcmNonceSize> nonce{};
  for (size_t i = 0; i < 8; ++i) {
    nonce[gcmNonceSize - 1 - i] = static_cast<uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

Error writeFrame(Writer& w, Aead& aead, uint64_t counter, uint8_t kind,
                 std::span<const uint8_t> plain, std::vector<uint8_t>& sealed) {
  if (plain.size() + gcmTagSize > maxFrameLength) {
    return Error::make("frame too large for the container");
  }
  const size_t n = plain.size() + gcmTagSize;
  if (sealed.size() < n) sealed.resize(n);
  const auto nonce = frameNonce(counter);
  if (Error err = aead.seal(nonce, {&kind, 1}, plain, {sealed.data(), n})) return err;
  return writeSealed(w, {sealed.data(), n});
}

Error writeFrame(Writer& w, Aead& aead, uint64_t counter, uint8_t kind,
                 std::span<const uint8_t> plain) {
  std::vector<uint8_t> sealed;
  return writeFrame(w, aead, counter, kind, plain, sealed);
}

Error encryptStream(Writer& dst, Reader& src, const FileMeta& meta,
                    std::span<const uint8_t> master) {
  uint8_t header[headerSize];
  std::copy(containerMagic.begin(), containerMagic.end(), header);
  if (Error err = fillRandom({header + containerMagic.size(), saltSize})) return err;
  Result<Aead> aead = fileAEAD(master, {header + containerMagic.size(), saltSize});
  if (!aead) return aead.error();
  if (Error err = dst.write(header)) return err;

  if (Error err = writeFrame(dst, *aead, 0, frameMeta, bytesOf(fileMetaJSON(meta)))) return err;

  // One buffer serves the whole loop. It is read up to one byte past the
  // chunk, which tells whether the source goes on, so a file of a whole
  // number of chunks ends with a full final frame and no empty one. The
  // chunk is then sealed where it stands, the tag going after it (the
  // look-ahead byte is saved first). The buffer is not zeroed; it starts
  // small and, once the source gives more, grows to full size in one step:
  // a ladder of sizes would make the allocator hand memory back to the
  // system after each container and fault it in again for the next.
  ByteBuffer buf;
  buf.reserve(smallBuffer);
  size_t filled = 0;
  for (uint64_t counter = 1;; ++counter) {
    while (filled < chunkSize + 1) {
      if (filled == buf.capacity()) buf.grow(chunkSize + gcmTagSize, filled);
      const size_t room = std::min(buf.capacity(), chunkSize + 1) - filled;
      Result<size_t> n = src.read({buf.data() + filled, room});
      if (!n) return n.error();
      if (*n == 0) break;
      filled += *n;
    }
    const bool last = filled <= chunkSize;
    const size_t plainLen = std::min(filled, chunkSize);
    if (plainLen + gcmTagSize > buf.capacity()) buf.grow(chunkSize + gcmTagSize, plainLen);
    const uint8_t next = last ? 0 : buf.data()[chunkSize];
    const uint8_t kind = last ? frameFinal : frameData;
    const auto nonce = frameNonce(counter);
    const std::span<uint8_t> sealed(buf.data(), plainLen + gcmTagSize);
    if (Error err = aead->seal(nonce, {&kind, 1}, sealed.first(plainLen), sealed)) return err;
    if (Error err = writeSealed(dst, sealed)) return err;
    if (last) return {};
    buf.data()[0] = next;
    filled = 1;
  }
}

DecryptResult decryptStream(Reader& src, std::span<const uint8_t> master, const OpenSink& open) {
  DecryptResult res;
  uint8_t header[headerSize];
  if (!readExactly(src, header) ||
      !std::equal(containerMagic.begin(), containerMagic.end(), header)) {
    res.err = errNotContainer;
    return res;
  }
  Result<Aead> aead = fileAEAD(master, {header + containerMagic.size(), saltSize});
  if (!aead) {
    res.err = aead.error();
    return res;
  }

  // One buffer holds the current frame; each is opened where it stands.
  ByteBuffer frame;
  std::optional<size_t> n = readFrame(src, frame);
  if (!n) {
    res.err = errTruncated;
    return res;
  }
  if (!openFrame(*aead, 0, frameMeta, {frame.data(), *n})) {
    res.err = errBadKey;
    return res;
  }
  std::optional<FileMeta> meta = parseFileMeta({frame.data(), *n - gcmTagSize});
  if (!meta) {
    res.err = errTruncated;
    return res;
  }
  res.meta = std::move(*meta);

  Result<Writer*> sink = open(res.meta);
  if (!sink) {
    res.err = sink.error();
    return res;
  }

  for (uint64_t counter = 1;; ++counter) {
    n = readFrame(src, frame);
    if (!n) {
      res.err = errTruncated;
      return res;
    }
    const std::span<uint8_t> sealed(frame.data(), *n);
    // Only the last frame pays for the second try.
    bool final = false;
    if (!openFrame(*aead, counter, frameData, sealed)) {
      if (!openFrame(*aead, counter, frameFinal, sealed)) {
        res.err = errTruncated;
        return res;
      }
      final = true;
    }
    const size_t plainLen = *n - gcmTagSize;
    if (*sink != nullptr && plainLen > 0) {
      if (Error err = (*sink)->write({frame.data(), plainLen})) {
        res.err = err;
        return res;
      }
    }
    if (final) return res;
  }
}

int64_t encryptedSize(int64_t n) { return n + 20 * (n / static_cast<int64_t>(chunkSize)) + 8252; }

}  // namespace vq
