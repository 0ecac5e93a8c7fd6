/*
 * Sends files in the clear from the command line and reports the outcome as a desktop notification
 * and an exit status. runSend parses the arguments and loads the configuration, then passes the
 * paths one by one to SendFileProgress, which tries sendDirect first and sendFileOnce after it.
 * Both routes read the file through the same chain, StdioReader inside ExactLengthReader inside
 * countingReader. The direct route hands that chain to the storage upload and then reports
 * completion with the token it minted. The server route feeds it into a multipart form that a
 * second thread writes into a pipe while the HTTP client reads from the other end.
 */
#include "send.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "config.h"
#include "log.h"
#include "pipe.h"
#include "pixeldrain.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "upload.h"

namespace vq {
namespace {

constexpr int uploadAttempts = 3;
constexpr int completionAttempts = 3;
constexpr int serverAttempts = 3;
// Caps how much of the server's answer is read into memory: 1 << 20 is 1,048,576 bytes.
constexpr size_t sendAnswerLimit = 1 << 20;

// The send mode's notifications: each replaces the one before it.
struct sendNotice {
  // Handed back to notifyReplace on the next call, which is how a later message takes the place of
  // the earlier one.
  std::string id;
  int lastPct = -1;
  std::chrono::steady_clock::time_point lastShow;

  void show(const std::string& msg) {
    id = platform::notifyReplace(id, "Velquin", msg);
    lastShow = std::chrono::steady_clock::now();
  }
};

// An open regular file that is closed on every way out.
struct OpenedFile {
  std::FILE* stream = nullptr;
  int64_t size = 0;

  OpenedFile(std::FILE* f, int64_t n) : stream(f), size(n) {}
  // Nulls the source's stream, so the moved-from object's destructor skips fclose and the file is
  // closed once.
  OpenedFile(OpenedFile&& o) noexcept : stream(std::exchange(o.stream, nullptr)), size(o.size) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (stream != nullptr) std::fclose(stream);
  }
};

// Borrows both the stream and the path string: path_ is a reference, so the caller's string must
// outlive the reader, and closing the file stays with OpenedFile.
class StdioReader : public Reader {
 public:
  StdioReader(std::FILE* f, const std::string& path) : f_(f), path_(path) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    const size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    // A short read before an I/O error is returned as data first; the error surfaces on a call
    // that yields nothing. Zero bytes without an error means end of file.
    if (n == 0 && std::ferror(f_) != 0) return Error::make("read " + path_ + ": I/O error");
    return n;
  }

 private:
  std::FILE* f_;
  const std::string& path_;
};

// Accepts a whole non-negative decimal number. from_chars takes no leading plus, so one is
// stripped first: "+24" gives 24. "1.5" fails because parsing stops before the end, "-1" fails the
// range test, and a number too large for int64_t fails through ec.
bool parseHours(const std::string& text, int64_t& out) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// The "link"."url" of an answer; empty when "link" is null or missing.
Error readLink(const Json& obj, std::string& url) {
  auto it = obj.find("link");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error::make("json: cannot decode the link");
  return JsonFields(*it).text("url", url).error();
}

Result<SentFile> decodeDirectAnswer(const std::string& body) {
  auto obj = parseJSONObject(body);
  if (!obj) return obj.error();
  SentFile out;
  if (Error e = JsonFields(*obj).text("title", out.Title).error()) return e;
  if (Error e = readLink(*obj, out.Link)) return e;
  return out;
}

// Here the title sits inside "file", while the direct answer has it at the top level. For example,
// {"file":{"title":"a.txt"},"link":null} gives Title "a.txt" and an empty Link.
Result<SentFile> decodeServerAnswer(const std::string& body) {
  auto obj = parseJSONObject(body);
  if (!obj) return obj.error();
  SentFile out;
  if (auto f = obj->find("file"); f != obj->end() && !f->is_null()) {
    if (!f->is_object()) return Error::make("json: cannot decode the file");
    if (Error e = JsonFields(*f).text("title", out.Title).error()) return e;
  }
  if (Error e = readLink(*obj, out.Link)) return e;
  return out;
}

// Opens the regular file at `path` for sending.
Result<OpenedFile> openForSending(const std::string& path) {
  auto f = platform::openRegularFile(path);
  if (!f) return f.error();
  return OpenedFile(f->stream, f->size);
}

