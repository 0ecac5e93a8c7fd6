// The buffered reader over another source, the reader that holds a source
// to an exact length, and the writer that gathers small writes.
#include "stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vq {
namespace {

// Hands out at most `step` bytes a call, then fails after `failAt` bytes
// when asked for more; counts what it gave.
class CountingSource : public Reader {
 public:
  // Without failAt the source never fails and just ends with its data.
  CountingSource(std::span<const uint8_t> data, size_t step, size_t failAt = SIZE_MAX)
      : data_(data), step_(step), failAt_(failAt) {}
  // A read that would cross failAt_ is cut to stop exactly there, and only the next call fails, so
  // every byte before the failure is delivered. When failAt_ equals the data's size, the caller
  // gets the error where it would otherwise see the 0 that means the end.
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (given_ >= failAt_) return Error::make("disk on fire");
    const size_t n = std::min({buf.size(), data_.size() - given_, step_, failAt_ - given_});
    std::copy_n(data_.data() + given_, n, buf.data());
    given_ += n;
    return n;
  }
  size_t given() const { return given_; }

 private:
  std::span<const uint8_t> data_;
  size_t step_, failAt_;
  size_t given_ = 0;
};

// The i * 31 part alone repeats every 256 bytes; adding i / 251 breaks that up. Byte 0 is 0 but
// byte 256 is 1, so data shifted by a whole 256-byte block does not compare equal.
std::vector<uint8_t> numbered(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return out;
}

