/*
 * Uploads a stream with one PUT, and builds, sends and explains downloads, handing failures back
 * as Error values. An upload is hashed while the transport pulls it, so the digest is taken only
 * after the response has been read. A download runs in steps: build the request, send it, and on a
 * refused status pass the same response to pixeldrainRefusal, which reads the start of its body.
 */
#include "pixeldrain.h"

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "settings.h"

namespace vq {
namespace {

// Passes every byte it reads on to a running SHA-256.
class hashingReader : public Reader {
 public:
  hashingReader(Reader& r, Sha256& sum) : r_(r), sum_(sum) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = r_.read(buf);
    // Only the first *n bytes of buf are fresh, so just those are hashed; an error or the 0 at the
    // end leaves the sum unchanged.
    if (n && *n > 0) sum_.update(buf.first(*n));
    return n;
  }

 private:
  Reader& r_;
  Sha256& sum_;
};

}  // namespace

bool isPixeldrainID(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<size_t> countingReader::read(std::span<uint8_t> buf) {
  auto n = r_.read(buf);
  if (n && *n > 0) {
    // Added before the callback runs, so reads of 100 and 50 bytes report 100, then 150.
    n_ += static_cast<int64_t>(*n);
    if (onChange_) onChange_(n_, total_);
  }
  return n;
}

Result<PixeldrainUpload> uploadToPixeldrain(const std::string& apiKey, const std::string& filename,
                                            Reader& r, int64_t size) {
  if (apiKey.empty()) return Error::make("no Pixeldrain key");
  Sha256 sum;
  hashingReader body(r, sum);

  Request req;
  req.method = "PUT";
  req.url = pixeldrainBaseURL() + "/api/file/" + escapePathSegment(filename);
  // The request only borrows body, which borrows sum; both are declared before resp and so outlive
  // the transfer.
  req.bodyReader = &body;
  req.bodyLength = size > 0 ? size : -1;
  req.setBasicAuth("", apiKey);

  // One file can take hours: no overall limit.
  auto resp = sendWithLimits(req, HttpLimits{});
  if (!resp) return resp.error();
  auto text = (*resp)->readAll();
  if (!text) return text.error();
  const int status = (*resp)->status();
  if (status >= 300) {
    return Error::make("pixeldrain: upload failed (" + std::to_string(status) + "): " + *text);
  }
  PixeldrainUpload out;
  auto obj = parseJSONObject(*text);
  if (obj) JsonFields(*obj).text("id", out.id);
  // Invalid JSON and a missing identifier both count as failure, even with a status below 300.
  if (!obj || out.id.empty()) return Error::make("pixeldrain: unexpected response: " + *text);
  const Sha256Digest digest = sum.finish();
  out.sha256Hex = hexEncode(digest);
  return out;
}

Request pixeldrainDownloadRequest(const std::string& id, const std::string& apiKey, bool escapeID) {
  Request req;
  req.url = pixeldrainBase() + "/api/file/" + (escapeID ? escapePathSegment(id) : id) + "?download";
  if (!apiKey.empty()) req.setBasicAuth("", apiKey);
  return req;
}

Result<ResponsePtr> sendPixeldrainDownload(const Request& req) {
  return sendWithLimits(req, HttpLimits{});
}

Error pixeldrainRefusal(Response& resp, bool explain) {
  const std::string plain = "Pixeldrain answered " + std::to_string(resp.status());
  if (!explain) return Error::make(plain);
  // An object longer than this limit is cut, fails to parse and yields the plain message.
  auto head = resp.readUpTo(4096);
  if (head) {
    if (auto obj = parseJSONObject(*head)) {
      std::string value;
      if (!JsonFields(*obj).text("value", value).error() && !value.empty()) {
        return Error::make(plain + " (" + value + ")");
      }
    }
  }
  return Error::make(plain);
}

}  // namespace vq
