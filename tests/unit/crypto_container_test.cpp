// The "VQS1" container: layout, round trips at the chunk boundaries, and the
// reader's verdict on every kind of damage.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto.h"
#include "encoding.h"
#include "upload.h"

namespace vq {
namespace {

// Each pair of hex digits becomes one byte: the first digit is shifted into the high half and the
// second fills the low half, so "a1" gives 10 << 4 | 1 = 0xa1. Or-ing with 0x20 lowers upper-case
// letters first. The input must be hex digits only, since nothing here rejects other characters,
// and an odd last digit is dropped.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  }
  return out;
}

// A source over a byte string that hands out at most `step` bytes a call
// and remembers how far it was read.
class BytesReader : public Reader {
 public:
  // The span is borrowed, so the bytes must outlive the reader. The default step sets no limit of
  // its own, while a small one forces callers to cope with short reads.
  explicit BytesReader(std::span<const uint8_t> data, size_t step = SIZE_MAX)
      : data_(data), step_(step) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // The smallest of the room in buf, the bytes left and the step wins. Once everything has been
    // handed out the middle term is 0, so the call returns 0, which is how the end of the source
    // shows.
    const size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

// Gives okBytes bytes of 'x' and after that returns the stored error on every call instead of an
// end of input. A test can thus place a read failure at an exact offset.
class FailingReader : public Reader {
 public:
  FailingReader(size_t okBytes, Error err) : left_(okBytes), err_(std::move(err)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (left_ == 0) return err_;
    const size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, uint8_t{'x'});
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  Error err_;
};

// Collects what is written in bytes and the size of each accepted write in writes, so tests can
// check how output was split as well as what it holds. A refused write leaves both unchanged.
class BytesWriter : public Writer {
 public:
  Error write(std::span<const uint8_t> d) override {
    // The count has three states: negative means no failure is planned, positive is the number of
    // writes still accepted, and 0 refuses this write and later ones. With failAfter(1, err) the
    // first write takes the count from 1 to 0 and the second returns err.
    if (failAfter_ == 0) return failure_;
    if (failAfter_ > 0) --failAfter_;
    bytes.insert(bytes.end(), d.begin(), d.end());
    writes.push_back(d.size());
    return {};
  }
  void failAfter(int writesOk, Error err) {
    failAfter_ = writesOk;
    failure_ = std::move(err);
  }
  std::vector<uint8_t> bytes;
  std::vector<size_t> writes;

