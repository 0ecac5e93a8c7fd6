/*
 * Lends the writer's span to the reader through `pending_`, guarded by one mutex. A write
 * publishes its span and sleeps while reads copy from its front and shrink it. Writers and reader
 * share one condition variable, so each wake-up goes to all and each sleeper rechecks its own
 * condition.
 */
#include "pipe.h"

#include <algorithm>
#include <cstring>

namespace vq {
namespace {

const Error& errClosedPipe() {
  static const Error err = Error::make("io: read/write on closed pipe");
  return err;
}

}  // namespace

Pipe::Pipe() : writer_(*this), reader_(*this) {}

Error Pipe::write(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  // Writes from several threads go one after the other, each whole.
  cv_.wait(lock, [&] { return !writing_ || readClosed_; });
  if (readClosed_) return readErr_ ? readErr_ : errClosedPipe();
  if (writeClosed_) return errClosedPipe();
  if (data.empty()) return {};
  writing_ = true;
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
  // Read before `pending_` is reset: if the last byte was taken before the reader closed, the
  // write still succeeds.
  const bool taken = pending_.empty();
  pending_ = {};
  writing_ = false;
  cv_.notify_all();
  if (!taken) return readErr_ ? readErr_ : errClosedPipe();
  return {};
}

Result<size_t> Pipe::read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  if (readClosed_) return errClosedPipe();
  if (buf.empty()) return size_t{0};
  cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return errClosedPipe();
  if (pending_.empty()) {
    if (writeErr_) return writeErr_;
    return size_t{0};
  }
  const size_t k = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), k);
  pending_ = pending_.subspan(k);
  // Wakes the writer only once its span is used up: 10 bytes read through a 4-byte buffer go as 4,
  // 4 and 2.
  if (pending_.empty()) cv_.notify_all();
  return k;
}

void Pipe::closeWrite(const Error& err) {
  std::lock_guard lock(mu_);
  // The first close wins; a later one cannot replace its error.
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = err;
  cv_.notify_all();
}

void Pipe::closeRead(const Error& err) {
  std::lock_guard lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = err;
  cv_.notify_all();
}

}  // namespace vq
