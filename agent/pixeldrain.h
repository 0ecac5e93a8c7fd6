// The storage client: uploads to and downloads from the Pixeldrain API.
//
// Terms:
// - key: a short-lived API key handed out by the Velquin server for one
//   transfer, sent as the password of Basic authorization with an empty
//   user name; never stored.
// - identifier: the storage's name of a file; a download address is only
//   built from one that matches `pixeldrainIDRe`.
// - `countingReader`: the reader an upload is fed through; it counts the
//   bytes the transport took and reports progress.
//
// Nothing here keeps state between calls; the transfers share only the
// default transport's connection pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"
#include "stream.h"

namespace vq {

// The pattern a storage identifier must match before an address is built
// from it: 4 to 64 characters from the ASCII letters, digits, "_" and "-".
// `isPixeldrainID` is its matcher (written out: the pattern is that small).
inline constexpr const char* pixeldrainIDRe = "^[A-Za-z0-9_-]{4,64}$";
bool isPixeldrainID(std::string_view id);

class countingReader : public Reader {
 public:
  using ProgressFn = std::function<void(int64_t n, int64_t total)>;
  explicit countingReader(Reader& r, int64_t total = 0, ProgressFn onChange = {})
      : r_(r), total_(total), onChange_(std::move(onChange)) {}

  Result<size_t> read(std::span<uint8_t> buf) override;
  // Bytes read so far.
  int64_t n() const { return n_; }
  int64_t total() const { return total_; }

 private:
  Reader& r_;
  int64_t total_;
  int64_t n_ = 0;
  ProgressFn onChange_;
};

struct PixeldrainUpload {
  std::string id;
  std::string sha256Hex;  // of every byte read from the source
};

// PUTs `r` to the storage API as `filename`, with a Content-Length when
// `size` is above 0 and chunked otherwise; no overall time limit.
Result<PixeldrainUpload> uploadToPixeldrain(const std::string& apiKey, const std::string& filename,
                                            Reader& r, int64_t size);

// The download request for an identifier that matched `pixeldrainIDRe`:
// GET base + "/api/file/" + id + "?download", with Basic authorization when
// `apiKey` is not empty. `escapeID` escapes the identifier as a path segment
// (for a valid identifier both forms are equal).
Request pixeldrainDownloadRequest(const std::string& id, const std::string& apiKey,
                                  bool escapeID = true);
// Sends it on the default transport without an overall time limit. Returns
// the response whatever its status (200: the file's content) or the
// transport's own error.
Result<ResponsePtr> sendPixeldrainDownload(const Request& req);
// The error for a refused download: "Pixeldrain answered %d", or, when the
// first 4,096 bytes of the answer are a JSON object with a non-empty
// "value", "Pixeldrain answered %d (%s)" with that text.
Error pixeldrainRefusal(Response& resp, bool explain);

}  // namespace vq
