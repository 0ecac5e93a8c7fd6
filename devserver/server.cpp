/*
 * Matches requests to handlers and gives the handlers their tools for bodies and answers. A
 * handler reads its body either whole, as small JSON, or streamed piece by piece into a temporary
 * blob, and answers with JSON or with a file set as the response's stream. readSmallBody,
 * withState and withReading write the error answer themselves, so their caller just returns. The
 * receive functions and the parsers only report what went wrong, and the caller answers.
 */
#include "server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "byte_range.h"
#include "log.h"
#include "multipart.h"

namespace vqd {

void sendJSON(Response& res, int status, const vq::Json& body) {
  res.status = status;
  // This answer may replace one already prepared, so a stream set before must not stay beside the
  // JSON body.
  res.stream.reset();
  res.setHeader("Content-Type", "application/json");
  res.body = vq::writeJSON(body);
}

void sendError(Response& res, int status, const std::string& message) {
  sendJSON(res, status, {{"error", message}});
}

void sendStorageError(Response& res, int status, const std::string& value) {
  sendJSON(res, status, {{"success", false}, {"value", value}});
}

void sendStateFailure(Response& res, const vq::Error& err) {
  vq::logLine("devserver: " + err.message());
  sendError(res, 500, "the server could not read or save its data");
}

// True means that the store worked, not that the change was kept: when fn returns false, its
// change is undone without an error and fn must have written the answer itself. When the commit
// fails, the 500 replaces whatever fn wrote.
bool withState(const Context& ctx, Response& res, const std::function<bool(Tx&)>& fn) {
  if (auto err = ctx.store.update(fn)) {
    sendStateFailure(res, err);
    return false;
  }
  return true;
}

// fn runs with the store's mutex held, as in withState, so it must not enter the store again
// through read or update: it would wait for itself.
bool withReading(const Context& ctx, Response& res, const std::function<void(Tx&)>& fn) {
  if (auto err = ctx.store.read(fn)) {
    sendStateFailure(res, err);
    return false;
  }
  return true;
}

bool isForm(const Request& req) {
  const std::string type = req.header("Content-Type");
  constexpr std::string_view form = "multipart/form-data";
  // Only the start is compared, since parameters such as the boundary follow the type. A shorter
  // header would be indexed past its end.
  if (type.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != form[i]) return false;
  }
  return true;
}

std::optional<std::string> readSmallBody(Request& req, Response& res) {
  if (isForm(req)) {
    sendError(res, 400, "expected a JSON object, not a form");
    return std::nullopt;
  }
  // Refuses a declared size before reading anything; the check in the loop catches bodies that
  // declare none. Exactly 65536 bytes pass, 65537 don't.
  if (const auto declared = req.contentLength(); declared && *declared > int64_t(smallBodyLimit)) {
    sendError(res, 413, "the request body is too large");
    return std::nullopt;
  }
  std::string body;
  char chunk[16384];
  for (;;) {
    auto n = req.body().read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!n) {
      sendError(res, 400, "the request body was cut short");
      return std::nullopt;
    }
    if (*n == 0) return body;
    if (body.size() + *n > smallBodyLimit) {
      sendError(res, 413, "the request body is too large");
      return std::nullopt;
    }
    body.append(chunk, *n);
  }
}

vq::Result<vq::Json> parseObject(std::string_view body) {
  auto j = vq::parseJSON(body);
  if (!j) return vq::Error::make("malformed JSON: " + j.error().message());
  if (!j->is_object()) return vq::Error::make("expected a JSON object");
  return std::move(*j);
}

void sendMalformed(Response& res, const vq::Error& why) { sendError(res, 400, why.message()); }

