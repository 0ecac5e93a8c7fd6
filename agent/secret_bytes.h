// Key material: a move-only byte buffer that is wiped when it goes away.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto_backend.h"

namespace vq {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // An explicit copy, so that duplicating key material is visible at the call.
  SecretBytes clone() const { return SecretBytes(std::span<const uint8_t>(bytes_)); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  bool operator==(const SecretBytes& o) const {
    return size() == o.size() && platform::equalMemory(data(), o.data(), size());
  }

 private:
  void wipe() {
    if (!bytes_.empty()) platform::wipeMemory(bytes_.data(), bytes_.size());
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace vq
