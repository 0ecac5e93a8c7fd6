/*
 * Checks the file identifier, prepares the inbox folder, sends the request and opens the part
 * file, returning an error at the first step that fails. A detached thread then copies the body
 * and reports the outcome as a desktop notification. The returned path may therefore name a file
 * that isn't there yet, and a failed copy reaches the user but not the caller.
 */
#include "direct_download.h"

#include <memory>
#include <thread>

#include "inbox.h"
#include "pixeldrain.h"
#include "platform/desktop.h"
#include "platform/files.h"

namespace vq {

Result<std::string> startKeyedDownload(const std::string& key, const std::string& pixeldrainID,
                                       const std::string& name) {
  if (!isPixeldrainID(pixeldrainID)) return Error::make("bad file id");
  auto dir = inboxFolder();
  if (!dir) return dir.error();
  if (Error e = platform::makeFolders(*dir, 0755)) return e;

  auto resp = sendPixeldrainDownload(pixeldrainDownloadRequest(pixeldrainID, key));
  if (!resp) return Error::wrap("can't reach Pixeldrain", resp.error());
  if ((*resp)->status() != 200) return pixeldrainRefusal(**resp, true);

  // Opened only after a 200 answer, so a refused download leaves no part file behind.
  auto part = PartFile::open(*dir, name, 0644);
  if (!part) return part.error();
  const std::string finalPath = part->finalPath();

  // The task owns the answer and the part file until its notification.
  auto body = std::shared_ptr<Response>(std::move(*resp));
  // Must follow the copy of finalPath above, because the part file is moved from here.
  auto file = std::make_shared<PartFile>(std::move(*part));
  std::thread([body, file] {
    const std::string& path = file->finalPath();
    if (Error e = file->fill(*body)) {
      platform::notify("Velquin",
                       "Could not download " + platform::baseName(path) + ": " + e.message());
    } else {
      platform::notify("Velquin", "Downloaded " + platform::baseName(path) + " — saved in " +
                                      platform::parentPath(path));
    }
  }).detach();
  return finalPath;
}

}  // namespace vq
