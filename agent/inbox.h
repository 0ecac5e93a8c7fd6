// The inbox: work started elsewhere for this computer. Every 30 seconds the
// agent asks the server for its inbox; transfers are downloaded from storage
// into the inbox folder, copies are downloaded anonymously and sent on into
// the user's own account. Each item is acknowledged with its outcome, then
// the user is told in a notification.
//
// Downloads never leave a partial file under a final name: they are written
// to "<final>.part", created exclusively, and renamed at the end to a name
// nothing holds.
#pragma once

#include <memory>
#include <string>

#include "client.h"
#include "error.h"
#include "http.h"
#include "platform/files.h"

namespace vq {

// Polls at once and then 30 seconds after the end of each poll; never returns.
[[noreturn]] void runInboxLoop();

// One poll: copies first, then transfers, one item at a time.
void pollInbox();

// Downloads a transfer into the inbox folder; returns the final path.
Result<std::string> receiveTransfer(const inboxTransfer& t);

// Downloads a shared storage file into a hidden temporary folder in the
// inbox folder (removed whatever happens) and sends it into the account
// without a link.
Error copyIntoOwnPixeldrain(const Client& client, const inboxTransfer& t);

// "<download folder>/Velquin": the desktop's download folder, or
// "<home>/Downloads" when the desktop names none. Fails only when the home
// folder cannot be determined.
Result<std::string> inboxFolder();

// A file name that every supported file system accepts: forbidden
// characters and the controls that change the direction text shows in
// (bidirectional embeddings, overrides, isolates and marks) become "_",
// outer white space and leading dots go, at most 150
// bytes (keeping a short extension, never splitting a UTF-8 character),
// "file" when nothing is left.
std::string safeFileName(const std::string& name);

// A path in `dir` for `name` at which nothing exists: the name itself, else
// "base (1).ext" … "base (999).ext", else "base (<unix seconds>).ext".
std::string uniquePath(const std::string& dir, const std::string& name);

// A download being written to "<final>.part" in a folder held open
// (platform::HeldFolder): the part file is made there exclusively and never
// through a link, and renamed there without replacing anything.
class PartFile {
 public:
  // Picks the final name with `uniquePath`'s rule for `safeFileName(name)`
  // in `dir` and creates the ".part" file exclusively with `mode`.
  static Result<PartFile> open(const std::string& dir, const std::string& name, unsigned mode);

  const std::string& finalPath() const { return final_; }
  // Copies `body` into the part file, closes it and renames it to the final
  // path without replacing anything: a name taken meanwhile gives the next
  // free one (`finalPath` then names it). On any failure the part file is
  // removed and the error returned.
  Error fill(Reader& body);

 private:
  void pickFinalName();
  Error placeWithoutReplacing();

  std::unique_ptr<platform::HeldFolder> dir_;
  std::string name_;       // the safe name asked for
  std::string finalName_;  // the free name in `dir_` it takes
  std::string final_;      // the same as a whole path
  std::string part_;       // the part file's name in `dir_`
  std::unique_ptr<platform::NewFile> file_;
};

}  // namespace vq
