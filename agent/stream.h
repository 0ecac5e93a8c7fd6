// Byte streams: pull sources (`Reader`, `BufferedReader`) and push sinks
// (`Writer`).
//
// A container or a multipart body is produced while it is sent: the sender
// pulls from a `Reader` chain (file → encryptor → HTTP body), so memory per
// transfer stays bounded by the buffers of each stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace vq {

class BufferedReader;

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to `buf.size()` bytes; 0 means the end of the stream. An error
  // ends the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // This source as a buffered reader, when it is one.
  virtual BufferedReader* asBuffered() { return nullptr; }
};

// A source that holds what comes next in memory of its own and shows it
// before it is taken, so that a consumer can work on the bytes where they
// are instead of copying them out first.
class BufferedReader : public Reader {
 public:
  // The next bytes, at least `n` of them unless the stream ends first (then
  // all that is left: empty at the end), without taking them. `n` may not
  // exceed `room()`. The view lasts until the next call.
  virtual Result<std::span<const uint8_t>> peek(size_t n) = 0;
  // Takes `n` bytes of those the last `peek` showed.
  virtual void discard(size_t n) = 0;
  // The most bytes one `peek` can show.
  virtual size_t room() const = 0;

  Result<size_t> read(std::span<uint8_t> buf) override;
  BufferedReader* asBuffered() override { return this; }
};

// Buffers another source, reading from it no further than a peek asks, so
// the source is left exactly where its consumer stopped. The buffer starts
// small and grows to `room` only when a peek needs it and the source goes
// on, so a short stream never takes the whole room. Once the source fails,
// every peek for more than is held fails the same way.
class ReadBuffer final : public BufferedReader {
 public:
  ReadBuffer(Reader& src, size_t room);

  Result<std::span<const uint8_t>> peek(size_t n) override;
  void discard(size_t n) override { begin_ += n; }
  size_t room() const override { return room_; }

 private:
  std::span<const uint8_t> shown() const { return {buf_.get() + begin_, end_ - begin_}; }
  void grow(size_t capacity);

  Reader& src_;
  const size_t room_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0, end_ = 0;  // the bytes shown and not yet taken
  bool ended_ = false;
  Error failed_;
};

// A buffered reader over bytes already in memory.
class SpanReader final : public BufferedReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}

  Result<std::span<const uint8_t>> peek(size_t n) override;
  void discard(size_t n) override { pos_ += n; }
  size_t room() const override { return SIZE_MAX; }
  // How many bytes were taken.
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// An open file read from where it stands; owns and closes it. Errors name
// `path`.
class FileReader final : public Reader {
 public:
  FileReader(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  ~FileReader() override { std::fclose(f_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override;
  // The open file, for a consumer that can take it without reading it.
  std::FILE* file() const { return f_; }

 private:
  std::FILE* f_;
  std::string path_;
};

// "the file changed size while it was being sent": a source read with
// `ExactLengthReader` ended sooner than its length or went on beyond it.
extern const Error errSizeChanged;

// Reads a source that must give exactly `length` bytes, such as a file whose
// size was taken when it was opened and then declared as a body's length.
// A source that ends sooner, or still has bytes once `length` were read,
// fails with `errSizeChanged`; the read that would complete the length
// checks for the end first and fails instead of handing over its bytes, so
// a consumer that stops at `length` never completes a body with them.
//
// With `mayGrow`, a source that still has bytes once `length` were read
// (a file being appended to) ends there instead, and `grew` tells so.
class ExactLengthReader final : public Reader {
 public:
  ExactLengthReader(Reader& src, int64_t length, bool mayGrow = false)
      : src_(src), left_(length), mayGrow_(mayGrow) {}

  Result<size_t> read(std::span<uint8_t> buf) override;
  bool grew() const { return grew_; }

 private:
  // No error when the source is at its end.
  Error checkEnd();

  Reader& src_;
  int64_t left_;
  const bool mayGrow_;
  bool ended_ = false;
  bool grew_ = false;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data` or fails.
  virtual Error write(std::span<const uint8_t> data) = 0;
};

// Gathers small writes into pieces of up to `room` bytes for `dst`, which
// pays per write (a pipe's hand-off between threads, a send): a small
// file's container goes out as one piece instead of one per field. A write
// that does not fit is passed on as it is, after what is held, so large
// pieces are never copied. `flush` passes on what is held; what is still
// held when the buffer goes away is dropped.
class WriteBuffer final : public Writer {
 public:
  WriteBuffer(Writer& dst, size_t room) : dst_(dst), room_(room) {}
  Error write(std::span<const uint8_t> data) override;
  Error flush();

 private:
  Writer& dst_;
  size_t room_;
  std::vector<uint8_t> held_;
};

// Appends every write to `bytes`.
class MemoryWriter final : public Writer {
 public:
  explicit MemoryWriter(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  Error write(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<uint8_t>& bytes_;
};

// Copies `src` into `dst` until the end of `src` through one 64 KiB buffer;
// the first read or write failure ends it. Returns the bytes copied.
Result<int64_t> copyStream(Writer& dst, Reader& src);

}  // namespace vq
