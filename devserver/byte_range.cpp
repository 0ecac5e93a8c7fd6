/*
 * Turns the value of an HTTP Range header and a file size into the single byte range to serve, and
 * formats the matching Content-Range value. Syntax that isn't one valid range gives a default
 * ByteRange; a valid range with no bytes in the file gives unsatisfiable.
 */
#include "byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vqd {

namespace {

// Digits only, as a non-negative number; absent otherwise.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a minus sign and may stop before the end, so both are checked; a number too
  // big for int64_t fails through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ByteRange::contentRange(int64_t size) const {
  if (kind == Kind::part) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(size);
  }
  return "bytes */" + std::to_string(size);
}

ByteRange byteRange(std::string_view header, int64_t size) {
  constexpr std::string_view unit = "bytes=";
  header = trimmed(header);
  if (header.substr(0, unit.size()) != unit) return {};
  const std::string_view spec = trimmed(header.substr(unit.size()));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view from = trimmed(spec.substr(0, dash));
  const std::string_view to = trimmed(spec.substr(dash + 1));
  const auto part = [](int64_t first, int64_t last) {
    return ByteRange{ByteRange::Kind::part, first, last};
  };
  if (from.empty()) {  // the last `to` bytes
    const auto suffix = number(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    // For a size of 200, "-500" is capped to 0-199 and "-50" gives 150-199.
    return part(size - std::min(*suffix, size), size - 1);
  }
  const auto first = number(from);
  if (!first) return {};
  int64_t last = size - 1;
  if (!to.empty()) {
    const auto asked = number(to);
    if (!asked || *asked < *first) return {};
    last = std::min(*asked, size - 1);
  }
  // With an empty file, last can be -1 here, but first is at least 0 and so the range is
  // unsatisfiable.
  if (*first >= size) return {ByteRange::Kind::unsatisfiable};
  return part(*first, last);
}

}  // namespace vqd
