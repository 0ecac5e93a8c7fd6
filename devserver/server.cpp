#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <vector>

#include "log.h"

namespace vqd {

void sendJSON(httplib::Response& res, int status, const vq::Json& body) {
  res.status = status;
  res.set_content(vq::writeJSON(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, {{"error", message}});
}

void sendStorageError(httplib::Response& res, int status, const std::string& value) {
  sendJSON(res, status, {{"success", false}, {"value", value}});
}

void sendStateFailure(httplib::Response& res, const vq::Error& err) {
  vq::logLine("devserver: " + err.message());
  sendError(res, 500, "the server could not read or save its data");
}

void withState(const Context& ctx, httplib::Response& res, const std::function<bool(Tx&)>& fn) {
  if (auto err = ctx.store.update(fn)) sendStateFailure(res, err);
}

bool withReading(const Context& ctx, httplib::Response& res, const std::function<void(Tx&)>& fn) {
  if (auto err = ctx.store.read(fn)) {
    sendStateFailure(res, err);
    return false;
  }
  return true;
}

std::optional<std::string> readSmallBody(const httplib::Request& req,
                                         const httplib::ContentReader& reader,
                                         httplib::Response& res) {
  if (req.is_multipart_form_data()) {
    sendError(res, 400, "expected a JSON object, not a form");
    discardBody(req, reader, res, smallBodyLimit);
    return std::nullopt;
  }
  std::string body;
  bool tooLong = false;
  const bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > smallBodyLimit) {
      tooLong = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLong) {
    sendError(res, 413, "the request body is too large");
    return std::nullopt;
  }
  if (!ok) {
    sendError(res, 400, "the request body was cut short");
    return std::nullopt;
  }
  return body;
}

std::optional<vq::Json> parseObject(std::string_view body, httplib::Response& res) {
  auto j = vq::parseJSON(body);
  if (!j) {
    sendError(res, 400, "malformed JSON: " + j.error().message());
    return std::nullopt;
  }
  if (!j->is_object()) {
    sendError(res, 400, "expected a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

void discardBody(const httplib::Request& req, const httplib::ContentReader& reader,
                 httplib::Response& res, size_t cap) {
  // A failed read sets the status; the answer already chosen stays.
  const int status = res.status;
  size_t seen = 0;
  auto sink = [&](const char*, size_t n) {
    seen += n;
    return seen <= cap;
  };
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, sink);
  } else {
    reader(sink);
  }
  res.status = status;
}

std::optional<std::string> stringField(const vq::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> intField(const vq::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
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

Incoming receiveBody(const Store& store, const httplib::ContentReader& reader, int64_t limit) {
  Incoming in;
  auto blob = IncomingBlob::create(store);
  if (!blob) {
    in.ioError = blob.error();
    return in;
  }
  in.blob = std::move(*blob);
  const bool ok =
      reader([&](const char* data, size_t n) { return takeFileBytes(in, limit, data, n); });
  if (!ok && !in.ioError) in.malformed = true;
  if (!ok) in.blob.reset();
  return in;
}

Incoming receiveForm(const Store& store, const httplib::ContentReader& reader, int64_t limit) {
  Incoming in;
  enum class Part { none, file, field, ignored } part = Part::none;
  bool seenFile = false;
  std::string* field = nullptr;
  const bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        if (header.name == "file") {
          if (seenFile) {
            in.malformed = true;  // one file per request
            return false;
          }
          seenFile = true;
          auto blob = IncomingBlob::create(store);
          if (!blob) {
            in.ioError = blob.error();
            return false;
          }
          in.blob = std::move(*blob);
          in.filename = header.filename;
          part = Part::file;
        } else if (header.filename.empty()) {
          if (in.fields.size() >= formFieldCount && !in.fields.count(header.name)) {
            in.malformed = true;
            return false;
          }
          field = &in.fields[header.name];
          field->clear();
          part = Part::field;
        } else {
          part = Part::ignored;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        switch (part) {
          case Part::file:
            return takeFileBytes(in, limit, data, n);
          case Part::field:
            if (field->size() + n > formFieldLimit) {
              in.malformed = true;
              return false;
            }
            field->append(data, n);
            return true;
          default:
            return true;
        }
      });
  if (!ok && !in.ioError) in.malformed = true;
  if (!ok) in.blob.reset();
  return in;
}

namespace {

struct OpenFile {
  explicit OpenFile(int f) : fd(f), buf(256 * 1024) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
  std::vector<char> buf;
};

}  // namespace

void sendBlobFile(httplib::Response& res, const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sendStateFailure(res, vq::Error::make("a stored file is missing: " + path));
    return;
  }
  res.status = 200;
  if (size == 0) {
    ::close(fd);
    res.set_content("", "application/octet-stream");
    return;
  }
  auto file = std::make_shared<OpenFile>(fd);
  res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             const size_t want = std::min(length, file->buf.size());
                             const ssize_t n = ::pread(file->fd, file->buf.data(), want,
                                                       static_cast<off_t>(offset));
                             if (n <= 0) return false;  // the file shrank: end the connection
                             return sink.write(file->buf.data(), static_cast<size_t>(n));
                           });
}

std::optional<int64_t> parseCount(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace vqd
