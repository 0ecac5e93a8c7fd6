// Helpers shared by the fuzz entry points: an input cursor and in-memory
// streams. A failed invariant aborts, which both libFuzzer and the replay
// runner report as a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "stream.h"

namespace vqfuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Takes bytes off the front of the fuzz input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, rest_.size());
    const auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() {
    const auto out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::span<const uint8_t> rest_;
};

// Hands out the bytes in pieces of a chosen size, to exercise short reads.
class BytesReader : public vq::Reader {
 public:
  BytesReader(std::span<const uint8_t> data, size_t step) : data_(data), step_(step ? step : 1) {}
  vq::Result<size_t> read(std::span<uint8_t> buf) override {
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

class BytesWriter : public vq::Writer {
 public:
  vq::Error write(std::span<const uint8_t> d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  std::vector<uint8_t> bytes;
};

}  // namespace vqfuzz
