// Backup upload: one changed file of a watched folder stored in the account
// as an encrypted container, produced while it is sent.
//
// The direct way mints a one-time upload token, exchanges it for a storage
// key, streams the container to the storage API and reports completion to
// the server (three attempts, waiting 1, 2 and 3 s after each failure). The
// server way posts the container in a streamed multipart form. A fatal
// `UploadError` of the direct way ends the call; `errNoDirectUpload` falls
// back silently; any other direct failure is logged and falls back.
//
// Neither way writes the container to disk. The direct way makes a small
// file's container whole (up to 64 KiB, `sentWhole`) before its first
// request; otherwise an encryptor task fills a bounded pipe that the HTTP
// body drains. Both declare the body's exact length in advance: the
// container's follows from the file's size and its metadata, the form's
// envelope from its boundary and fields.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client.h"
#include "crypto.h"
#include "error.h"
#include "secret_bytes.h"

namespace vq {

// No error: stored by either way. Otherwise the error of the way tried last.
// The container holds the file's first `meta.Size` bytes, the size the walk
// saw: a file longer by then (being appended to) is stored up to there and
// `*grew` set; a shorter one fails with `errSizeChanged`.
Error UploadEncrypted(const Client& c, const std::string& path, const FileMeta& meta,
                      const SecretBytes& master, const std::string& batch, bool* grew = nullptr);

// Whether the direct way makes this file's container whole before sending
// it, instead of streaming it.
bool sentWhole(const FileMeta& meta, int64_t size);

Error uploadEncryptedDirect(const Client& c, const std::string& path, const FileMeta& meta,
                            const SecretBytes& master, const std::string& batch,
                            bool* grew = nullptr);
Error uploadEncryptedViaServer(const Client& c, const std::string& path, const FileMeta& meta,
                               const SecretBytes& master, const std::string& batch,
                               bool* grew = nullptr);

// An opened file to upload and its size when it was opened. The upload
// takes exactly `meta.Size` bytes: a file that is shorter, or shrinks while
// it is read, fails with `errSizeChanged` and its body is never completed.
struct UploadSource {
  std::unique_ptr<Reader> reader;
  int64_t size = 0;
};
// Opens the file for reading. Replaceable so that tests can make a file
// fail part of the way through.
extern std::function<Result<UploadSource>(const std::string& path)> openUploadSource;

// How the completion report waits between attempts; tests replace it to
// record the waits instead of sleeping.
extern std::function<void(std::chrono::seconds)> uploadRetryWait;

}  // namespace vq