 private:
  int failAfter_ = -1;
  Error failure_;
};

// The 32 key bytes count up from the seed, so testKey(0) is 00 01 … 1f, the key the fixed
// containers below were made with. Different seeds give different keys.
SecretBytes testKey(uint8_t seed) {
  SecretBytes key(32);
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// A xorshift generator with a fixed non-zero start, so a given length yields the same bytes on
// every run and a shorter pattern is a prefix of a longer one. The bytes vary from chunk to chunk,
// so content put together in the wrong order would not compare equal.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// What one decryption came to. Content holds whatever reached the sink, also when err is set;
// opened tells whether the callback that supplies the sink ran; consumed is the source position
// afterwards.
struct Opened {
  FileMeta meta;
  Error err;
  std::vector<uint8_t> content;
  size_t consumed = 0;
  bool opened = false;
};

// A template because it needs pos() of the concrete source to fill consumed. The callback lends
// out a sink that lives on this stack frame, which is enough because the content is copied out
// after decryptStream has returned.
template <typename Source>
Opened unsealFrom(Source& src, const SecretBytes& key) {
  BytesWriter sink;
  Opened out;
  DecryptResult r = decryptStream(src, key, [&](const FileMeta&) -> Result<Writer*> {
    out.opened = true;
    return &sink;
  });
  out.meta = r.meta;
  out.err = r.err;
  out.content = sink.bytes;
  out.consumed = src.pos();
  return out;
}

// Opens a container from a plain source and from a buffered one (whose
// bytes are opened where they are); both must come to the same result.
Opened unseal(std::span<const uint8_t> container, const SecretBytes& key) {
  BytesReader plain(container);
  SpanReader view(container);
  Opened a = unsealFrom(plain, key), b = unsealFrom(view, key);
  EXPECT_EQ(a.meta, b.meta);
  EXPECT_EQ(a.err.message(), b.err.message());
  EXPECT_TRUE(a.content == b.content);
  EXPECT_EQ(a.opened, b.opened);
  // A buffered source is only looked at until a frame is taken, so after a
  // failure less of it counts as read.
  if (a.err) {
    EXPECT_LE(b.consumed, a.consumed);
  } else {
    EXPECT_EQ(b.consumed, a.consumed);
  }
  // The plain source's result is the one returned, so tests that check consumed see an exact count
  // of bytes read, even after a failure.
  return a;
}

// Seals from a source handing out `readStep` bytes a call; the same content
// sealed from a buffered source must open to the same result.
std::vector<uint8_t> seal(std::span<const uint8_t> content, const FileMeta& meta,
                          const SecretBytes& key, size_t readStep = SIZE_MAX) {
  BytesReader src(content, readStep);
  BytesWriter dst;
  const Error err = encryptStream(dst, src, meta, key);
  EXPECT_FALSE(err) << err.message();

  SpanReader view(content);
  BytesWriter viewDst;
  EXPECT_FALSE(encryptStream(viewDst, view, meta, key));
  // Only the sizes can be compared here, as two seals of the same content differ in their salt and
  // therefore in all sealed bytes. Equality of the content is checked by opening the second
  // container again.
  EXPECT_EQ(viewDst.bytes.size(), dst.bytes.size());
  const Opened fromView = unseal(viewDst.bytes, key);
  EXPECT_FALSE(fromView.err) << fromView.err.message();
  EXPECT_TRUE(fromView.content == std::vector<uint8_t>(content.begin(), content.end()));
  return dst.bytes;
}

// Where each frame stands in a container.
struct FrameAt {
  size_t offset;  // of the length field
  uint32_t length;
};

// Walks the container by its length fields alone, without a key. Each frame is a 4-byte big-endian
// length followed by that many sealed bytes, tag included, so the next frame starts 4 + n further
// on. A length that runs past the end is still listed, and then ends the walk.
std::vector<FrameAt> frames(std::span<const uint8_t> c) {
  std::vector<FrameAt> out;
  for (size_t off = headerSize; off + 4 <= c.size();) {
    // Widening each byte to uint32_t before shifting matters: a plain uint8_t is promoted to int,
    // and a top byte of 0x80 or more shifted by 24 would not fit in it.
    const uint32_t n = uint32_t{c[off]} << 24 | uint32_t{c[off + 1]} << 16 |
                       uint32_t{c[off + 2]} << 8 | c[off + 3];
    out.push_back({off, n});
    off += 4 + n;
  }
  return out;
}

// The kind a frame was sealed with, found by trying each under the file key.
int frameKind(std::span<const uint8_t> c, const SecretBytes& key, size_t index) {
  Result<Aead> aead = fileAEAD(key, c.subspan(4, saltSize));
  const FrameAt f = frames(c).at(index);
  std::vector<uint8_t> plain(f.length - gcmTagSize);
  for (const uint8_t kind : {frameMeta, frameData, frameFinal}) {
    const uint8_t aad[1] = {kind};
    if (aead->open(frameNonce(index), aad, c.subspan(f.offset + 4, f.length), plain)) return kind;
  }
  return -1;
}

// Size stays 0 although many tests seal other lengths with this metadata. They expect success all
// the same, so the declared size is not held against the content.
const FileMeta kMeta{"report.pdf", "Documents/report.pdf", 1700000000, 0};

// ---------------------------------------------------------------------------

TEST(Container, RoundTripsAtTheChunkBoundaries) {
  const SecretBytes key = testKey(1);
  // Kinds lists the expected frames in order. Content that ends exactly on a chunk boundary
  // finishes with a full final frame and not with an empty extra one: 2 * chunkSize gives one data
  // frame and one final frame, and a single byte more than chunkSize is what first brings in a
  // data frame.
  struct Case {
    size_t size;
    size_t readStep;  // how much the source hands out per call
    std::vector<int> kinds;
  } cases[] = {
      {0, SIZE_MAX, {frameMeta, frameFinal}},
      {1, SIZE_MAX, {frameMeta, frameFinal}},
      {64 * 1024 - 8, SIZE_MAX, {frameMeta, frameFinal}},
      {64 * 1024, 4096, {frameMeta, frameFinal}},
      {chunkSize - 1, SIZE_MAX, {frameMeta, frameFinal}},
      {chunkSize, SIZE_MAX, {frameMeta, frameFinal}},
      {chunkSize, 1000, {frameMeta, frameFinal}},
      {chunkSize + 1, SIZE_MAX, {frameMeta, frameData, frameFinal}},
      {chunkSize + 1, chunkSize, {frameMeta, frameData, frameFinal}},
      {2 * chunkSize, 65536, {frameMeta, frameData, frameFinal}},
      {2 * chunkSize + 5, 77777, {frameMeta, frameData, frameData, frameFinal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " step " + std::to_string(c.readStep));
    const auto content = pattern(c.size);
    FileMeta meta = kMeta;
    meta.Size = static_cast<int64_t>(c.size);
    const auto container = seal(content, meta, key, c.readStep);

    const auto fs = frames(container);
    // Has to be an ASSERT, because the loop below indexes kinds by frame number.
    ASSERT_EQ(fs.size(), c.kinds.size());
    size_t end = 0;
    for (size_t i = 0; i < fs.size(); ++i) {
      EXPECT_EQ(frameKind(container, key, i), c.kinds[i]) << "frame " << i;
      if (i > 0) {
        // Frame 0 is the metadata, so frame i carries chunk i - 1. For 2 * chunkSize + 5 bytes,
        // frame 3 holds min(chunkSize, 5) = 5 bytes and its length field reads 21 with the tag.
        // For an empty file, frame 1 holds 0 bytes and reads 16.
        const size_t plainLen = std::min(chunkSize, c.size - (i - 1) * chunkSize);
        EXPECT_EQ(fs[i].length, plainLen + gcmTagSize) << "frame " << i;
      }
      end = fs[i].offset + 4 + fs[i].length;
    }
    // The last frame must end where the container does, so nothing trails it.
    EXPECT_EQ(end, container.size());
    EXPECT_LE(static_cast<int64_t>(container.size()), encryptedSize(static_cast<int64_t>(c.size)));
    // Uploads declare this length before the container is written.
    EXPECT_EQ(static_cast<int64_t>(container.size()),
              containerLength(meta, static_cast<int64_t>(c.size)));

    const Opened o = unseal(container, key);
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.meta, meta);
    EXPECT_TRUE(o.content == content);
  }
}

TEST(Container, EmptyFileLayout) {
  const SecretBytes key = testKey(2);
  const auto container = seal({}, kMeta, key);
  const size_t metaLen = fileMetaJSON(kMeta).size();
  // The sum is the header (4 bytes of magic and 16 of salt), then the metadata frame (length,
  // JSON, tag), then a final frame with no content, which still costs its length field and tag.
  // The final frame is needed even here, as it marks the file as complete.
  EXPECT_EQ(container.size(), 20 + (4 + metaLen + 16) + (4 + 16));
  EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "VQS1");
  const Opened o = unseal(container, key);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.opened);
  EXPECT_TRUE(o.content.empty());
}

TEST(Container, MetadataIsCompactJSONInFieldOrderWithHtmlEscapes) {
  const FileMeta meta{"a<b>&c.txt", "Top/a<b>&c.txt", -5, 1234567890123};
  EXPECT_EQ(fileMetaJSON(meta),
            R"({"name":"a\u003cb\u003e\u0026c.txt","path":"Top/a\u003cb\u003e\u0026c.txt",)"
            R"("mtime":-5,"size":1234567890123})");
  const SecretBytes key = testKey(3);
  const auto container = seal(bytesOf("x"), meta, key);
  // The sealed metadata frame holds exactly those bytes.
  Result<Aead> aead = fileAEAD(key, std::span(container).subspan(4, saltSize));
  const FrameAt f = frames(container).at(0);
  std::vector<uint8_t> plain(f.length - gcmTagSize);
  const uint8_t aad[1] = {frameMeta};
  ASSERT_TRUE(
      aead->open(frameNonce(0), aad, std::span(container).subspan(f.offset + 4, f.length), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), fileMetaJSON(meta));
  EXPECT_EQ(unseal(container, key).meta, meta);
}

// A container made by an independent implementation of the format, for the
// key 00 01 … 1f and the salt a0 a1 … af: pins the file-key label, the
// nonce layout and the kind bytes, which every computer must share.
TEST(Container, OpensAContainerWrittenElsewhere) {
  const auto container = unhex(
      "56515331a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000057c18805175592c59470acc9e7f5527f9f6a74a027a848"
      "b1e65d2f16d2c03e8645af527e7b162077636d2e7475367220cd71c6c3f057d88fbf51652aaf48c238d51a5382"
      "981ecc0a182631088e9e317ed2258e3115e9587400000021b2fd237f381d03076c1aec45322225dab0bd26b727"
      "018250aaa7c98c2d731f1393");
  const Opened o = unseal(container, testKey(0));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.meta, (FileMeta{"note.txt", "Docs/note.txt", 1700000000, 17}));
  EXPECT_EQ(std::string(o.content.begin(), o.content.end()), "hello, container\n");
}

