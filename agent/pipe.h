// A synchronous in-memory pipe joining a producer task to a consumer task.
//
// The writing end hands its bytes straight to the reading end: `write`
// returns only once the reader has taken all of them (or the reading end was
// closed), so the pipe itself holds no buffer and memory stays bounded by
// the producer's own chunk whatever the stream's length.
//
// Closing: `closeWrite(err)` ends the stream for the reader (at the end of
// the data, or with `err`); `closeRead(err)` makes every pending and later
// write fail with `err`. Without an error, a closed reading end fails writes
// with "io: read/write on closed pipe".
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "platform/sync.h"
#include "stream.h"

namespace vq {

class Pipe {
 public:
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  class WriteEnd : public Writer {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    Error write(std::span<const uint8_t> data) override { return p_.write(data); }
    void close(const Error& err = {}) { p_.closeWrite(err); }

   private:
    Pipe& p_;
  };

  class ReadEnd : public Reader {
   public:
    explicit ReadEnd(Pipe& p) : p_(p) {}
    Result<size_t> read(std::span<uint8_t> buf) override { return p_.read(buf); }
    void close(const Error& err = {}) { p_.closeRead(err); }

   private:
    Pipe& p_;
  };

  WriteEnd& writer() { return writer_; }
  ReadEnd& reader() { return reader_; }

  Error write(std::span<const uint8_t> data);
  Result<size_t> read(std::span<uint8_t> buf);
  void closeWrite(const Error& err = {});
  void closeRead(const Error& err = {});

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::span<const uint8_t> pending_;  // the writer's bytes not yet taken
  bool writing_ = false;
  bool writeClosed_ = false;
  Error writeErr_;
  bool readClosed_ = false;
  Error readErr_;
  WriteEnd writer_;
  ReadEnd reader_;
};

}  // namespace vq
