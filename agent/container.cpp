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

bool readFlag(const Json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The optional "attrs" member; members it does not know are ignored.
bool readAttributes(const Json& obj, platform::FileAttributes& out) {
  const auto it = obj.find("attrs");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  if (const auto mode = it->find("mode"); mode != it->end() && !mode->is_null()) {
    if (!mode->is_number_unsigned() || mode->get<uint64_t>() > 07777) return false;
    out.mode = mode->get<uint32_t>();
  }
  return readFlag(*it, "read_only", out.readOnly) && readFlag(*it, "hidden", out.hidden) &&
         readFlag(*it, "system", out.system);
}

std::string attributesJSON(const platform::FileAttributes& a) {
  std::string out;
  const auto add = [&](std::string member) {
    out += out.empty() ? "{" : ",";
    out += member;
  };
  if (a.mode) add("\"mode\":" + std::to_string(*a.mode));
  if (a.readOnly) add("\"read_only\":true");
  if (a.hidden) add("\"hidden\":true");
  if (a.system) add("\"system\":true");
  return out + "}";
}

// The metadata record of a verified metadata frame; absent when it is not
// a JSON object with fields of the right types.
std::optional<FileMeta> parseFileMeta(std::span<const uint8_t> json) {
  Result<Json> doc =
      parseJSONExact(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  FileMeta meta;
  if (!readText(*doc, "name", meta.Name) || !readText(*doc, "path", meta.Path) ||
      !readInt64(*doc, "mtime", meta.MTime) || !readInt64(*doc, "size", meta.Size) ||
      !readAttributes(*doc, meta.Attrs)) {
    return std::nullopt;
  }
  return meta;
}

// A byte buffer that grows on demand without zeroing what it adds.
class ByteBuffer {
 public:
  uint8_t* data() { return p_.get(); }
  // Room for `n` bytes; the contents are not kept.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    p_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    capacity_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t capacity_ = 0;
};

// The next frame's sealed bytes, seen where the source holds them (its
// length is taken, the bytes are not); absent when the length cannot be
// read, is above the limit, or the bytes run short. The limit is checked
// before the source is asked for the frame.
std::optional<std::span<const uint8_t>> peekFrame(BufferedReader& src) {
  Result<std::span<const uint8_t>> len = src.peek(lengthSize);
  if (!len || len->size() < lengthSize) return std::nullopt;
  const uint8_t* b = len->data();
  const uint32_t n =
      (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  if (n > maxFrameLength) return std::nullopt;
  Result<std::span<const uint8_t>> frame = src.peek(lengthSize + n);
  if (!frame || frame->size() < lengthSize + n) return std::nullopt;
  src.discard(lengthSize);
  return frame->subspan(lengthSize, n);
}

// Opens a sealed frame into `plain`; false when it does not authenticate.
bool openFrame(Aead& aead, uint64_t counter, uint8_t kind, std::span<const uint8_t> sealed,
               ByteBuffer& plain) {
  const auto nonce = frameNonce(counter);
  plain.reserve(sealed.size());
  return aead.open(nonce, {&kind, 1}, sealed, {plain.data(), sealed.size()});
}

// The source itself when it buffers at least `room` bytes, else `own`
// built around it.
BufferedReader& bufferedSource(Reader& src, size_t room, std::optional<ReadBuffer>& own) {
  BufferedReader* buffered = src.asBuffered();
  if (buffered != nullptr && buffered->room() >= room) return *buffered;
  return own.emplace(src, room);
}

// Writes a sealed frame: its length, then its bytes.
Error writeSealed(Writer& w, std::span<const uint8_t> sealed) {
  const auto len = bigEndian32(static_cast<uint32_t>(sealed.size()));
  if (Error err = w.write(len)) return err;
  return w.write(sealed);
}

}  // namespace

std::string fileMetaJSON(const FileMeta& meta) {
  // Written directly so that names that are not valid UTF-8 keep their bytes.
  std::string out = "{\"name\":";
  appendJSONString(out, meta.Name);
  out += ",\"path\":";
  appendJSONString(out, meta.Path);
  out += ",\"mtime\":" + std::to_string(meta.MTime) + ",\"size\":" + std::to_string(meta.Size);
  if (!meta.Attrs.empty()) out += ",\"attrs\":" + attributesJSON(meta.Attrs);
  return out + "}";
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

  // The source is read through a buffer of a chunk and one byte, which
  // tells whether it goes on, so a file of a whole number of chunks ends
  // with a full final frame and no empty one. A source that is such a
  // buffer already is used directly: each chunk is sealed from where the
  // source holds it into the frame buffer, which is not zeroed.
  std::optional<ReadBuffer> own;
  BufferedReader& in = bufferedSource(src, chunkSize + 1, own);
  ByteBuffer sealed;
  for (uint64_t counter = 1;; ++counter) {
    Result<std::span<const uint8_t>> ahead = in.peek(chunkSize + 1);
    if (!ahead) return ahead.error();
    const bool last = ahead->size() <= chunkSize;
    const std::span<const uint8_t> plain = ahead->first(std::min(ahead->size(), chunkSize));
    const uint8_t kind = last ? frameFinal : frameData;
    const auto nonce = frameNonce(counter);
    sealed.reserve(plain.size() + gcmTagSize);
    const std::span<uint8_t> frame(sealed.data(), plain.size() + gcmTagSize);
    if (Error err = aead->seal(nonce, {&kind, 1}, plain, frame)) return err;
    in.discard(plain.size());
    if (Error err = writeSealed(dst, frame)) return err;
    if (last) return {};
  }
}

DecryptResult decryptStream(Reader& src, std::span<const uint8_t> master, const OpenSink& open,
                            std::optional<int64_t> lengthHint) {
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

  // Frames are opened from where the (buffered) source holds them into one
  // plaintext buffer; a frame that fails one kind is still intact for the
  // other.
  std::optional<ReadBuffer> own;
  BufferedReader& in = bufferedSource(src, lengthSize + maxFrameLength, own);
  ByteBuffer plain;
  std::optional<std::span<const uint8_t>> sealed = peekFrame(in);
  if (!sealed) {
    res.err = errTruncated;
    return res;
  }
  if (!openFrame(*aead, 0, frameMeta, *sealed, plain)) {
    res.err = errBadKey;
    return res;
  }
  std::optional<FileMeta> meta = parseFileMeta({plain.data(), sealed->size() - gcmTagSize});
  if (!meta) {
    res.err = errTruncated;
    return res;
  }
  in.discard(sealed->size());
  res.meta = std::move(*meta);
  int64_t read = static_cast<int64_t>(headerSize + lengthSize + sealed->size());

  Result<Writer*> sink = open(res.meta);
  if (!sink) {
    res.err = sink.error();
    return res;
  }

  for (uint64_t counter = 1;; ++counter) {
    sealed = peekFrame(in);
    if (!sealed) {
      res.err = errTruncated;
      return res;
    }
    // The kind is sealed in, so a frame of the wrong kind is a whole pass
    // of the cipher in vain: the likely kind goes first. A data frame is
    // always a full chunk; a full frame is final where the stream ends.
    read += static_cast<int64_t>(lengthSize + sealed->size());
    bool final = sealed->size() < chunkSize + gcmTagSize || read == lengthHint;
    if (!openFrame(*aead, counter, final ? frameFinal : frameData, *sealed, plain)) {
      final = !final;
      if (!openFrame(*aead, counter, final ? frameFinal : frameData, *sealed, plain)) {
        res.err = errTruncated;
        return res;
      }
    }
    const size_t plainLen = sealed->size() - gcmTagSize;
    in.discard(sealed->size());
    if (*sink != nullptr && plainLen > 0) {
      if (Error err = (*sink)->write({plain.data(), plainLen})) {
        res.err = err;
        return res;
      }
    }
    if (final) return res;
  }
}

int64_t encryptedSize(int64_t n) { return n + 20 * (n / static_cast<int64_t>(chunkSize)) + 8252; }

int64_t containerLength(const FileMeta& meta, int64_t n) {
  // Each frame's 4-byte length field and its tag.
  constexpr auto frameOverhead = static_cast<int64_t>(4 + gcmTagSize);
  const auto chunk = static_cast<int64_t>(chunkSize);
  const int64_t dataFrames = n == 0 ? 1 : (n + chunk - 1) / chunk;
  const auto metaLength = static_cast<int64_t>(fileMetaJSON(meta).size());
  return static_cast<int64_t>(headerSize) + frameOverhead + metaLength + n +
         dataFrames * frameOverhead;
}

}  // namespace vq