// The same independent implementation, with the attributes member in each
// of its two forms.
TEST(Container, OpensContainersWithAttributesWrittenElsewhere) {
  // The first case carries the flags with no mode, the second a mode alone. 04755 is octal, so it
  // stands in the JSON as decimal 2541.
  struct Case {
    std::string hex;
    FileMeta meta;
    std::string content;
  } cases[] = {
      {"56515331a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000093c18805175592c59470a6c3e0fb086497303fe26cfa"
       "05e7fe1e615cb4957fb105a24e257a5d276463207278712c726f84719186ae0a8d9db550622aaf54d07b8c5006"
       "8c805c920d5ec22c1db11bafe78f0788a37ada2752a64ec3012c40178e98d6ad0cf4e0de8b4844ead4fba52fcc"
       "0abad25e9a7de8afcb66fa5b1ab492e52c9141c019cafd89657050fcc2de60d4024237160000001481e01219f0"
       "54e988e22c86284d2788cf01e6efdc",
       {"desktop.ini", "Docs/desktop.ini", 1700000000, 4, {std::nullopt, true, true, true}},
       "[x]\n"},
      {"56515331a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000068c18805175592c59470b0d3fdbe0f63c53274fc64ac"
       "41e7b45d515bf5dc72871faf1379761a782d7a3b6b3b7d60217c9f63ccc2f757d88fbf4d7769f61e856986531a"
       "82c35b8f0548c22c52bf54a1f79e57c1b37595345dbe6ebb4d14af585ae8c8a65040362a36c500000013b6eb45"
       "02c5e7cec69b7eaa5dc42a02498eaef9",
       {"run.sh", "Docs/run.sh", 1700000000, 3, {04755}},
       "ls\n"},
  };
  for (const auto& c : cases) {
    const Opened o = unseal(unhex(c.hex), testKey(0));
    ASSERT_FALSE(o.err) << c.meta.Name << ": " << o.err.message();
    EXPECT_EQ(o.meta, c.meta);
    EXPECT_EQ(std::string(o.content.begin(), o.content.end()), c.content);
  }
}

