#include "inbox.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app.h"
#include "config.h"
#include "pixeldrain.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "send.h"
#include "settings.h"
#include "timeutil.h"

namespace vq {
namespace {

constexpr auto pollInterval = std::chrono::seconds(30);
// `uniquePath` and `PartFile` add to this: " (999)" and ".part" make 150 + 6 + 5 = 161 bytes.
constexpr size_t maxNameBytes = 150;
constexpr size_t maxKeptExtension = 20;
constexpr int maxNumbered = 999;

// Copies the pointer under the lock, so the client stays alive for its user even if `app.client`
// is replaced meanwhile. Null means not paired.
std::shared_ptr<const Client> currentClient() {
  std::lock_guard lock(cfgMu);
  return app.client;
}

// Items that fail this test are skipped without an acknowledgement or a notification.
bool workable(const inboxTransfer& t) { return !t.ID.empty() && isPixeldrainID(t.PixeldrainID); }

void tell(const std::string& message) { platform::notify("Velquin", message); }

// The length of the longest prefix of `s` no longer than `n` bytes that
// ends on a UTF-8 character boundary.
size_t utf8Cut(std::string_view s, size_t n) {
  // From here on `s[n]` exists. It is the first byte dropped, and while it is a continuation byte
  // the cut would split a character: for the two bytes of "é" and n = 1, the result is 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// "name.ext" → {"name", ".ext"}; no dot: {name, ""}.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered(const std::string& base, int64_t n, const std::string& ext) {
  return base + " (" + std::to_string(n) + ")" + ext;
}

// A refused storage download, as the inbox reports it.
Result<ResponsePtr> download(const Request& req) {
  auto resp = sendPixeldrainDownload(req);
  if (!resp) return resp.error();
  // Without this check the body of an error answer would be saved as if it were the file.
  if ((*resp)->status() != 200) return pixeldrainRefusal(**resp, false);
  return resp;
}

// Notices name an item as it is saved, never with what could disguise it.
void workOnCopy(const Client& c, const inboxTransfer& t) {
  const std::string name = safeFileName(t.Name);
  if (Error e = copyIntoOwnPixeldrain(c, t)) {
    c.AckCopy(t.ID, false, e.message());
    tell("Could not copy " + name + ": " + e.message());
    return;
  }
  c.AckCopy(t.ID, true, "");
  tell(name + " was added to your Velquin");
}

void workOnTransfer(const Client& c, const inboxTransfer& t) {
  auto path = receiveTransfer(t);
  if (!path) {
    c.AckInbox(t.ID, false, path.error().message());
    tell("Could not receive " + safeFileName(t.Name) + ": " + path.error().message());
    return;
  }
  c.AckInbox(t.ID, true, "");
  tell("Received " + platform::baseName(*path) + " — saved in " + platform::parentPath(*path));
}

}  // namespace

void runInboxLoop() {
  for (;;) {
    pollInbox();
    std::this_thread::sleep_for(pollInterval);
  }
}

void pollInbox() {
  auto c = currentClient();
  if (!c) return;
  auto box = c->Inbox();
  // A failed request ends this poll silently; the loop asks again at the next one.
  if (!box) return;
  for (const auto& t : box->Copies) {
    if (workable(t)) workOnCopy(*c, t);
  }
  for (const auto& t : box->Transfers) {
    if (workable(t)) workOnTransfer(*c, t);
  }
}

Result<std::string> receiveTransfer(const inboxTransfer& t) {
  auto dir = inboxFolder();
  if (!dir) return dir.error();
  if (Error e = platform::makeFolders(*dir, 0755)) return e;
  auto c = currentClient();
  if (!c) return Error::make("not paired");
  auto key = c->FetchDownloadKey(t.PixeldrainID);
  if (!key) return key.error();
  // The status is checked before `PartFile::open`, so a refused download creates no file.
  auto resp = download(pixeldrainDownloadRequest(t.PixeldrainID, *key));
  if (!resp) return resp.error();
  auto part = PartFile::open(*dir, t.Name, 0644);
  if (!part) return part.error();
  if (Error e = part->fill(**resp)) return e;
  // Read only after `fill`, which may have moved on to another name.
  return part->finalPath();
}

Error copyIntoOwnPixeldrain(const Client& client, const inboxTransfer& t) {
  // Staged beside the downloads rather than in the system's temporary
  // folder, which is often memory and smaller than the file.
  auto dir = inboxFolder();
  if (!dir) return dir.error();
  if (Error e = platform::makeFolders(*dir, 0755)) return e;
  auto tmp = platform::makeTempFolderIn(*dir, ".velquin-copy-");
  if (!tmp) return tmp.error();
  // Declared before `resp` and `file`, so it is destroyed after them: the file is closed by the
  // time its folder is removed, on every return path.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { platform::removeTree(dir); }
  } cleanup{*tmp};

