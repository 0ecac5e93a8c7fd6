#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vq {

namespace {

constexpr size_t firstCapacity = 64 * 1024;

}  // namespace

// Asks for at most room() bytes, so a larger `buf` gets a short count, and discards only what was
// copied.
Result<size_t> BufferedReader::read(std::span<uint8_t> buf) {
  Result<std::span<const uint8_t>> shown = peek(std::min(buf.size(), room()));
  if (!shown) {
    // Bytes the source gave before it failed still go out first; the
    // failure comes again once they are taken.
    Result<std::span<const uint8_t>> held = peek(0);
    if (!held || held->empty()) return shown.error();
    shown = std::move(held);
  }
  const size_t n = std::min(buf.size(), shown->size());
  std::copy_n(shown->data(), n, buf.data());
  discard(n);
  return n;
}

ReadBuffer::ReadBuffer(Reader& src, size_t room) : src_(src), room_(room) {}

Result<std::span<const uint8_t>> ReadBuffer::peek(size_t n) {
  n = std::min(n, room_);
  // Tested before `failed_`, so peek(0) still shows held bytes after a failure;
  // BufferedReader::read relies on that.
  if (end_ - begin_ >= n || ended_) return shown();
  if (failed_) return failed_;
  // What is left moves to the front (a look-ahead byte, usually); then the
  // source fills the buffer up to `n`, the buffer growing from small to
  // full size at once when a long stream needs it.
  const size_t kept = end_ - begin_;
  if (begin_ > 0 && kept > 0) std::memmove(buf_.get(), buf_.get() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  while (end_ < n) {
    // With a room of 1 MiB and n of 100 KiB, 64 KiB is filled first, then the buffer grows to 1
    // MiB and the next read asks for 36 KiB.
    if (end_ == capacity_) grow(capacity_ == 0 ? std::min(room_, firstCapacity) : room_);
    Result<size_t> got = src_.read({buf_.get() + end_, std::min(capacity_, n) - end_});
    if (!got) {
      // Bytes already read stay counted in `end_`, and later calls return this error without
      // touching the source.
      failed_ = got.error();
      return failed_;
    }
    if (*got == 0) {
      ended_ = true;
      break;
    }
    end_ += *got;
  }
  return shown();
}

// Copies from the front, so `begin_` must already be 0.
void ReadBuffer::grow(size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
  buf_ = std::move(bigger);
  capacity_ = capacity;
}

Result<std::span<const uint8_t>> SpanReader::peek(size_t n) {
  return data_.subspan(pos_, std::min(n, data_.size() - pos_));
}

Error WriteBuffer::write(std::span<const uint8_t> data) {
  if (held_.size() + data.size() <= room_) {
    held_.insert(held_.end(), data.begin(), data.end());
    return {};
  }
  // Held bytes go out first to keep the order. With room 10 and 8 held, 5 more flushes the 8 and
  // holds the 5, while 12 more is passed straight on.
  if (Error err = flush()) return err;
  if (data.size() >= room_) return dst_.write(data);
  held_.assign(data.begin(), data.end());
  return {};
}

Error WriteBuffer::flush() {
  if (held_.empty()) return {};
  Error err = dst_.write(held_);
  // Cleared even after a failure, so the same bytes are not sent twice.
  held_.clear();
  return err;
}

Result<int64_t> copyStream(Writer& dst, Reader& src) {
  constexpr size_t chunk = 64 * 1024;
  auto buf = std::make_unique<uint8_t[]>(chunk);
  int64_t total = 0;
  for (;;) {
    auto n = src.read({buf.get(), chunk});
    if (!n) return n.error();
    if (*n == 0) return total;
    if (Error e = dst.write({buf.get(), *n})) return e;
    total += static_cast<int64_t>(*n);
  }
}

Result<size_t> FileReader::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  const size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  // Bytes read before an error are returned first.
  if (n == 0 && std::ferror(f_) != 0) {
    return Error::make("read " + path_ + ": " + std::strerror(errno));
  }
  return n;
}

const Error errSizeChanged = Error::make("the file changed size while it was being sent");

Result<size_t> ExactLengthReader::read(std::span<uint8_t> buf) {
  if (buf.empty() || ended_) return size_t{0};
  if (left_ == 0) {
    if (Error err = checkEnd()) return err;
    return size_t{0};
  }
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_));
  Result<size_t> n = src_.read(buf.first(want));
  if (!n) return n;
  if (*n == 0) return errSizeChanged;
  left_ -= static_cast<int64_t>(*n);
  // Checked along with the last bytes, as a caller that knows the length may never read again. If
  // 5 bytes are due and the source has 6, this read fails instead of returning 5.
  if (left_ == 0) {
    if (Error err = checkEnd()) return err;
  }
  return n;
}

Error ExactLengthReader::checkEnd() {
  uint8_t probe = 0;
  Result<size_t> n = src_.read({&probe, 1});
  if (!n) return n.error();
  if (*n != 0 && !mayGrow_) return errSizeChanged;
  grew_ = *n != 0;
  ended_ = true;
  return {};
}

}  // namespace vq
