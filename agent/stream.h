// Byte streams: pull sources (`Reader`) and push sinks (`Writer`).
//
// A container or a multipart body is produced while it is sent: the sender
// pulls from a `Reader` chain (file → encryptor → HTTP body), so memory per
// transfer stays bounded by the buffers of each stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"

namespace vq {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to `buf.size()` bytes; 0 means the end of the stream. An error
  // ends the stream.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data` or fails.
  virtual Error write(std::span<const uint8_t> data) = 0;
};

}  // namespace vq
