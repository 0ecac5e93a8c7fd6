// What the request handlers share: the server's context and the plumbing of
// answers and request bodies.
//
// Terms:
// - Velquin API: the routes under "/api/" other than "/api/file/"; every
//   call carries a device code as bearer token, errors are JSON objects
//   with one member "error" holding a sentence.
// - storage API: "/api/file/..." (uploads with a storage key, downloads with
//   a key or anonymously); errors are JSON objects with "success" false and
//   a "value" that explains.
// - small body: a JSON request body, read whole but never beyond
//   `smallBodyLimit`.
// - incoming file: a request body (or the "file" part of a form) streamed to
//   an `IncomingBlob` while it arrives, up to a byte limit; past the limit
//   the rest is read and thrown away, so the client still gets the answer.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "store.h"

namespace vqd {

struct Context {
  Store store;
  std::string baseURL;  // "http://host:port", also the start of share links
  std::chrono::seconds tokenTtl{6 * 3600};
  std::chrono::seconds keyTtl{3600};
};

inline constexpr size_t smallBodyLimit = 64 * 1024;
inline constexpr size_t formFieldLimit = 4096;
inline constexpr size_t formFieldCount = 32;

void sendJSON(httplib::Response& res, int status, const vq::Json& body);
// {"error": message}
void sendError(httplib::Response& res, int status, const std::string& message);
// {"success": false, "value": value}
void sendStorageError(httplib::Response& res, int status, const std::string& value);
// 500 for a failure of the data folder; the cause goes to the log only.
void sendStateFailure(httplib::Response& res, const vq::Error& err);

// Runs a change (`Store::update`), answering 500 when the data folder fails.
void withState(const Context& ctx, httplib::Response& res, const std::function<bool(Tx&)>& fn);
// Runs a look (`Store::read`), answering 500 when the data folder fails;
// false then.
bool withReading(const Context& ctx, httplib::Response& res, const std::function<void(Tx&)>& fn);

// The whole body when it fits `smallBodyLimit`; otherwise answers 413 (or
// 400 for a form where JSON was expected) and gives nothing.
std::optional<std::string> readSmallBody(const httplib::Request& req,
                                         const httplib::ContentReader& reader,
                                         httplib::Response& res);
// A JSON object, or a 400 answer and nothing.
std::optional<vq::Json> parseObject(std::string_view body, httplib::Response& res);
// Reads and throws away the rest of the body (at most `cap` bytes), so that
// an early refusal reaches a client that is still sending: closing a
// connection with unread bytes resets it, and the client may lose the
// answer. Every connection carries one request and ends with the answer.
void discardBody(const httplib::Request& req, const httplib::ContentReader& reader,
                 httplib::Response& res, size_t cap = std::numeric_limits<size_t>::max());

// Members of a request object: absent or of another type reads as nullopt.
std::optional<std::string> stringField(const vq::Json& j, const char* key);
std::optional<int64_t> intField(const vq::Json& j, const char* key);

struct Incoming {
  std::unique_ptr<IncomingBlob> blob;  // null when no file arrived or it was too big
  std::string filename;                // of the form's file part
  std::map<std::string, std::string> fields;
  int64_t bytesSeen = 0;  // of the file, including those thrown away
  bool overLimit = false;
  bool malformed = false;  // cut short, not a valid form, or a field too long
  vq::Error ioError;
};
// The request body as one file.
Incoming receiveBody(const Store& store, const httplib::ContentReader& reader, int64_t limit);
// A multipart form whose part "file" is the file; other parts are short
// text fields.
Incoming receiveForm(const Store& store, const httplib::ContentReader& reader, int64_t limit);

// Streams a blob's file as a 200 answer.
void sendBlobFile(httplib::Response& res, const std::string& path, int64_t size);

// Decimal text of a non-negative integer, nothing else.
std::optional<int64_t> parseCount(std::string_view text);

}  // namespace vqd
