#include "upload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "log.h"
#include "pipe.h"
#include "pixeldrain.h"
#include "platform/files.h"
#include "transfer_watch.h"

namespace vq {
namespace {

constexpr const char* uploadName = "backup.vqs";
constexpr const char* containerType = "application/octet-stream";
constexpr size_t refusalLogLimit = 4096;
constexpr int completionAttempts = 3;
// The producer hands the pipe pieces of up to this size: a small file's
// container (or its whole form) crosses in one hand-off and one send.
constexpr size_t pipePieceBytes = 64 * 1024;
// A container up to a piece's size is made whole before it is sent, on the
// sending thread: a tree of small files pays no producer thread and no pipe
// hand-offs per file, and each holds no more than a streamed one's piece.
constexpr int64_t heldContainerBytes = pipePieceBytes;

using ContentFn = std::function<Error(Writer&)>;

// The server way's form around the container, which `content` writes.
Error writeBackupForm(MultipartWriter& mw, const ContentFn& content, const std::string& batch) {
  if (Error e = mw.beginFile("file", uploadName, containerType)) return e;
  if (Error e = content(mw.out())) return e;
  if (Error e = mw.field("title", "Encrypted file")) return e;
  if (Error e = mw.field("encrypted", "1")) return e;
  if (!batch.empty()) {
    if (Error e = mw.field("batch", batch)) return e;
  }
  return mw.close();
}

Result<UploadSource> openFile(const std::string& path) {
  auto file = platform::openRegularFile(path);
  if (!file) return file.error();
  std::FILE* f = file->stream;
  return UploadSource{std::make_unique<FileReader>(f, path), file->size};
}

// The task that produces the container into a pipe while the caller sends
// it. Joined on every way out; `finish` first closes the reading end so a
// producer blocked on a write gives up.
class Producer {
 public:
  template <class F>
  Producer(Pipe& pipe, F&& body) : pipe_(pipe) {
    thread_ = std::thread([this, body = std::forward<F>(body)]() mutable {
      result_ = body();
      pipe_.closeWrite(result_);
    });
  }
  ~Producer() { (void)finish({}); }  // a caller that returned early has its error

