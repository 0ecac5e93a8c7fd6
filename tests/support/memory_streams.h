// In-memory byte streams for tests: a source that hands out its bytes in
// pieces of a chosen size (short reads), may pause before each piece and may
// fail part-way; a sink that keeps everything written to it; and a
// container held in memory opened with its key.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "crypto.h"
#include "stream.h"

namespace vqtest {

class MemoryReader : public vq::Reader {
 public:
  explicit MemoryReader(std::string data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  std::chrono::milliseconds pause{0};
  // Once `failAt` bytes are out, every read fails with `failWith`.
  size_t failAt = SIZE_MAX;
  vq::Error failWith;

  vq::Result<size_t> read(std::span<uint8_t> buf) override {
    if (pos_ >= failAt) return failWith;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const size_t k = std::min({buf.size(), piece_, data_.size() - pos_, failAt - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class StringWriter : public vq::Writer {
 public:
  std::string data;
  vq::Error write(std::span<const uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
};

struct OpenedContainer {
  vq::FileMeta meta;
  std::string content;
  vq::Error err;
};

inline OpenedContainer openContainer(const std::string& container, const vq::SecretBytes& key) {
  MemoryReader src(container);
  StringWriter sink;
  vq::DecryptResult r = vq::decryptStream(
      src, key, [&](const vq::FileMeta&) -> vq::Result<vq::Writer*> { return &sink; });
  return {r.meta, sink.data, r.err};
}

}  // namespace vqtest
