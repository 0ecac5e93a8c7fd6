// Byte-string encodings used in files and on the wire: standard base-64
// (RFC 4648, with padding) and lowercase hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

std::string base64Encode(std::span<const uint8_t> bytes);
// Padding required; line breaks are skipped; absent on any other fault.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

std::string hexEncode(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vq