  auto resp = download(pixeldrainDownloadRequest(t.PixeldrainID, "", false));
  if (!resp) return resp.error();
  const std::string path = platform::joinPath(*tmp, safeFileName(t.Name));
  auto file = platform::NewFile::createAt(path, 0600);
  if (!file) return file.error();
  if (auto n = copyStream(**file, **resp); !n) return n.error();
  // Closed before the upload opens it by path, and checked, because a write error may only show up
  // here.
  if (Error e = (*file)->close()) return e;
  // Ends the finished download's transfer now rather than holding it through the upload.
  resp->reset();
  auto sent = SendFile(client, path, 0);
  if (!sent) return sent.error();
  return {};
}

Result<std::string> inboxFolder() {
  std::string downloads = platform::downloadDir();
  if (downloads.empty()) {
    auto home = platform::homeDir();
    if (!home) return home.error();
    downloads = platform::joinPath(*home, "Downloads");
  }
  return platform::joinPath(downloads, "Velquin");
}

namespace {

// The bidirectional embeddings, overrides and isolates (U+202A–U+202E,
// U+2066–U+2069) and the marks U+200E, U+200F and U+061C in UTF-8: each
// would make a name show as another ("invoice\u202Efdp.sh" as
// "invoicehs.pdf").
bool directionControlAt(std::string_view s, size_t i, size_t& length) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && at(0) == 0xD8 && at(1) == 0x9C) {
    length = 2;
    return true;
  }
  if (i + 2 >= s.size() || at(0) != 0xE2) return false;
  length = 3;
  if (at(1) == 0x80) return (at(2) >= 0xAA && at(2) <= 0xAE) || at(2) == 0x8E || at(2) == 0x8F;
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

std::string withoutDirectionControls(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t length = 0;
    if (directionControlAt(name, i, length)) {
      out += '_';
      i += length;
    } else {
      out += name[i++];
    }
  }
  return out;
}

}  // namespace

std::string safeFileName(const std::string& name) {
  std::string s = withoutDirectionControls(name);
  for (char& ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 32 || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) ch = '_';
  }
  s = trimSpace(s);
  s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  if (s.size() > maxNameBytes) {
    const size_t dot = s.rfind('.');
    const size_t extLen = dot == std::string::npos ? 0 : s.size() - dot;
    if (extLen > 0 && extLen <= maxKeptExtension) {
      const std::string ext = s.substr(dot);
      s = s.substr(0, utf8Cut(s, maxNameBytes - extLen)) + ext;
    } else {
      s.resize(utf8Cut(s, maxNameBytes));
    }
  }
  if (s.empty()) return "file";
  return s;
}

namespace {

// The first name for `name` that `free` accepts, by the numbering rule of
// `uniquePath`.
std::string uniqueName(const std::string& name,
                       const std::function<bool(const std::string&)>& free) {
  if (free(name)) return name;
  const auto [base, ext] = splitExtension(name);
  for (int n = 1; n <= maxNumbered; ++n) {
    std::string candidate = numbered(base, n, ext);
    if (free(candidate)) return candidate;
  }
  return numbered(base, Time::now().unixSeconds(), ext);
}

}  // namespace

std::string uniquePath(const std::string& dir, const std::string& name) {
  return platform::joinPath(dir, uniqueName(name, [&](const std::string& candidate) {
                              return platform::nothingAt(platform::joinPath(dir, candidate));
                            }));
}

Result<PartFile> PartFile::open(const std::string& dir, const std::string& name, unsigned mode) {
  auto held = platform::HeldFolder::open(dir);
  if (!held) return held.error();
  PartFile p;
  p.dir_ = std::move(*held);
  p.name_ = safeFileName(name);
  p.pickFinalName();
  p.part_ = p.finalName_ + ".part";
  auto file = p.dir_->createNamed(p.part_, mode);
  if (!file) return file.error();
  p.file_ = std::move(*file);
  return p;
}

void PartFile::pickFinalName() {
  finalName_ = uniqueName(name_, [&](const std::string& candidate) {
    return dir_->holds(candidate) == platform::HeldFolder::Holds::nothing;
  });
  final_ = platform::joinPath(dir_->path(), finalName_);
}

Error PartFile::fill(Reader& body) {
  Error err;
  if (auto n = copyStream(*file_, body); !n) err = n.error();
  if (!err) err = placeWithoutReplacing();
  if (err) file_->discard();
  return err;
}

Error PartFile::placeWithoutReplacing() {
  for (int tries = 0;; ++tries) {
    Error err = dir_->place(*file_, finalName_);
    if (!err.is(platform::errNameTaken) || tries == maxNumbered) return err;
    pickFinalName();
  }
}

}  // namespace vq
