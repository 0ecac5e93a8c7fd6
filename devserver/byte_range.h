// Byte ranges of a download: what a "Range" request header asks of a blob
// of known size.
//
// Only one range of bytes is served ("bytes=first-last", "bytes=first-",
// "bytes=-suffix"); a header this server does not serve (several ranges,
// another unit, a malformed one) is ignored and the whole blob goes out, as
// a server that knows nothing of ranges would answer. A range that begins
// at or past the end (or an empty suffix) cannot be satisfied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vqd {

struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  int64_t first = 0;  // with `part`: the first and last byte served
  int64_t last = 0;

  int64_t length() const { return last - first + 1; }
  // The "Content-Range" value of a 206 ("bytes first-last/size") or a 416
  // ("bytes */size").
  std::string contentRange(int64_t size) const;
};

// What `header` (the request's "Range", maybe empty) asks of `size` bytes.
ByteRange byteRange(std::string_view header, int64_t size);

}  // namespace vqd