std::optional<std::string> stringField(const vq::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> intField(const vq::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so those are left to the branch below,
  // where 9223372036854775808 reads as absent instead of wrapping to a negative number. A float
  // such as 3.0 is absent too.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

namespace {

// Writes file bytes up to the limit, then only counts what is thrown away.
bool takeFileBytes(Incoming& in, int64_t limit, const char* data, size_t n) {
  // Counts before writing, so a piece that crosses the limit isn't written at all: with a limit of
  // 100, pieces of 60 and 60 make 120, and the second drops the blob, which deletes its temporary
  // file. The result stays true so that reading goes on; false is left for a failed write.
  in.bytesSeen += static_cast<int64_t>(n);
  if (in.overLimit) return true;
  if (in.bytesSeen > limit) {
    in.overLimit = true;
    in.blob.reset();
    return true;
  }
  if (!in.blob) return true;
  if (auto err = in.blob->write(data, n)) {
    in.ioError = err;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Request body reads fill a buffer this large when the bytes are there; a
// body declared shorter gets a buffer of its length (one more byte sees the
// end), not a large one to clear for every small upload.
constexpr size_t bodyReadBytes = 256 * 1024;

// Feeds the body to `take` until it ends; false when it was cut short or
// `take` refused.
bool pullBody(Request& req, const std::function<bool(const char*, size_t)>& take) {
  // A declared 10 gets 11 bytes and a declared 0 gets 1; without a length, 262144 + 1 is clamped
  // back to 262144.
  const size_t size = static_cast<size_t>(
      std::clamp<int64_t>(req.contentLength().value_or(bodyReadBytes) + 1, 1, bodyReadBytes));
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    auto n = req.body().read(std::span(buf.get(), size));
    if (!n) return false;
    if (*n == 0) return true;
    if (!take(reinterpret_cast<const char*>(buf.get()), *n)) return false;
  }
}

}  // namespace

Incoming receiveBody(const Store& store, Request& req, int64_t limit) {
  Incoming in;
  auto blob = IncomingBlob::create(store);
  if (!blob) {
    in.ioError = blob.error();
    return in;
  }
  in.blob = std::move(*blob);
  const bool ok =
      pullBody(req, [&](const char* data, size_t n) { return takeFileBytes(in, limit, data, n); });
  // pullBody returns false both for a body cut short and for a failed write; only the write leaves
  // an ioError, which tells them apart.
  if (!ok && !in.ioError) in.malformed = true;
  if (!ok) in.blob.reset();
  return in;
}

Incoming receiveForm(const Store& store, Request& req, int64_t limit) {
  Incoming in;
  const auto boundary = formBoundary(req.header("Content-Type"));
  if (!boundary) {
    in.malformed = true;
    return in;
  }
  FormReader form(
      *boundary, FormLimits{formFieldLimit, formFieldCount},
      [&](const std::string& filename) {
        // The temporary file is made only once a file part begins, so a form without one leaves
        // blob null.
        auto blob = IncomingBlob::create(store);
        if (!blob) {
          in.ioError = blob.error();
          return false;
        }
        in.blob = std::move(*blob);
        in.filename = filename;
        return true;
      },
      [&](const char* data, size_t n) { return takeFileBytes(in, limit, data, n); });
  // finish() is asked only when the body has ended and each piece was accepted. A refusal by
  // either counts as malformed unless ioError is set.
  const bool ok = pullBody(req, [&](const char* data, size_t n) { return form.feed(data, n); }) &&
                  form.finish();
  in.fields = std::move(form.fields());
  if (!ok && !in.ioError) in.malformed = true;
  if (!ok) in.blob.reset();
  return in;
}

void sendBlobFile(const Request& req, Response& res, const std::string& path, int64_t size) {
  const ByteRange range = byteRange(req.header("Range"), size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    sendStorageError(res, 416, "that range lies outside the file");
    res.setHeader("Content-Range", range.contentRange(size));
    return;
  }
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    sendStateFailure(res, vq::Error::make("a stored file is missing: " + path));
    return;
  }
  // Status and length of the whole file, replaced below for a part: bytes 100-199 seek to 100 and
  // give a length of 100 with status 206, but only after the seek has worked.
  res.status = 200;
  res.streamLength = size;
  if (range.kind == ByteRange::Kind::part) {
    if (::fseeko(f, range.first, SEEK_SET) != 0) {
      std::fclose(f);
      sendStateFailure(res, vq::Error::make("a stored file can't be read: " + path));
      return;
    }
    res.status = 206;
    res.streamLength = range.length();
    res.setHeader("Content-Range", range.contentRange(size));
  }
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Accept-Ranges", "bytes");
  // No byte is read here; the response shares ownership of the reader, which therefore outlives
  // this call.
  res.stream = std::make_shared<vq::FileReader>(f, path);
}

std::optional<int64_t> parseCount(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x" stops before the end, "9223372036854775808" sets an error code, and "-5" parses but
  // fails on its sign.
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

void Routes::exact(std::string method, std::string path, RouteHandler handler) {
  // An exact route keeps its whole path in the prefix.
  routes_.push_back({std::move(method), std::move(path), "", true, false, std::move(handler)});
}

void Routes::withParam(std::string method, std::string prefix, std::string suffix, bool anyName,
                       RouteHandler handler) {
  routes_.push_back({std::move(method), std::move(prefix), std::move(suffix), false, anyName,
                     std::move(handler)});
}

namespace {

// Leaves out the slash and the dot, so a parameter that passes is a single path component and can
// be joined to a folder, as Store::blobPath does.
bool isIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

// The first route that fits wins, in the order they were added, so a narrow route must come before
// a broader one that also takes its path.
bool Routes::dispatch(Request& req, Response& res) const {
  const std::string& path = req.path();
  for (const Route& r : routes_) {
    if (r.method != req.method() && !(r.method == "GET" && req.method() == "HEAD")) continue;
    if (r.exact) {
      if (path != r.prefix) continue;
      r.handler(req, res, "");
      return true;
    }
    // The <= asks for at least one character between prefix and suffix and keeps the two from
    // overlapping. With the prefix "/api/file/" and no suffix, "/api/file/" itself doesn't match
    // and "/api/file/abc" gives "abc".
    if (path.size() <= r.prefix.size() + r.suffix.size() || path.rfind(r.prefix, 0) != 0 ||
        path.compare(path.size() - r.suffix.size(), r.suffix.size(), r.suffix) != 0) {
      continue;
    }
    const std::string param =
        path.substr(r.prefix.size(), path.size() - r.prefix.size() - r.suffix.size());
    // Text that isn't an identifier isn't refused here; a later route may still take it.
    if (!r.anyName && !isIdentifier(param)) continue;
    r.handler(req, res, param);
    return true;
  }
  return false;
}

}  // namespace vqd