// The server way's form: the file's content from `content` (left out when
// null), then the link hours when a link is wanted.
Error writeSendForm(MultipartWriter& mw, const std::string& name, int64_t linkHours,
                    Reader* content) {
  // Each step runs only if the earlier ones succeeded, so the first error is the one returned.
  // Zero link hours leaves the field out altogether.
  Error e = mw.beginFile("file", name, "application/octet-stream");
  if (!e && content != nullptr) e = copyStream(mw.out(), *content).error();
  if (!e && linkHours >= 1) e = mw.field("link_hours", std::to_string(linkHours));
  if (!e) e = mw.close();
  return e;
}

Error onlyFiles() { return Error::make("only files can be sent, not folders"); }

void waitSeconds(int s) { uploadRetryWait(std::chrono::seconds(s)); }

}  // namespace

Result<SendArgs> parseSendArgs(const std::vector<std::string>& args) {
  SendArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--link") {
      if (i + 1 >= args.size() || !parseHours(args[i + 1], out.linkHours)) {
        return Error::make("--link needs a number of hours");
      }
      // Steps over the value just parsed, so that {"--link", "24", "a.txt"} yields 24 hours and
      // one file rather than a file called "24".
      ++i;
      continue;
    }
    if (!args[i].empty()) out.files.push_back(args[i]);
  }
  if (out.files.empty()) return Error::make("no file to send");
  return out;
}

int runSend(const std::vector<std::string>& args) {
  auto parsed = parseSendArgs(args);
  if (!parsed) {
    printMessage(stderr, parsed.error().message());
    return 2;
  }
  auto cfg = loadConfig();
  if (!cfg || cfg->ServerURL.empty() || cfg->DeviceToken.empty()) {
    platform::notify("Velquin", "Connect this computer first: open Velquin Backup once.");
    return 1;
  }
  applyBandwidthLimits(*cfg);
  const auto client = NewClient(cfg->ServerURL, cfg->DeviceToken);
  const auto& files = parsed->files;

  sendNotice notice;
  notice.show(files.size() == 1 ? "Sending " + platform::baseName(files[0]) + "…"
                                : "Sending " + std::to_string(files.size()) + " files…");
  int sent = 0, failed = 0;
  std::string lastErr, lastLink;
  // A failed file does not stop the ones after it. Only the last error and the last non-empty link
  // are kept for the closing message.
  for (const auto& path : files) {
    notice.lastPct = -1;
    auto r = SendFileProgress(*client, path, parsed->linkHours, [](int64_t, int64_t) {});
    if (!r) {
      ++failed;
      lastErr = platform::baseName(path) + ": " + r.error().message();
      continue;
    }
    ++sent;
    if (!r->Link.empty()) lastLink = r->Link;
  }

  if (failed > 0) {
    notice.show(sent == 0 ? lastErr
                          : std::to_string(sent) + " sent, " + std::to_string(failed) +
                                " failed. " + lastErr);
    return 1;
  }
  if (!lastLink.empty()) {
    if (!platform::copyToClipboard(lastLink)) {
      notice.show("Sent. The link is copied — paste it wherever you like.");
    } else {
      notice.show("Sent. Link: " + lastLink);
    }
    return 0;
  }
  notice.show("Sent to Velquin (" + std::to_string(sent) + ").");
  return 0;
}

Result<SentFile> SendFile(const Client& c, const std::string& path, int64_t linkHours) {
  return SendFileProgress(c, path, linkHours, {});
}

Result<SentFile> SendFileProgress(const Client& c, const std::string& path, int64_t linkHours,
                                  const SendProgress& onProgress) {
  auto direct = sendDirect(c, path, linkHours, onProgress);
  if (direct) return direct;
  const Error& err = direct.error();
  if (const auto* ue = errorAs<UploadError>(err); ue != nullptr && ue->Fatal()) return err;
  // errNoDirectUpload is the expected way of declining the direct route, so it falls through
  // without a log line.
  if (!err.is(errNoDirectUpload)) {
    logLine("send: direct upload failed (" + err.message() +
            ") — sending through the server instead");
  }
  for (int attempt = 1;; ++attempt) {
    auto r = sendFileOnce(c, path, linkHours, onProgress);
    if (r) return r;
    // An UploadError ends the retries at once, as does the third attempt. Other errors are retried
    // after 2 and then 4 seconds.
    if (errorAs<UploadError>(r.error()) != nullptr || attempt == serverAttempts) return r;
    waitSeconds(2 * attempt);
  }
}

