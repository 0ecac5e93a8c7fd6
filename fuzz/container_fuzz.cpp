// Fuzzes the container reader. The first byte picks how the rest is used:
//   0  the rest is a container, read as it stands;
//   1  the rest describes frames that are sealed under the fuzz key before
//      reading, so the checks past authentication (metadata parsing,
//      counters, kinds, the final frame) are reached too;
//   2  the rest is file content: encrypting then decrypting must give it back.
// The second byte sets how many bytes each read of the source returns.
#include <cstdint>
#include <string>

#include "crypto.h"
#include "fuzz_input.h"

namespace {

using vqfuzz::check;

const vq::SecretBytes& fuzzKey() {
  static const vq::SecretBytes key = [] {
    vq::SecretBytes k(32);
    for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(i);
    return k;
  }();
  return key;
}

struct Outcome {
  vq::DecryptResult r;
  bool opened = false;
  std::vector<uint8_t> content;
  size_t consumed = 0;
};

template <typename Source>
Outcome readFrom(Source& src, std::span<const uint8_t> container) {
  vqfuzz::BytesWriter sink;
  Outcome o;
  o.r = vq::decryptStream(src, fuzzKey(), [&](const vq::FileMeta&) -> vq::Result<vq::Writer*> {
    o.opened = true;
    return &sink;
  });
  o.content = std::move(sink.bytes);
  o.consumed = src.pos();
  check(o.consumed <= container.size(), "read past the end");
  const vq::Error& e = o.r.err;
  check(!e || e.is(vq::errNotContainer) || e.is(vq::errTruncated) || e.is(vq::errBadKey),
        "an error the reader does not name");
  check(e || o.opened, "success without the open call");
  if (e.is(vq::errNotContainer) || e.is(vq::errBadKey)) {
    check(!o.opened && o.content.empty(), "content before the metadata verified");
    check(o.r.meta == vq::FileMeta{}, "metadata kept without verification");
  }
  return o;
}

// Reads the container from a plain source and from a buffered one, which
// must agree.
Outcome readContainer(std::span<const uint8_t> container, size_t step) {
  vqfuzz::BytesReader plain(container, step);
  vq::SpanReader view(container);
  Outcome o = readFrom(plain, container);
  const Outcome v = readFrom(view, container);
  check(o.r.err.message() == v.r.err.message() && o.r.meta == v.r.meta && o.content == v.content &&
            o.opened == v.opened,
        "buffered source read differently");
  check(o.r.err ? v.consumed <= o.consumed : v.consumed == o.consumed,
        "buffered source consumed differently");
  return o;
}

void sealedFrames(vqfuzz::Input& in, size_t step) {
  vqfuzz::BytesWriter out;
  const auto salt = in.take(vq::saltSize);
  std::vector<uint8_t> header(vq::containerMagic.begin(), vq::containerMagic.end());
  header.insert(header.end(), salt.begin(), salt.end());
  header.resize(vq::headerSize);
  check(!out.write(header), "write to memory");
  vq::Result<vq::Aead> aead = vq::fileAEAD(fuzzKey(), std::span(header).subspan(4));
  check(aead.ok(), "file key");

  // What a correct reader returns on success when every frame is in place.
  bool wellFormed = true;
  bool finalSeen = false;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> sealed;
  for (uint64_t index = 0; !in.empty(); ++index) {
    const uint8_t ctrl = in.byte();
    const size_t len = in.byte() | (size_t{in.byte()} << 8);
    const auto body = in.take(len % 4096);
    if (ctrl & 0x80) {
      check(!out.write(body), "write to memory");
      wellFormed = false;
      continue;
    }
    const uint8_t kind = ctrl & 3;
    const uint64_t counter = index + ((ctrl >> 2) & 3) - 1;
    check(!vq::writeFrame(out, *aead, counter, kind, body, sealed), "writeFrame");
    if (counter != index || (index == 0) != (kind == vq::frameMeta)) wellFormed = false;
    if (index > 0 && wellFormed && !finalSeen) {
      expected.insert(expected.end(), body.begin(), body.end());
      finalSeen = kind == vq::frameFinal;
    }
  }
  const Outcome o = readContainer(out.bytes, step);
  if (!o.r.err && wellFormed) check(o.content == expected, "content differs from the frames");
}

void roundTrip(vqfuzz::Input& in, size_t step) {
  vq::FileMeta meta;
  const auto name = in.take(in.byte());
  meta.Name.assign(name.begin(), name.end());
  meta.Path = "Folder/" + meta.Name;
  meta.MTime = static_cast<int64_t>(in.byte()) - 100;
  const auto content = in.rest();
  meta.Size = static_cast<int64_t>(content.size());

  vqfuzz::BytesReader src(content, step);
  vqfuzz::BytesWriter out;
  check(!vq::encryptStream(out, src, meta, fuzzKey()), "encryptStream");
  check(static_cast<int64_t>(out.bytes.size()) <= vq::encryptedSize(meta.Size), "size bound");
  vq::SpanReader view(content);
  vqfuzz::BytesWriter viewOut;
  check(!vq::encryptStream(viewOut, view, meta, fuzzKey()), "encryptStream from a buffer");
  check(viewOut.bytes.size() == out.bytes.size(), "buffered source sealed differently");
  check(!readContainer(viewOut.bytes, step).r.err, "own container from a buffer refused");
  const Outcome o = readContainer(out.bytes, step);
  check(!o.r.err, "own container refused");
  check(o.consumed == out.bytes.size(), "did not stop at the final frame");
  check(o.content.size() == content.size() &&
            std::equal(content.begin(), content.end(), o.content.begin()),
        "content changed");
  check(o.r.meta.MTime == meta.MTime && o.r.meta.Size == meta.Size, "metadata changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Input in(data, size);
  const uint8_t mode = in.byte() % 3;
  const uint8_t stepByte = in.byte();
  const size_t step = stepByte == 0 ? SIZE_MAX : stepByte;
  if (mode == 0) {
    readContainer(in.rest(), step);
  } else if (mode == 1) {
    sealedFrames(in, step);
  } else {
    roundTrip(in, step);
  }
  return 0;
}