// Attributes go after the four fields, only when there are any, and come
// back as they went.
TEST(Container, AttributesAreWrittenOnlyWhenThereAreAny) {
  // Modes are given in octal and written in decimal: 0640 is 6 * 64 + 4 * 8 = 416. A mode of 0 is
  // still written because it differs from no mode at all, whereas a flag that is false is left
  // out, so both spellings of "not set" read back alike.
  struct Case {
    platform::FileAttributes attrs;
    std::string tail;
  } cases[] = {
      {{}, "}"},
      {{0640}, R"(,"attrs":{"mode":416}})"},
      {{04755}, R"(,"attrs":{"mode":2541}})"},
      {{0}, R"(,"attrs":{"mode":0}})"},
      {{std::nullopt, true}, R"(,"attrs":{"read_only":true}})"},
      {{std::nullopt, false, true, true}, R"(,"attrs":{"hidden":true,"system":true}})"},
  };
  const SecretBytes key = testKey(13);
  for (const auto& c : cases) {
    FileMeta meta = kMeta;
    meta.Attrs = c.attrs;
    EXPECT_EQ(fileMetaJSON(meta),
              R"({"name":"report.pdf","path":"Documents/report.pdf","mtime":1700000000,"size":0)" +
                  c.tail);
    const auto container = seal(bytesOf("x"), meta, key);
    // The predicted length has to count the attributes too, as they lengthen the metadata frame.
    EXPECT_EQ(container.size(), static_cast<size_t>(containerLength(meta, 1))) << c.tail;
    EXPECT_EQ(unseal(container, key).meta, meta) << c.tail;
  }
}

TEST(Container, SameFileTwiceGivesDifferentContainersBothReadable) {
  const SecretBytes key = testKey(4);
  const auto content = pattern(5000);
  const auto a = seal(content, kMeta, key);
  const auto b = seal(content, kMeta, key);
  EXPECT_NE(a, b);
  // Bytes 4 to 19 are the salt. The comparison skips the first four because the magic is the same
  // in every container.
  EXPECT_FALSE(std::equal(a.begin() + 4, a.begin() + 20, b.begin() + 4)) << "same salt";
  EXPECT_TRUE(unseal(a, key).content == content);
  EXPECT_TRUE(unseal(b, key).content == content);
}

TEST(Container, WriterHandsOutAtMostOneSealedFramePerWrite) {
  const SecretBytes key = testKey(5);
  const auto content = pattern(2 * chunkSize + 10);
  BytesReader src(content);
  BytesWriter dst;
  ASSERT_FALSE(encryptStream(dst, src, kMeta, key));
  const size_t metaSealed = fileMetaJSON(kMeta).size() + 16;
  // The header goes out in one write and each frame in two, its length and then its sealed bytes.
  // The content of 2 * chunkSize + 10 bytes makes two full data frames and a final one of 10
  // bytes, each 16 longer for the tag.
  const std::vector<size_t> expected = {
      20, 4, metaSealed, 4, chunkSize + 16, 4, chunkSize + 16, 4, 10 + 16};
  EXPECT_EQ(dst.writes, expected);
}

