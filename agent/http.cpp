#include "http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "bandwidth.h"
#include "crypto.h"
#include "encoding.h"
#include "platform/http_transport.h"
#include "platform/platform.h"
#include "settings.h"

namespace vq {
namespace {

// The default transport gives up on a connection (TCP and TLS) after this.
constexpr std::chrono::seconds defaultConnectLimit{30};

bool equalFold(std::string_view a, std::string_view b) {
  // The lengths are compared first because std::equal takes its count from a alone. The casts are
  // needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "Get", "Post": the method as transport errors name it.
std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

// Created on first use and then shared by all calls of send and sendWithLimits, while each
// HttpClient has a pool of its own.
std::shared_ptr<HttpClient::Pool> defaultPool() {
  static std::shared_ptr<HttpClient::Pool> pool = platform::newHttpPool();
  return pool;
}

}  // namespace

const Error errStoppedAnswering = Error::make("the server stopped answering");

TransportError::TransportError(std::string message, TransportFailure kind)
    : ErrorRep(std::move(message)), failure(kind) {}

Error transportError(std::string message, TransportFailure failure) {
  return Error(std::make_shared<const TransportError>(std::move(message), failure));
}

std::chrono::milliseconds transferIdle() {
  return limitShortenedByTest("VELQUIN_TEST_TRANSFER_IDLE_MS", transferIdleLimit);
}

std::string escapePathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The test for zero is needed because strchr also finds the string's terminator, so a NUL byte
    // would pass unescaped. '/' isn't in the list, so the text stays one path segment: "a b/c"
    // becomes "a%20b%2Fc".
    if (alnum || (c != 0 && std::strchr("-_.~$&+:=@", ch) != nullptr)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Multipart form

namespace {

// A name as one quoted header value: `"` and `\\` escaped with a backslash,
// CR, LF and every other control character percent-encoded (RFC 7578,
// section 4.2), so no name can end its header line or add one.
std::string quotedValue(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Error writeText(Writer& w, std::string_view text) { return w.write(bytesOf(text)); }

}  // namespace

// The boundary is 30 random bytes as 60 hex characters. Contents are never searched for it; its
// randomness is what keeps it from turning up in them.
Result<MultipartWriter> MultipartWriter::make(Writer& w) {
  auto random = randomBytes(30);
  if (!random) return random.error();
  return MultipartWriter(w, hexEncode(*random));
}

std::string MultipartWriter::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartWriter::beginPart(const std::string& headers) {
  // The line break before a boundary belongs to the delimiter, not to the preceding content, so
  // the first part goes without one. The headers must already end in a line break; the one added
  // here makes the blank line before the content.
  std::string head = (first_ ? "--" : "\r\n--") + boundary_ + "\r\n" + headers + "\r\n";
  first_ = false;
  return writeText(*w_, head);
}

Error MultipartWriter::beginFile(std::string_view field, std::string_view filename,
                                 std::string_view contentType) {
  return beginPart("Content-Disposition: form-data; name=\"" + quotedValue(field) +
                   "\"; filename=\"" + quotedValue(filename) +
                   "\"\r\nContent-Type: " + std::string(contentType) + "\r\n");
}

Error MultipartWriter::field(std::string_view name, std::string_view value) {
  if (Error e =
          beginPart("Content-Disposition: form-data; name=\"" + quotedValue(name) + "\"\r\n")) {
    return e;
  }
  return writeText(*w_, value);
}

Error MultipartWriter::close() {
  return writeText(*w_, (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n");
}

// Runs the callback against a writer that only counts, using the same boundary, so the form's
// length is known before it is sent. The count holds only if the callback writes as many bytes as
// the real form will; content it leaves out must be added by the caller.
int64_t MultipartWriter::measure(const std::function<Error(MultipartWriter&)>& parts) const {
  class Counter final : public Writer {
   public:
    Error write(std::span<const uint8_t> data) override {
      n += static_cast<int64_t>(data.size());
      return {};
    }
    int64_t n = 0;
  } counter;
  MultipartWriter form(counter, boundary_);
  (void)parts(form);
  return counter.n;
}

// ---------------------------------------------------------------------------
// Request

void Request::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Request::setBasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  // User "a" with password "b" gives "Basic YTpi". The receiver splits the pair at the first
  // colon, so the user name can't contain one.
  setHeader("Authorization", "Basic " + base64Encode(bytesOf(pair)));
  std::fill(pair.begin(), pair.end(), '\0');
}

void Request::setBearerAuth(std::string_view token) {
  setHeader("Authorization", "Bearer " + std::string(token));
}

void Request::setJSONBody(const Json& value) {
  body = writeJSON(value);
  // Drops any reader set earlier, so the JSON text is the request's only body.
  bodyReader = nullptr;
  setHeader("Content-Type", "application/json");
}

// ---------------------------------------------------------------------------
// Response

Response::Response(std::unique_ptr<Impl> impl, std::unique_ptr<Reader> body)
    : body_(std::move(body)), impl_(std::move(impl)) {}
Response::~Response() = default;

int Response::status() const { return impl_->status; }

// With repeated fields the first one counts. A missing field and an empty one both give an empty
// string.
std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : impl_->headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

Result<size_t> Response::read(std::span<uint8_t> out) {
  auto n = impl_->read(out);
  if (n) downloadBudget().take(static_cast<int64_t>(*n));
  return n;
}

Result<std::string> Response::readUpTo(size_t limit) {
  std::string out;
  uint8_t chunk[16384];
  while (out.size() < limit) {
    // Keeps the total within the limit: for 20,000 bytes the first read asks for 16,384 and, if
    // that is filled, the next for 3,616. A result of exactly limit bytes may be cut short, as the
    // rest isn't looked at. A read error discards what was collected.
    const size_t want = std::min(sizeof chunk, limit - out.size());
    auto r = read(std::span<uint8_t>(chunk, want));
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(reinterpret_cast<const char*>(chunk), *r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sending

namespace {

// A request's streamed body as the transport pulls it: each piece waits for
// the upload budget before it goes out.
class BudgetedBody final : public Reader {
 public:
  explicit BudgetedBody(Reader& body) : body_(body) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = body_.read(buf);
    if (n) uploadBudget().take(static_cast<int64_t>(*n));
    return n;
  }

 private:
  Reader& body_;
};

Result<ResponsePtr> perform(const std::shared_ptr<HttpClient::Pool>& pool, const Request& req,
                            HttpLimits limits) {
  // A transfer that no overall limit bounds must not hang on a silent peer.
  if (limits.total.count() == 0 && limits.idle.count() == 0) limits.idle = transferIdle();
  const bool hasBody = req.bodyReader != nullptr || !req.body.empty() || req.method == "POST" ||
                       req.method == "PUT" || req.method == "PATCH";
  const platform::HttpSend send{req, hasBody,
                                methodWord(req.method) + " " + vq::quoted(req.url) + ": ", limits,
                                currentTransferWatch()};

  // A line break in a header would let a value (a pasted device code, say)
  // add headers of its own; such a request is not sent at all.
  for (const auto& [name, value] : req.headers) {
    const auto bad = [](const std::string& t) {
      return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    if (name.empty() || bad(name) || name.find(':') != std::string::npos) {
      return Error::make(send.errorPrefix + "invalid header field name " + vq::quoted(name));
    }
    if (bad(value)) {
      return Error::make(send.errorPrefix + "invalid header field value for " + vq::quoted(name));
    }
  }

  // A body in memory is small (a command, a container of a small file):
  // it waits for the budget whole before it is sent. A streamed one goes
  // through the budget piece by piece.
  Request budgeted;
  std::unique_ptr<Reader> body;
  if (req.bodyReader == nullptr) {
    uploadBudget().take(static_cast<int64_t>(req.body.size()));
  } else {
    body = std::make_unique<BudgetedBody>(*req.bodyReader);
    budgeted = req;
    budgeted.bodyReader = body.get();
  }
  const platform::HttpSend sending{body ? budgeted : req, send.hasBody, send.errorPrefix,
                                   send.limits, send.watch};
  auto transfer = platform::startHttpTransfer(pool, sending);
  if (!transfer) return transfer.error();
  return std::make_unique<Response>(std::move(*transfer), std::move(body));
}

}  // namespace

Result<ResponsePtr> send(const Request& req, std::chrono::milliseconds total) {
  HttpLimits limits;
  limits.total = total;
  return sendWithLimits(req, limits);
}

Result<ResponsePtr> sendWithLimits(const Request& req, const HttpLimits& limits) {
  HttpLimits l = limits;
  // Zero means unset here and becomes 30 seconds. HttpClient::send passes its limits on unchanged,
  // so this default doesn't apply there.
  if (l.connect.count() == 0) l.connect = defaultConnectLimit;
  return perform(defaultPool(), req, l);
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), pool_(platform::newHttpPool()) {}

HttpClient::~HttpClient() = default;

Result<ResponsePtr> HttpClient::send(const Request& req) const {
  return perform(pool_, req, limits_);
}

}  // namespace vq
