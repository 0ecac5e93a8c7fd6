// Send mode: files named on the command line go into the account as they
// are (not encrypted), optionally with a share link copied to the clipboard.
//
// One file goes straight to storage when the server offers a direct upload
// (mint a token, fetch a key, upload, report completion), otherwise through
// the server in a streamed multipart form. A fatal `UploadError` of the
// direct way is final; any other direct failure falls back to the server
// way, which is tried up to three times. Waits between attempts go through
// `uploadRetryWait` (upload.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client.h"
#include "error.h"

namespace vq {

struct SentFile {
  std::string Title;
  std::string Link;  // empty when no link was made
};

// Called with (bytes read so far, file size) as the file is read for sending.
using SendProgress = std::function<void(int64_t sent, int64_t total)>;

struct SendArgs {
  std::vector<std::string> files;
  int64_t linkHours = 0;
};
// "--link <hours>" anywhere (the last one counts); every other non-empty
// argument is a path.
Result<SendArgs> parseSendArgs(const std::vector<std::string>& args);

// The arguments after "--send"; returns the exit status: 0 all sent, 1 not
// paired or a file failed, 2 wrong arguments (message on standard error).
int runSend(const std::vector<std::string>& args);

Result<SentFile> SendFileProgress(const Client& c, const std::string& path, int64_t linkHours,
                                  const SendProgress& onProgress);
Result<SentFile> SendFile(const Client& c, const std::string& path, int64_t linkHours);

// The two ways, each one attempt of the whole exchange.
Result<SentFile> sendDirect(const Client& c, const std::string& path, int64_t linkHours,
                            const SendProgress& onProgress);
Result<SentFile> sendFileOnce(const Client& c, const std::string& path, int64_t linkHours,
                              const SendProgress& onProgress);

// The MIME type registered for the extension of `path` (from the last "."
// after the last "/" or "\"); empty when there is none or none is registered.
std::string mimeTypeOfPath(const std::string& path);

}  // namespace vq