// Cut after every byte of the header and the metadata frame, and around and
// inside every length field and data frame.
TEST(Container, CutAnywhereIsReported) {
  const SecretBytes key = testKey(6);
  const auto container = seal(pattern(chunkSize + 300), kMeta, key);
  const auto fs = frames(container);
  ASSERT_EQ(fs.size(), 3u);
  const size_t metaEnd = fs[1].offset;

  std::vector<size_t> cuts;
  // The bound is inclusive: a cut at metaEnd leaves a whole metadata frame and nothing after it,
  // the shortest input for which the sink is asked for and the end is still missing.
  for (size_t i = 0; i <= metaEnd; ++i) cuts.push_back(i);
  for (size_t k = 1; k < fs.size(); ++k) {
    const size_t at = fs[k].offset, end = at + 4 + fs[k].length;
    for (size_t c :
         {at + 1, at + 2, at + 3, at + 4, at + 5, at + 4 + fs[k].length / 2, end - 16, end - 1}) {
      cuts.push_back(c);
    }
    // A cut exactly between two frames leaves only whole frames, so the absent final frame is the
    // sole sign of damage. The end of the last frame is left out because that is the complete
    // container.
    if (end < container.size()) cuts.push_back(end);
  }
  for (const size_t cut : cuts) {
    const Opened o = unseal(std::span(container).first(cut), key);
    // With fewer than 20 bytes there is no full header, so the input is not recognised as a
    // container at all. From 20 bytes on it is one that stops too early, even when no frame
    // follows.
    const Error& want = cut < headerSize ? errNotContainer : errTruncated;
    EXPECT_TRUE(o.err.is(want)) << "cut at " << cut << " gave: " << o.err.message();
    // The callback runs as soon as the metadata frame has been authenticated, so damage further on
    // is reported only after the sink was opened.
    EXPECT_EQ(o.opened, cut >= metaEnd) << "cut at " << cut;
  }
  EXPECT_EQ(errNotContainer.message(), "this isn't an encrypted Velquin backup");
  EXPECT_EQ(errTruncated.message(), "a backup is damaged or incomplete, so it was skipped");
}

