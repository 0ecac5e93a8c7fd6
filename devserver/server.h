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
// - refusal before the body: a handler that answers without reading the
//   body never lets a client waiting on "Expect: 100-continue" send it; the
//   HTTP server drains a short unread body, or closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "server/http_server.h"
#include "store.h"

namespace vqd {

using Request = vq::server::ServerRequest;
using Response = vq::server::ServerResponse;

struct Context {
  Store store;
  std::string baseURL;  // "http://host:port", also the start of share links
  std::chrono::seconds tokenTtl{6 * 3600};
  std::chrono::seconds keyTtl{3600};
};

inline constexpr size_t smallBodyLimit = 64 * 1024;
inline constexpr size_t formFieldLimit = 4096;
inline constexpr size_t formFieldCount = 32;

void sendJSON(Response& res, int status, const vq::Json& body);
// {"error": message}
void sendError(Response& res, int status, const std::string& message);
// {"success": false, "value": value}
void sendStorageError(Response& res, int status, const std::string& value);
// 500 for a failure of the data folder; the cause goes to the log only.
void sendStateFailure(Response& res, const vq::Error& err);

// Runs a change (`Store::update`), answering 500 when the data folder fails;
// false then. A handler whose answer needs only what the change decided
// writes it after this returns true, outside the store.
bool withState(const Context& ctx, Response& res, const std::function<bool(Tx&)>& fn);
// Runs a look (`Store::read`), answering 500 when the data folder fails;
// false then.
bool withReading(const Context& ctx, Response& res, const std::function<void(Tx&)>& fn);

// Whether the body is a multipart form.
bool isForm(const Request& req);
// The whole body when it fits `smallBodyLimit`; otherwise answers 413 (or
// 400 for a form where JSON was expected) and gives nothing.
std::optional<std::string> readSmallBody(Request& req, Response& res);
// A JSON object, or the sentence of a 400 answer (`sendMalformed`). Parsed
// before the store is entered, answered after the caller is known.
vq::Result<vq::Json> parseObject(std::string_view body);
void sendMalformed(Response& res, const vq::Error& why);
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
Incoming receiveBody(const Store& store, Request& req, int64_t limit);
// A multipart form whose part "file" is the file; other parts are short
// text fields.
Incoming receiveForm(const Store& store, Request& req, int64_t limit);

// Streams a blob's file: a 200 answer, or a 206 with "Content-Range" for
// the one byte range the request's "Range" asks (byte_range.h), or a 416
// when that range lies past the end.
void sendBlobFile(const Request& req, Response& res, const std::string& path, int64_t size);

// Routes whose path holds one identifier (or, with `anyName`, any text)
// between a fixed start and end, besides exact paths.
using RouteHandler = std::function<void(Request&, Response&, const std::string& param)>;
class Routes {
 public:
  // `method` "GET" also answers HEAD.
  void exact(std::string method, std::string path, RouteHandler handler);
  void withParam(std::string method, std::string prefix, std::string suffix, bool anyName,
                 RouteHandler handler);
  // Runs the request's route; false when none takes it.
  bool dispatch(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method, prefix, suffix;
    bool exact, anyName;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Decimal text of a non-negative integer, nothing else.
std::optional<int64_t> parseCount(std::string_view text);

}  // namespace vqd