  // Stops the task (with `why` for its pending write) and returns its result.
  Error finish(const Error& why) {
    pipe_.closeRead(why);
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Pipe& pipe_;
  std::thread thread_;
  Error result_;
};

// A storage answer that came before the whole container was taken would
// leave a cut-off file behind: that is no success.
constexpr const char* earlyStorageAnswer =
    "the storage API answered before the whole file was sent";

// The container of a small file, made before anything is sent: a file that
// cannot be read costs no upload token.
Result<std::vector<uint8_t>> wholeContainer(UploadSource& src, const FileMeta& meta,
                                            const SecretBytes& master, bool& grew) {
  ExactLengthReader file(*src.reader, src.size, true);
  std::vector<uint8_t> whole;
  whole.reserve(static_cast<size_t>(containerLength(meta, src.size)));
  MemoryWriter out(whole);
  if (Error e = encryptStream(out, file, meta, master)) return e;
  grew = grew || file.grew();
  return whole;
}

// Sends a container made whole to the storage API under `key`; `sent` is
// how many of its bytes were taken.
Result<PixeldrainUpload> storeWhole(const std::string& key, const std::vector<uint8_t>& whole,
                                    int64_t& sent) {
  SpanReader body(whole);
  auto up = uploadToPixeldrain(key, uploadName, body, static_cast<int64_t>(whole.size()));
  sent = static_cast<int64_t>(body.pos());
  if (up && body.pos() != whole.size()) return Error::make(earlyStorageAnswer);
  return up;
}

// Streams the container to the storage API under `key` while a producer
// makes it; `sent` is how many of its bytes were taken.
Result<PixeldrainUpload> storeStreamed(const std::string& key, UploadSource& src,
                                       const FileMeta& meta, const SecretBytes& master,
                                       int64_t& sent, bool& grew) {
  ExactLengthReader file(*src.reader, src.size, true);
  Pipe pipe;
  Producer producer(pipe, [&] {
    WriteBuffer out(pipe.writer(), pipePieceBytes);
    Error err = encryptStream(out, file, meta, master);
    return err ? err : out.flush();
  });
  countingReader counted(pipe.reader());
  auto up = uploadToPixeldrain(key, uploadName, counted, containerLength(meta, src.size));
  sent = counted.n();
  if (!up) {
    (void)producer.finish(up.error());  // it failed because the upload did
    return up.error();
  }
  // See `earlyStorageAnswer`: the producer fails when its bytes were not all taken.
  if (Error e = producer.finish({})) return e;
  grew = grew || file.grew();
  return up;
}

// Opens the file to send its first `meta.Size` bytes: the size the walk saw.
// A file that is longer by now is being written to and is stored up to
// there (`grew`); a shorter one cannot give them.
Result<UploadSource> openPrefix(const std::string& path, const FileMeta& meta, bool& grew) {
  auto src = openUploadSource(path);
  if (!src) return src;
  if (src->size < meta.Size) return errSizeChanged;
  grew = src->size > meta.Size;
  src->size = meta.Size;
  return src;
}

}  // namespace

std::function<Result<UploadSource>(const std::string&)> openUploadSource = openFile;

bool sentWhole(const FileMeta& meta, int64_t size) {
  return containerLength(meta, size) <= heldContainerBytes;
}

std::function<void(std::chrono::seconds)> uploadRetryWait = [](std::chrono::seconds s) {
  (void)sleepUnlessStopped(s);
};

Error uploadEncryptedDirect(const Client& c, const std::string& path, const FileMeta& meta,
                            const SecretBytes& master, const std::string& batch, bool* grewOut) {
  bool grew = false;
  auto src = openPrefix(path, meta, grew);
  if (!src) return src.error();
  std::optional<std::vector<uint8_t>> whole;
  if (sentWhole(meta, src->size)) {
    auto made = wholeContainer(*src, meta, master, grew);
    if (!made) return made.error();
    whole = std::move(*made);
  }
  auto token = c.MintStoweldDirectUploadToken(encryptedSize(src->size), batch);
  if (!token) return token.error();
  auto key = c.FetchDirectUploadKey(*token);
  if (!key) return key.error();

  int64_t sent = 0;
  auto up =
      whole ? storeWhole(*key, *whole, sent) : storeStreamed(*key, *src, meta, master, sent, grew);
  if (!up) return up.error();

  CompletionAnswer last;
  for (int attempt = 1; attempt <= completionAttempts; ++attempt) {
    last = c.ReportDirectUploadComplete(*token, up->id, up->sha256Hex, containerType, 0, sent);
    if (!last.err && last.status == 201) {
      if (grewOut != nullptr) *grewOut = grew;
      return {};
    }
    if (last.err.is(errStopped)) return last.err;
    uploadRetryWait(std::chrono::seconds(attempt));
  }
  if (last.err) return last.err;
  return uploadError(last.status);
}

Error uploadEncryptedViaServer(const Client& c, const std::string& path, const FileMeta& meta,
                               const SecretBytes& master, const std::string& batch, bool* grewOut) {
  bool grew = false;
  auto src = openPrefix(path, meta, grew);
  if (!src) return src.error();

  Pipe pipe;
  WriteBuffer pieces(pipe.writer(), pipePieceBytes);
  auto form = MultipartWriter::make(pieces);
  if (!form) return form.error();
  MultipartWriter& mw = *form;
  Request req = c.request("POST", "/api/stoweld/upload");
  req.setHeader("Content-Type", mw.contentType());
  req.bodyReader = &pipe.reader();
  req.bodyLength = mw.measure([&](MultipartWriter& m) {
    return writeBackupForm(
        m, [](Writer&) { return Error{}; }, batch);
  }) + containerLength(meta, src->size);

  ExactLengthReader file(*src->reader, src->size, true);
  Producer producer(pipe, [&] {
    Error err = writeBackupForm(
        mw, [&](Writer& out) { return encryptStream(out, file, meta, master); }, batch);
    return err ? err : pieces.flush();
  });

  auto resp = c.http().send(req);
  if (!resp) {
    (void)producer.finish(resp.error());  // it failed because the request did
    return resp.error();
  }
  const int status = (*resp)->status();
  if (status == 201) {
    if (Error e = producer.finish({})) return e;
    if (grewOut != nullptr) *grewOut = grew || file.grew();
    return {};
  }
  auto head = (*resp)->readUpTo(refusalLogLimit);
  logLine("stoweld: upload of " + path + " failed (" + std::to_string(status) +
          "): " + (head ? *head : std::string()));
  return uploadError(**resp);
}

Error UploadEncrypted(const Client& c, const std::string& path, const FileMeta& meta,
                      const SecretBytes& master, const std::string& batch, bool* grew) {
  Error direct = uploadEncryptedDirect(c, path, meta, master, batch, grew);
  if (!direct) return {};
  if (const auto* ue = errorAs<UploadError>(direct); ue != nullptr && ue->Fatal()) return direct;
  if (direct.is(errStopped)) return direct;
  if (!direct.is(errNoDirectUpload)) {
    logLine("stoweld: direct upload of " + path + " failed (" + direct.message() +
            ") — sending through the server instead");
  }
  return uploadEncryptedViaServer(c, path, meta, master, batch, grew);
}

}  // namespace vq