Result<SentFile> sendDirect(const Client& c, const std::string& path, int64_t linkHours,
                            const SendProgress& onProgress) {
  bool isDir = false;
  if (auto info = platform::fileInfo(path); info) isDir = info->isDir;
  // Declining instead of failing lets sendFileOnce give the user its message about folders. Empty
  // files are declined below in the same way and go through the server. When fileInfo fails, isDir
  // stays false and opening the file reports the problem.
  if (isDir) return errNoDirectUpload;
  auto file = openForSending(path);
  if (!file) return file.error();
  if (file->size < 1) return errNoDirectUpload;
  const std::string name = platform::baseName(path);

  auto token = c.MintDirectUploadToken(name, file->size);
  if (!token) return token.error();
  auto key = c.FetchDirectUploadKey(*token);
  if (!key) return key.error();

  Result<PixeldrainUpload> up = Error::make("no attempt");
  for (int attempt = 1; attempt <= uploadAttempts; ++attempt) {
    // An earlier attempt may have left the stream anywhere, so each one rewinds and builds fresh
    // readers. fseek resets the end-of-file mark but not the error mark; without clearerr, an old
    // read error would make StdioReader report a failure at the next end of file.
    if (std::fseek(file->stream, 0, SEEK_SET) != 0) return Error::make("seek " + path + " failed");
    std::clearerr(file->stream);
    StdioReader src(file->stream, path);
    ExactLengthReader exact(src, file->size);
    countingReader counted(exact, file->size, onProgress);
    up = uploadToPixeldrain(*key, name, counted, file->size);
    if (up) break;
    if (attempt < uploadAttempts) waitSeconds(2 * attempt);
  }
  if (!up) return up.error();

  CompletionAnswer last;
  // Only the report is repeated here, with the same token and upload id; the file's bytes are not
  // sent again. Status 201 alone counts as success, and after the last attempt a transport error
  // takes precedence over the status.
  for (int attempt = 1; attempt <= completionAttempts; ++attempt) {
    last = c.ReportDirectUploadComplete(*token, up->id, up->sha256Hex, mimeTypeOfPath(path),
                                        linkHours, 0);
    if (!last.err && last.status == 201) return decodeDirectAnswer(last.body);
    waitSeconds(attempt);
  }
  if (last.err) return last.err;
  return uploadError(last.status);
}

Result<SentFile> sendFileOnce(const Client& c, const std::string& path, int64_t linkHours,
                              const SendProgress& onProgress) {
  bool isDir = false;
  if (auto info = platform::fileInfo(path); info) isDir = info->isDir;
  if (isDir) return onlyFiles();
  auto file = openForSending(path);
  if (!file) return file.error();

  Pipe pipe;
  auto form = MultipartWriter::make(pipe.writer());
  if (!form) return form.error();
  MultipartWriter& mw = *form;
  const std::string name = platform::baseName(path);
  Request req = c.request("POST", "/api/agent/send");
  req.setHeader("Content-Type", mw.contentType());
  req.bodyReader = &pipe.reader();
  // The body length has to be known before the form is written. The same writeSendForm runs once
  // without content to count everything around the file, and the file's size is added: 300 bytes
  // of form and a 1000-byte file give 1300. A change to the form's fields must therefore stay
  // inside writeSendForm, or the declared length and the bytes sent would differ.
  req.bodyLength = mw.measure([&](MultipartWriter& m) {
    return writeSendForm(m, name, linkHours, nullptr);
  }) + file->size;

  StdioReader src(file->stream, path);
  ExactLengthReader exact(src, file->size);
  countingReader counted(exact, file->size, onProgress);
  // The form's result is passed to closeWrite, so the reading end learns whether the body finished
  // or broke off.
  std::thread producer([&] { pipe.closeWrite(writeSendForm(mw, name, linkHours, &counted)); });
  // Runs on every return below, since destroying a thread that is still joinable ends the process.
  // The read end is closed before joining so that a producer still writing is not left waiting for
  // a reader that has gone. It is declared after the pipe, form and readers, which the producer
  // uses by reference, so it is destroyed before them.
  struct Join {
    Pipe& pipe;
    std::thread& t;
    ~Join() {
      pipe.closeRead();
      t.join();
    }
  } join{pipe, producer};

  auto resp = c.http().send(req);
  if (!resp) return resp.error();
  if ((*resp)->status() != 201) return uploadError((*resp)->status());
  auto body = (*resp)->readUpTo(sendAnswerLimit);
  if (!body) return body.error();
  return decodeServerAnswer(*body);
}

std::string mimeTypeOfPath(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: in "/a.d/notes" the last dot is at 2 and the last
  // separator at 4, so the result is empty.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  const std::string type =
      platform::mimeTypeFor(path.substr(sep == std::string::npos ? 0 : sep + 1));
  // The desktop names the generic type when nothing is registered.
  if (type == "application/octet-stream") return "";
  return type;
}

}  // namespace vq