// Whatever the source's read sizes and the mix of peeks and discards, a
// peek shows exactly the next bytes, and the source is never read further
// than the largest peek asked for.
TEST(ReadBuffer, ShowsTheNextBytesAndReadsNoFurtherThanAsked) {
  const auto data = numbered(300'000);
  constexpr size_t room = 100'001;
  // Peeks and discards are used in pairs, seven to a cycle. The sizes go up to exactly the
  // buffer's room and straddle 64 KiB, and 70000 is more than its peek of 65537 asks for.
  const size_t peeks[] = {1, 4, 1000, 65536, 65537, room, 3};
  const size_t discards[] = {0, 1, 4, 999, 70000, 100'000, 2};
  for (const size_t step : {size_t{1} << 20, size_t{65536}, size_t{4097}, size_t{7}}) {
    SCOPED_TRACE("source step " + std::to_string(step));
    CountingSource src(data, step);
    ReadBuffer buf(src, room);
    size_t pos = 0, furthest = 0;
    for (size_t round = 0; pos < data.size(); ++round) {
      const size_t n = peeks[round % std::size(peeks)];
      auto shown = buf.peek(n);
      ASSERT_TRUE(shown);
      // Near the end fewer than n bytes are left, and a short view is then correct rather than an
      // error.
      const size_t want = std::min(n, data.size() - pos);
      ASSERT_GE(shown->size(), want);
      ASSERT_TRUE(std::equal(shown->begin(), shown->end(), data.begin() + static_cast<long>(pos)));
      // The highest position a peek has needed so far. Discards do not lower it, since dropped
      // bytes were still read from the source.
      furthest = std::max(furthest, pos + want);
      ASSERT_EQ(src.given(), std::max(furthest, pos + shown->size()));
      // Capped at what is shown, so the test never discards bytes it has not seen.
      const size_t take = std::min(discards[round % std::size(discards)], shown->size());
      buf.discard(take);
      pos += take;
      // Since data is left, take is 0 only in the rounds that peek 1 and discard 0. If such a peek
      // shows all that remains, the whole view is dropped at once, which covers emptying the
      // buffer completely.
      if (take == 0 && shown->size() == data.size() - pos) {
        buf.discard(shown->size());
        pos = data.size();
      }
    }
    // At the end of the source a peek succeeds with an empty view; callers tell the end from a
    // failure by that.
    auto end = buf.peek(10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->empty());
  }
}

TEST(ReadBuffer, ReadCopiesOutAndErrorsComeThrough) {
  const auto data = numbered(5000);
  // The data is longer than the failure point, so this source never reports an end and the loop
  // below can finish only through the error.
  CountingSource src(data, 300, 4000);
  ReadBuffer buf(src, 1024);
  std::vector<uint8_t> got, piece(700);
  Error err;
  for (;;) {
    auto n = buf.read(piece);
    if (!n) {
      err = n.error();
      break;
    }
    // A read of 0 bytes would mean the end, which cannot come here; without this check it would
    // loop forever.
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(err.message(), "disk on fire");
  ASSERT_EQ(got.size(), 4000u) << "every byte before the failure arrives";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// A source that must give exactly its declared length: one that ends sooner
// or goes on fails, and the bytes that would complete the length are never
// handed over then (a body of that length is never completed). One that
// may grow ends at the length instead of failing when it goes on, and tells.
TEST(ExactLengthReader, GivesTheLengthOrFailsBeforeCompletingIt) {
  struct Case {
    size_t actual, declared, step;
    bool mayGrow, fails, grew;
  } cases[] = {
      {0, 0, 1, false, false, false},        {1000, 1000, 1, false, false, false},
      {1000, 1000, 7, false, false, false},  {1000, 1000, 4096, false, false, false},
      {999, 1000, 4096, false, true, false}, {999, 1000, 100, false, true, false},
      {0, 1, 4096, false, true, false},      {1001, 1000, 4096, false, true, false},
      {1001, 1000, 100, false, true, false}, {2000, 1000, 1, false, true, false},
      {1, 0, 4096, false, true, false},      {1000, 1000, 7, true, false, false},
      {1001, 1000, 4096, true, false, true}, {2000, 1000, 1, true, false, true},
      {1, 0, 4096, true, false, true},       {999, 1000, 100, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.actual) + " bytes read as " + std::to_string(c.declared) + ", " +
                 std::to_string(c.step) + " a call" + (c.mayGrow ? ", may grow" : ""));
    const auto data = numbered(c.actual);
    CountingSource src(data, c.step);
    ExactLengthReader exact(src, static_cast<int64_t>(c.declared), c.mayGrow);
    std::vector<uint8_t> got, piece(333);
    Error err;
    for (;;) {
      auto n = exact.read(piece);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(*n));
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(exact.grew(), c.grew);
    if (!c.fails) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got.size(), c.declared);
      continue;
    }
    EXPECT_TRUE(err.is(errSizeChanged)) << err.message();
    EXPECT_LT(got.size(), std::max<size_t>(c.declared, 1));
  }
}

TEST(ExactLengthReader, SourceFailureComesThroughUnchanged) {
  const auto data = numbered(5000);
  // The failure comes on the first read, midway, and after all 5000 bytes. The last one shows that
  // the reader asks the source once more before it reports the end, and that a failure there is
  // not taken for a good end.
  for (const size_t failAt : {size_t{0}, size_t{2000}, size_t{5000}}) {
    SCOPED_TRACE(failAt);
    CountingSource src(data, 4096, failAt);
    ExactLengthReader exact(src, 5000);
    std::vector<uint8_t> piece(1024);
    Error err;
    while (!err) {
      auto n = exact.read(piece);
      if (!n) err = n.error();
      // A wrongly reported end leaves err empty, so the comparison below fails instead of the loop
      // running on.
      if (n && *n == 0) break;
    }
    EXPECT_EQ(err.message(), "disk on fire");
  }
}

// Records the size of every piece it is handed; fails once asked to.
class PieceSink : public Writer {
 public:
  // The failure is checked before anything is recorded, so a refused piece leaves no trace in
  // pieces or bytes.
  Error write(std::span<const uint8_t> data) override {
    if (fail) return Error::make("pipe closed");
    pieces.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  bool fail = false;
  std::vector<size_t> pieces;
  std::vector<uint8_t> bytes;
};

TEST(WriteBuffer, GathersSmallWritesAndPassesLargeOnesThroughInOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> writes;
    std::vector<size_t> beforeFlush, afterFlush;
  };
  constexpr size_t room = 16;
  // With room for 16, 4 + 5 + 7 fills the buffer exactly and is still held. For 10 and 10 the
  // second would make 20, so the first is sent and the second waits. A write of 100 cannot fit at
  // all and goes straight on, but only after the held 4. The afterFlush list includes the pieces
  // sent before the flush.
  const Case cases[] = {
      {"small writes wait for the flush", {4, 5, 7}, {}, {16}},
      {"a write that does not fit sends what is held first", {10, 10}, {10}, {10, 10}},
      {"a large write follows what is held", {4, 100}, {4, 100}, {4, 100}},
      {"a large write with nothing held goes as it is", {100, 3}, {100}, {100, 3}},
      {"nothing written, nothing sent", {}, {}, {}},
  };
  const auto data = numbered(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PieceSink sink;
    WriteBuffer out(sink, room);
    size_t at = 0;
    for (size_t n : c.writes) {
      // Each write takes the next stretch of the same data, so the sink's bytes match its start
      // only if nothing was lost, repeated or reordered.
      ASSERT_FALSE(out.write({data.data() + at, n}));
      at += n;
    }
    EXPECT_EQ(sink.pieces, c.beforeFlush);
    ASSERT_FALSE(out.flush());
    EXPECT_EQ(sink.pieces, c.afterFlush);
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), data.begin(), data.begin() + at));
    EXPECT_EQ(sink.bytes.size(), at);
  }
}

TEST(WriteBuffer, DestinationFailureComesThrough) {
  const auto data = numbered(100);
  PieceSink sink;
  WriteBuffer out(sink, 16);
  ASSERT_FALSE(out.write({data.data(), 8}));
  sink.fail = true;
  // 50 bytes do not fit beside the 8 held, so this write has to reach the sink and gets its error.
  EXPECT_EQ(out.write({data.data(), 50}).message(), "pipe closed");
  // A small write after the failure is only held and reports success although the sink still
  // fails. The error shows up again at the flush, so a caller must check flush() as well as
  // write().
  ASSERT_FALSE(out.write({data.data(), 8}));
  EXPECT_EQ(out.flush().message(), "pipe closed");
}

}  // namespace
}  // namespace vq
