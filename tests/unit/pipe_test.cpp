// The synchronous pipe between a producer task and a consumer task, and the
// multipart form framing written through it.
#include "pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "encoding.h"
#include "http.h"

namespace vq {
namespace {

// Reads until a read gives 0 bytes, the clean end, or fails. What came before a failure is still
// returned and the error goes to `err`; a caller that passes no `err` can't tell a failed end from
// a clean one.
std::string readAll(Reader& r, size_t chunk, Error* err = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (err != nullptr) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(Pipe, CarriesEveryByteInOrderWhateverTheChunkSizes) {
  // 300007 is no multiple of any chunk size below it, so the last piece is short: with 4096 there
  // are 73 full writes and one of 999 bytes.
  std::string data(300007, '\0');
  // i * 31 alone repeats every 256 bytes, so a lost or swapped block could go unseen. Adding i /
  // 4099 shifts the pattern as it goes on: byte 0 is 0, and byte 8192 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4099);
  for (size_t writeChunk : {13u, 4096u, 65536u, 1u << 20}) {
    // The largest read buffer holds more than the whole data, so no read can fill it and each must
    // return with what there is.
    for (size_t readChunk : {7u, 4096u, 1u << 21}) {
      Pipe p;
      // Writing needs its own thread: a write waits for the reader, so writing and reading in turn
      // on one thread would hang.
      std::thread producer([&] {
        for (size_t off = 0; off < data.size(); off += writeChunk) {
          const size_t k = std::min(writeChunk, data.size() - off);
          EXPECT_FALSE(p.writer().write(bytesOf(std::string_view(data).substr(off, k))));
        }
        // Without this close the reader would wait for more and `readAll` would not return.
        p.writer().close();
      });
      Error err;
      const std::string got = readAll(p.reader(), readChunk, &err);
      // Joined only after the reading is done; joining first would wait for a producer that itself
      // waits for a reader.
      producer.join();
      EXPECT_FALSE(err);
      // Compared inside EXPECT_TRUE, so a mismatch prints the two chunk sizes and not 300007 bytes
      // twice.
      EXPECT_TRUE(got == data) << writeChunk << "/" << readChunk;
    }
  }
}

TEST(Pipe, WriteReturnsOnlyOnceTheReaderTookEverything) {
  Pipe p;
  // Atomic because the test looks at it while the producer may be setting it.
  std::atomic<bool> written{false};
  std::thread producer([&] {
    EXPECT_FALSE(p.writer().write(bytesOf("abcdef")));
    written = true;
  });
  // Four bytes of room for a write of six: the first read leaves two behind, the second takes
  // them.
  uint8_t buf[4];
  ASSERT_EQ(*p.reader().read(buf), 4u);
  // Gives a write that returned too early the time to set the flag. A slow machine can't make a
  // correct pipe fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load()) << "two bytes are still in flight";
  ASSERT_EQ(*p.reader().read(buf), 2u);
  // The flag is set some time after the last read, so it is certain only once the producer has
  // ended.
  producer.join();
  EXPECT_TRUE(written.load());
}

TEST(Pipe, WriterErrorReachesTheReaderAfterTheData) {
  Pipe p;
  const Error boom = Error::make("read /f: input/output error");
  std::thread producer([&] {
    // This write returns once "head" was taken, so the error set by the close can't overtake the
    // data.
    EXPECT_FALSE(p.writer().write(bytesOf("head")));
    p.writer().close(boom);
  });
  Error err;
  EXPECT_EQ(readAll(p.reader(), 16, &err), "head");
  producer.join();
  EXPECT_TRUE(err.is(boom));
  // The end stays the same on later reads.
  uint8_t b[1];
  EXPECT_TRUE(p.reader().read(b).error().is(boom));
}

TEST(Pipe, ClosingTheReadingEndFailsPendingAndLaterWrites) {
  struct Case {
    const char* name;
    Error why;
    std::string want;
  };
  const Case cases[] = {
      {"with the reader's error", Error::make("pixeldrain: upload failed (500): x"),
       "pixeldrain: upload failed (500): x"},
      {"without an error", Error(), "io: read/write on closed pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    Error pending;
    // `pending` needs no lock: the producer sets it and the test reads it only after the join.
    std::thread producer([&] { pending = p.writer().write(bytesOf("never read")); });
    // Lets the write start waiting before the reader closes. Should the producer be slower still,
    // its write meets a closed pipe and gives the same message, so the result doesn't hang on
    // timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.reader().close(c.why);
    producer.join();
    EXPECT_EQ(pending.message(), c.want);
    // With the reading end closed a write fails at once, so this one can run on the test's own
    // thread.
    EXPECT_EQ(p.writer().write(bytesOf("more")).message(), c.want);
  }
}

TEST(Pipe, EmptyWritesAndCleanEnd) {
  Pipe p;
  std::thread producer([&] {
    // An empty write must not reach the reader as a read of 0 bytes: `readAll` would take that for
    // the end and miss the "x".
    EXPECT_FALSE(p.writer().write({}));
    EXPECT_FALSE(p.writer().write(bytesOf("x")));
    p.writer().close();
    EXPECT_EQ(p.writer().write(bytesOf("late")).message(), "io: read/write on closed pipe");
  });
  Error err;
  EXPECT_EQ(readAll(p.reader(), 8, &err), "x");
  producer.join();
  EXPECT_FALSE(err);
}

// Keeps all it is given in memory and never fails, so the framing can be compared byte for byte.
class StringWriter : public Writer {
 public:
  std::string data;
  Error write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
};

TEST(Multipart, FramingOfFileAndFields) {
  StringWriter out;
  auto mw = MultipartWriter::make(out);
  ASSERT_TRUE(mw);
  const std::string b = mw->boundary();
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mw->contentType(), "multipart/form-data; boundary=" + b);
  // The calls go in the order of the body: the file's header, its bytes through `out()`, the next
  // field, the close. The line break after DATA belongs to the part that follows, not to the file.
  ASSERT_FALSE(mw->beginFile("file", "a \"q\".vqs", "application/octet-stream"));
  ASSERT_FALSE(mw->out().write(bytesOf("DATA")));
  ASSERT_FALSE(mw->field("title", "Encrypted file"));
  ASSERT_FALSE(mw->close());
  EXPECT_EQ(out.data, "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; "
                          "filename=\"a \\\"q\\\".vqs\"\r\nContent-Type: "
                          "application/octet-stream\r\n\r\nDATA\r\n--" +
                          b +
                          "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n"
                          "Encrypted file\r\n--" +
                          b + "--\r\n");

  StringWriter other;
  // Each writer draws its own boundary, so two bodies don't share one.
  EXPECT_NE(MultipartWriter::make(other)->boundary(), b);
}

// A name can never end its header line or add one: control characters are
// percent-encoded, quotes and backslashes escaped, every other byte kept.
TEST(Multipart, NamesAreOneHeaderValueEach) {
  // The name with a NUL is given its length, 12, since a plain literal would end at the NUL. A "%"
  // is sent as it is, so the encoding can't be undone with certainty.
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"a\r\nX-Evil: 1\r\n\r\nbody", "a%0D%0AX-Evil: 1%0D%0A%0D%0Abody"},
      {"line\nbreak", "line%0Abreak"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul%00tab%09del%7F"},
      {"q\"uo\\te", "q\\\"uo\\\\te"},
      {"100% é 中文", "100% é 中文"},
  };
  for (const auto& [name, sent] : cases) {
    StringWriter out;
    auto mw = MultipartWriter::make(out);
    ASSERT_TRUE(mw);
    ASSERT_FALSE(mw->beginFile(name, name, "application/octet-stream"));
    ASSERT_FALSE(mw->field(name, "v"));
    const std::string b = mw->boundary();
    // Nothing is written as the file's content and `close` isn't called, so the file part is empty
    // and the text ends right after the field's "v".
    EXPECT_EQ(out.data, "--" + b + "\r\nContent-Disposition: form-data; name=\"" + sent +
                            "\"; filename=\"" + sent +
                            "\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"" + sent + "\"\r\n\r\nv")
        << name;
  }
}

}  // namespace
}  // namespace vq