TEST(Container, TamperingIsReportedAsBadKeyOrDamage) {
  const SecretBytes key = testKey(7);
  const auto content = pattern(3 * chunkSize + 99);
  const auto good = seal(content, kMeta, key);
  const auto fs = frames(good);
  ASSERT_EQ(fs.size(), 5u);  // meta, data, data, data, final
  auto frameBytes = [&](size_t i) {
    return std::vector<uint8_t>(
        good.begin() + static_cast<ptrdiff_t>(fs[i].offset),
        good.begin() + static_cast<ptrdiff_t>(fs[i].offset + 4 + fs[i].length));
  };
  // Joins whole frames, length fields included, in the order given. A frame's nonce comes from its
  // position when sealed, so in {0, 2, 1, 3, 4} frame 2 is tried with nonce 1 and fails. With {0,
  // 1, 2, 3} every frame opens, and only the missing final one gives the cut away.
  auto assemble = [&](std::vector<size_t> order) {
    std::vector<uint8_t> out(good.begin(), good.begin() + headerSize);
    for (size_t i : order) {
      const auto f = frameBytes(i);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  };
  // Flips one bit of a copy. On the last byte of a full data frame's length it turns 0x100010 into
  // 0x100000, so the reader takes 16 bytes too few and the tag check fails.
  auto flipped = [&](size_t at) {
    auto c = good;
    c[at] ^= 0x10;
    return c;
  };

  // Which error is wanted depends on whether the metadata frame opens. A changed salt gives
  // another file key, so it looks the same as a wrong recovery key, as does damage inside the
  // metadata frame. Once that frame has opened the key is proven, and later failures count as
  // damage.
  struct Case {
    const char* what;
    std::vector<uint8_t> container;
    const Error* want;
  } cases[] = {
      {"data frames 1 and 2 swapped", assemble({0, 2, 1, 3, 4}), &errTruncated},
      {"middle frame dropped", assemble({0, 1, 3, 4}), &errTruncated},
      {"final frame dropped", assemble({0, 1, 2, 3}), &errTruncated},
      {"final frame moved forward", assemble({0, 4, 1, 2, 3}), &errTruncated},
      {"data frame repeated", assemble({0, 1, 1, 2, 3, 4}), &errTruncated},
      {"metadata frame repeated", assemble({0, 0, 1, 2, 3, 4}), &errTruncated},
      {"bit flipped in a data frame", flipped(fs[2].offset + 4 + 1000), &errTruncated},
      {"bit flipped in a tag", flipped(fs[3].offset + 4 + fs[3].length - 1), &errTruncated},
      {"bit flipped in a length", flipped(fs[2].offset + 3), &errTruncated},
      {"bit flipped in the salt", flipped(10), &errBadKey},
      {"bit flipped in the metadata frame", flipped(fs[0].offset + 4 + 5), &errBadKey},
      {"bit flipped in the metadata tag", flipped(fs[1].offset - 1), &errBadKey},
      {"magic altered", flipped(3), &errNotContainer},
  };
  for (const auto& c : cases) {
    const Opened o = unseal(c.container, key);
    EXPECT_TRUE(o.err.is(*c.want)) << c.what << " gave: " << o.err.message();
    // With a bad key nothing may come out: the sink is not asked for and the metadata stays at its
    // defaults.
    if (c.want == &errBadKey) {
      EXPECT_FALSE(o.opened) << c.what;
      EXPECT_EQ(o.meta, FileMeta{}) << c.what;
    }
  }

  const Opened wrong = unseal(good, testKey(8));
  EXPECT_TRUE(wrong.err.is(errBadKey));
  EXPECT_EQ(wrong.err.message(), "this file wasn't encrypted with your recovery key");
  EXPECT_EQ(wrong.meta, FileMeta{});
  EXPECT_TRUE(wrong.content.empty());
}

// Builds a container by hand from chosen frames.
struct Crafted {
  BytesWriter out;
  Aead aead;
  // Position of the next frame, which goes into its nonce. Only frame() advances it, so bytes
  // added by raw() do not count as a frame.
  uint64_t counter = 0;
  // The checks here are EXPECT because gtest's ASSERT macros return without a value, which a
  // function returning Crafted can't do; frame() is void and may use them. The fixed salt makes
  // crafted containers repeatable.
  static Crafted start(const SecretBytes& key) {
    const std::vector<uint8_t> salt(saltSize, 0x5a);
    Crafted c{BytesWriter(), fileAEAD(key, salt).value()};
    EXPECT_FALSE(c.out.write(bytesOf(containerMagic)));
    EXPECT_FALSE(c.out.write(salt));
    return c;
  }
  void frame(uint8_t kind, std::span<const uint8_t> plain) {
    ASSERT_FALSE(writeFrame(out, aead, counter++, kind, plain));
  }
  void raw(std::span<const uint8_t> b) { EXPECT_FALSE(out.write(b)); }
};

TEST(Container, FrameLengthLimitIsCheckedBeforeReading) {
  const SecretBytes key = testKey(9);
  const uint8_t tooLong[4] = {0x00, 0x10, 0x00, 0x41};  // 1,048,641

  // Metadata length above the limit.
  Crafted a = Crafted::start(key);
  a.raw(tooLong);
  // Plenty of bytes follow, so a reader that accepted the length would not simply run out of
  // input. The consumed count below is what shows that it stopped right after the length field;
  // the error alone could also come from a failed tag.
  a.raw(pattern(2 * chunkSize));
  Opened o = unseal(a.out.bytes, key);
  EXPECT_TRUE(o.err.is(errTruncated)) << o.err.message();
  EXPECT_EQ(o.consumed, headerSize + 4) << "read past the refused length";

  // Data frame length above the limit; also the largest 32-bit length.
  for (const std::array<uint8_t, 4> len : {std::array<uint8_t, 4>{0x00, 0x10, 0x00, 0x41},
                                           std::array<uint8_t, 4>{0xff, 0xff, 0xff, 0xff}}) {
    Crafted b = Crafted::start(key);
    b.frame(frameMeta, bytesOf(fileMetaJSON(kMeta)));
    const size_t before = b.out.bytes.size();
    b.raw(len);
    b.raw(pattern(2 * chunkSize));
    o = unseal(b.out.bytes, key);
    EXPECT_TRUE(o.err.is(errTruncated)) << o.err.message();
    EXPECT_EQ(o.consumed, before + 4);
  }

  // A frame of exactly the limit is read and opens.
  Crafted c = Crafted::start(key);
  c.frame(frameMeta, bytesOf(fileMetaJSON(kMeta)));
  // The limit applies to the sealed length, so the largest plaintext is gcmTagSize bytes shorter.
  const auto big = pattern(maxFrameLength - gcmTagSize);
  c.frame(frameFinal, big);
  o = unseal(c.out.bytes, key);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.content == big);

  // The writer refuses to make a frame the reader would refuse.
  BytesWriter sink;
  Aead aead = Aead::make(key.span()).value();
  EXPECT_TRUE(writeFrame(sink, aead, 1, frameFinal, pattern(maxFrameLength - gcmTagSize + 1)));
  // The refusal has to come before the length field is written, otherwise the output would be left
  // with the start of a frame.
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(Container, StopsAfterTheFinalFrame) {
  const SecretBytes key = testKey(10);
  const auto content = pattern(chunkSize + 1);
  auto container = seal(content, kMeta, key);
  const size_t end = container.size();
  for (const std::string& extra : {std::string("garbage"), std::string(5000, '\0')}) {
    auto longer = container;
    longer.insert(longer.end(), extra.begin(), extra.end());
    const Opened o = unseal(longer, key);
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_TRUE(o.content == content);
    // The source would hand over the extra bytes if asked for more than the frame needs, so an
    // exact count shows that the reader asks for no byte past the final frame.
    EXPECT_EQ(o.consumed, end) << "read beyond the final frame";
  }
}

// The size hint only decides which kind a frame is tried as first: any
// hint, right or wrong, opens exactly what no hint opens and refuses what
// no hint refuses, reading no further.
TEST(Container, LengthHintChangesNothingButTheOrderOfTries) {
  const SecretBytes key = testKey(12);
  // Uses only the plain source, whose position counts the bytes really read.
  const auto open = [&](std::span<const uint8_t> container, std::optional<int64_t> hint) {
    BytesReader src(container);
    BytesWriter sink;
    Opened out;
    const DecryptResult r = decryptStream(
        src, key.span(), [&](const FileMeta&) -> Result<Writer*> { return &sink; }, hint);
    out.err = r.err;
    out.content = sink.bytes;
    out.consumed = src.pos();
    return out;
  };
  for (const size_t size : {size_t{0}, size_t{100}, chunkSize, 2 * chunkSize, 2 * chunkSize + 7}) {
    SCOPED_TRACE(size);
    const auto content = pattern(size);
    const auto container = seal(content, kMeta, key);
    const auto n = static_cast<int64_t>(container.size());
    // Frame 2 starts where the first data frame ends. Containers with only two frames have no such
    // place; there 2 % 2 = 0 picks the start of the metadata frame, offset 20, as one more wrong
    // hint.
    const auto firstDataEnd =
        static_cast<int64_t>(frames(container).at(2 % frames(container).size()).offset);
    for (const std::optional<int64_t> hint :
         {std::optional<int64_t>(), std::optional<int64_t>(n), std::optional<int64_t>(n - 1),
          std::optional<int64_t>(n + 1), std::optional<int64_t>(0),
          std::optional<int64_t>(firstDataEnd)}) {
      const Opened o = open(container, hint);
      ASSERT_FALSE(o.err) << o.err.message() << " hint " << hint.value_or(-1);
      EXPECT_TRUE(o.content == content);
      EXPECT_EQ(o.consumed, container.size());
    }
  }
  // Cut after a full data frame: the hint naming the cut does not make that
  // frame the final one.
  const auto container = seal(pattern(2 * chunkSize + 7), kMeta, key);
  // Leaves the metadata and two full data frames. The hint then claims that the second data frame
  // ends the container, but it was sealed as a data frame, so authentication decides and the
  // missing end is reported.
  const std::vector<uint8_t> cut(container.begin(),
                                 container.begin() + frames(container).back().offset);
  EXPECT_TRUE(open(cut, static_cast<int64_t>(cut.size())).err.is(errTruncated));
}

TEST(Container, RefusingOpenStopsBeforeAnyContent) {
  const SecretBytes key = testKey(11);
  const auto container = seal(pattern(3000), kMeta, key);
  const Error refusal = Error::make("can't create the file");
  BytesReader src(container);
  FileMeta seen;
  DecryptResult r = decryptStream(src, key, [&](const FileMeta& m) -> Result<Writer*> {
    seen = m;
    return refusal;
  });
  EXPECT_TRUE(r.err.is(refusal));
  // The metadata is still returned with the refusal, so a caller can say which file was refused.
  EXPECT_EQ(r.meta, kMeta);
  EXPECT_EQ(seen, kMeta);
  EXPECT_EQ(src.pos(), frames(container).at(1).offset) << "read content after the refusal";
}

TEST(Container, InvalidMetadataIsDamage) {
  const SecretBytes key = testKey(12);
  // The frames are sealed correctly, so only the JSON is at fault and the verdict is damage, not a
  // bad key. Absent and unknown members are accepted, wrong types and numbers out of range are
  // not: 9223372036854775808 is one more than an int64_t holds, and a mode may reach 4095 (octal
  // 07777) but not 4096. In the raw string, \xff is a backslash escape that JSON lacks.
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {"not json", false},
      {"", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {R"({"name":5})", false},
      {R"({"mtime":"1700000000"})", false},
      {R"({"size":1.5})", false},
      {R"({"size":9223372036854775808})", false},
      {R"({"mtime":1E26002273,"size":17})", false},
      {R"({"mtime":-1e400})", false},
      {R"({"name":"a\xff"})", false},
      {R"({"name":"a","path":"b","mtime":1,"size":2)", false},
      {R"({"name":"only"})", true},
      {R"({"name":"a","path":"b","mtime":-1,"size":9223372036854775807,"extra":[]})", true},
      {R"({"name":"a","attrs":[]})", false},
      {R"({"name":"a","attrs":{"mode":"0644"}})", false},
      {R"({"name":"a","attrs":{"mode":-1}})", false},
      {R"({"name":"a","attrs":{"mode":4096}})", false},
      {R"({"name":"a","attrs":{"hidden":1}})", false},
      {R"({"name":"a","attrs":null})", true},
      {R"({"name":"a","attrs":{"mode":4095,"archive":true}})", true},
  };
  for (const auto& c : cases) {
    Crafted b = Crafted::start(key);
    b.frame(frameMeta, bytesOf(c.json));
    b.frame(frameFinal, bytesOf("content"));
    const Opened o = unseal(b.out.bytes, key);
    if (c.ok) {
      EXPECT_FALSE(o.err) << c.json << ": " << o.err.message();
      EXPECT_EQ(std::string(o.content.begin(), o.content.end()), "content");
    } else {
      EXPECT_TRUE(o.err.is(errTruncated)) << c.json << ": " << o.err.message();
      // Metadata is parsed before the sink is asked for, so no output is opened for a file whose
      // name and attributes could not be read.
      EXPECT_FALSE(o.opened) << c.json;
    }
  }
}

TEST(Container, StreamFailuresAreReturnedUnchanged) {
  const SecretBytes key = testKey(13);
  const Error diskGone = Error::make("read /data/file: input/output error");
  const Error pipeClosed = Error::make("the upload was cancelled");

  // The source fails in the middle of the second chunk.
  {
    FailingReader src(chunkSize + 10, diskGone);
    BytesWriter dst;
    EXPECT_TRUE(encryptStream(dst, src, kMeta, key).is(diskGone));
  }
  // The sink fails at each of the writer's writes.
  for (int okWrites = 0; okWrites < 5; ++okWrites) {
    const auto content = pattern(100);
    BytesReader src(content);
    BytesWriter dst;
    dst.failAfter(okWrites, pipeClosed);
    EXPECT_TRUE(encryptStream(dst, src, kMeta, key).is(pipeClosed)) << okWrites;
  }
  // The content sink fails on the reading side.
  {
    const auto container = seal(pattern(chunkSize + 7), kMeta, key);
    BytesReader src(container);
    BytesWriter sink;
    // The first data frame's content arrives as one write and is accepted, the second write fails.
    // That leaves exactly chunkSize bytes in the sink.
    sink.failAfter(1, pipeClosed);
    DecryptResult r =
        decryptStream(src, key, [&](const FileMeta&) -> Result<Writer*> { return &sink; });
    EXPECT_TRUE(r.err.is(pipeClosed));
    EXPECT_EQ(r.meta, kMeta);
    EXPECT_EQ(sink.bytes.size(), chunkSize);
  }
  // A null sink verifies without keeping the content.
  {
    const auto container = seal(pattern(10), kMeta, key);
    BytesReader src(container);
    EXPECT_FALSE(
        decryptStream(src, key, [](const FileMeta&) -> Result<Writer*> { return nullptr; }).err);
  }
}

TEST(Container, EncryptedSizeBound) {
  const int64_t mib = static_cast<int64_t>(chunkSize);
  // 8252 is the header of 20, a metadata frame of 4 + 8192 + 16 and an empty final frame of 4 +
  // 16. Each full chunk adds 20 for another frame, so 3 * mib + 5 adds 60. At exactly mib the
  // bound is 20 too high, because a single full chunk travels in the final frame.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 8252},
      {1, 8253},
      {mib - 1, mib - 1 + 8252},
      {mib, mib + 20 + 8252},
      {3 * mib + 5, 3 * mib + 5 + 60 + 8252},
      {int64_t{1} << 40, (int64_t{1} << 40) + 20 * (int64_t{1} << 20) + 8252},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(encryptedSize(n), want) << n;

  // The bound is tight for 8,192 bytes of metadata and an empty file, and
  // holds at the chunk boundaries.
  FileMeta longMeta{"", "", 0, 0};
  // The name is filled up with a letter that needs no escaping, so each character adds one byte
  // and the JSON comes to exactly 8192. Size stays 0 for all lengths below, as more digits there
  // would push the metadata past that.
  longMeta.Name = std::string(8192 - fileMetaJSON(longMeta).size(), 'n');
  ASSERT_EQ(fileMetaJSON(longMeta).size(), 8192u);
  const SecretBytes key = testKey(14);
  EXPECT_EQ(static_cast<int64_t>(seal({}, longMeta, key).size()), encryptedSize(0));
  for (const size_t n : {chunkSize - 1, chunkSize, chunkSize + 1, 2 * chunkSize}) {
    const auto size = static_cast<int64_t>(seal(pattern(n), longMeta, key).size());
    EXPECT_LE(size, encryptedSize(static_cast<int64_t>(n))) << n;
    EXPECT_EQ(size, containerLength(longMeta, static_cast<int64_t>(n))) << n;
  }
}

TEST(Container, NonceLayout) {
  EXPECT_EQ(hexEncode(frameNonce(0)), "000000000000000000000000");
  EXPECT_EQ(hexEncode(frameNonce(1)), "000000000000000000000001");
  // A nonce is 12 bytes: four zero bytes and then the frame counter as a big-endian 64-bit number.
  // Eight different byte values are used because 0 and 1 alone would not show a mistake in the
  // order of the upper bytes.
  EXPECT_EQ(hexEncode(frameNonce(0x0102030405060708)), "000000000102030405060708");
}

}  // namespace
}  // namespace vq
