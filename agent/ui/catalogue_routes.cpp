// The catalogue's routes: the page starts reading the account's catalogue
// and follows its progress, then browses it one folder at a time, searches
// it, lists a file's versions and sizes a choice before restoring it; and
// the destination's free space and a new folder for the folder picker.
//
// The tree read last is kept with the account it was read for; once another
// account (or none) is paired it counts as not read.
#include <algorithm>
#include <mutex>
#include <optional>

#include "../app.h"
#include "../catalogue_tree.h"
#include "../platform/files.h"
#include "../secret_bytes.h"
#include "../timeutil.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

constexpr const char* errNotRead = "Your backups haven't been read yet.";
// The most a search answers; the page asks for more precise words beyond.
constexpr size_t searchLimit = 200;

// The state of one catalogue read, shared by the request handlers and the background task that
// reads. A read goes through `begin`, some calls of `progress` and one `end`. The tree is handed
// out as a shared pointer to const, so a handler can go on using it after a new read has dropped
// it here.
class CatalogueReading {
 public:
  // Starts reading for `client` unless a read runs; false when one does.
  bool begin(std::shared_ptr<const Client> client) {
    std::lock_guard lock(mu_);
    // Testing and setting the flag under one lock keeps two requests from both starting a read.
    // Each `true` must be followed by `end`, or later reads are refused for good.
    if (reading_) return false;
    reading_ = true;
    known_ = total_ = 0;
    error_.clear();
    // Held for comparison by pointer: pairing makes a new client, so a tree read before it no
    // longer matches, even for the same account. Holding the old client also keeps its address
    // from being reused by a new one.
    client_ = std::move(client);
    tree_.reset();
    return true;
  }
  void progress(size_t known, size_t total) {
    std::lock_guard lock(mu_);
    known_ = known;
    total_ = total;
  }
  // A failed read passes a null tree and an error text, a successful one a tree and an empty text.
  void end(std::shared_ptr<const CatalogueTree> tree, std::string error) {
    std::lock_guard lock(mu_);
    reading_ = false;
    tree_ = std::move(tree);
    error_ = std::move(error);
  }
  // The tree read for `client`; null when none is.
  std::shared_ptr<const CatalogueTree> tree(const std::shared_ptr<const Client>& client) const {
    std::lock_guard lock(mu_);
    return client && client == client_ ? tree_ : nullptr;
  }
  Json snapshot(const std::shared_ptr<const Client>& client) const {
    std::lock_guard lock(mu_);
    // For another client, or none, every field takes its blank value, so one account never sees
    // the counts or the error of another's read.
    const bool ours = client && client == client_;
    const CatalogueTree* tree = ours ? tree_.get() : nullptr;
    return Json{{"reading", ours && reading_},
                {"known", ours ? known_ : 0},
                {"total", ours ? total_ : 0},
                {"ready", tree != nullptr},
                {"error", ours ? error_ : std::string()},
                {"files", tree ? tree->fileCount() : 0},
                {"unopened", tree ? tree->unopened() : 0}};
  }

 private:
  mutable std::mutex mu_;
  bool reading_ = false;
  size_t known_ = 0, total_ = 0;
  std::string error_;
  std::shared_ptr<const Client> client_;
  std::shared_ptr<const CatalogueTree> tree_;
};

CatalogueReading& reading() {
  static CatalogueReading r;
  return r;
}

Json itemJSON(const TreeItem& item) {
  Json out = {{"name", item.name},     {"path", item.path},   {"folder", item.folder},
              {"size", item.size},     {"files", item.files}, {"versions", item.versions},
              {"mtime", std::string()}};
  // A time of zero or below counts as unknown and leaves the text empty. Known times are written
  // in UTC: 86400 becomes "1970-01-02T00:00:00Z".
  if (item.mtime > 0) out["mtime"] = formatRFC3339(Time::fromUnix(item.mtime, 0));
  return out;
}

Json itemsJSON(const std::vector<TreeItem>& items) {
  Json out = Json::array();
  for (const TreeItem& item : items) out.push_back(itemJSON(item));
  return out;
}

// The tree of the paired account, or null after answering 404.
std::shared_ptr<const CatalogueTree> readTree(ServerResponse& res) {
  auto tree = reading().tree(currentClient());
  if (!tree) writeErr(res, 404, errNotRead);
  return tree;
}

}  // namespace

// False means that an answer has been written already and the caller must just return. With a null
// `path` the field is still decoded, into a string that is thrown away.
bool decodeSelection(ServerRequest& req, ServerResponse& res, Selection& selection,
                     std::string* path) {
  std::string asOf, ignored;
  if (!decodeInto(req, res, [&](JsonFields& f) {
        f.text("path", path ? *path : ignored)
            .texts("paths", selection.paths)
            .texts("versions", selection.versions)
            .text("as_of", asOf)
            .boolean("newest", selection.newestOnly)
            .boolean("where_they_were", selection.whereTheyWere)
            .textMap("places", selection.places);
      })) {
    return false;
  }
  if (asOf.empty()) return true;
  auto before = endOfLocalDay(asOf);
  if (!before) {
    writeErr(res, 400, errBadRequest);
    return false;
  }
  // The bound is exclusive: "2024-03-05" gives the local start of 6 March, so the whole of the 5th
  // counts as on or before the chosen day.
  selection.before = *before;
  return true;
}

void handleCatalogueRead(ServerRequest&, ServerResponse& res) {
  std::shared_ptr<const Client> cl;
  std::optional<SecretBytes> master;
  {
    // The client and the key are copied under one lock, so they belong to the same pairing. The
    // lock is released before the read, which may take long and must not block other users of the
    // configuration.
    std::lock_guard lock(cfgMu);
    cl = app.client;
    if (app.cfg.encryptionReady()) master = app.cfg.masterKey();
  }
  if (!cl) return writeErr(res, 400, errConnectFirst);
  if (!master) return writeErr(res, 400, errKeyFirst);
  // When a read is running already nothing new starts, and the answer below simply reports the
  // present state.
  if (reading().begin(cl)) {
    // The task outlives this handler, so it shares ownership of the key; copying the closure then
    // copies a pointer and not the key's bytes.
    auto key = std::make_shared<SecretBytes>(std::move(*master));
    inTask("catalogue", [cl, key] {
      CatalogueOptions options;
      options.progress = [](size_t known, size_t total) { reading().progress(known, total); };
      auto entries = openCatalogue(*cl, key->span(), options);
      // Both outcomes below reach `end`, which is what allows the next read to begin.
      if (!entries) {
        reading().end(nullptr, errNoBackupList + entries.error().message());
        return;
      }
      reading().end(std::make_shared<const CatalogueTree>(std::move(*entries)), "");
    });
  }
  writeJSON(res, 200, reading().snapshot(cl));
}

void handleCatalogueState(ServerRequest&, ServerResponse& res) {
  writeJSON(res, 200, reading().snapshot(currentClient()));
}

void handleCatalogueFolder(ServerRequest& req, ServerResponse& res) {
  auto tree = readTree(res);
  if (!tree) return;
  const std::string path = req.query("path");
  auto items = tree->children(path);
  if (!items) return writeErr(res, 404, "That folder isn't in your backups.");
  writeJSON(res, 200, Json{{"path", path}, {"entries", itemsJSON(*items)}});
}

void handleCatalogueSearch(ServerRequest& req, ServerResponse& res) {
  auto tree = readTree(res);
  if (!tree) return;
  bool more = false;
  auto items = tree->search(req.query("q"), searchLimit, more);
  writeJSON(res, 200, Json{{"entries", itemsJSON(items)}, {"more", more}});
}

void handleCatalogueVersions(ServerRequest& req, ServerResponse& res) {
  auto tree = readTree(res);
  if (!tree) return;
  const std::string path = req.query("path");
  // The raw pointers used from here on are read while `tree` is held, so a new read can't free the
  // tree before the answer is built.
  const PathVersions* pv = tree->versions(path);
  if (!pv) return writeErr(res, 404, "That file isn't in your backups.");
  Json versions = Json::array();
  for (const CatalogueEntry* v : pv->versions) {
    versions.push_back({{"id", v->listed.ID},
                        {"mtime", v->mtime > 0 ? formatRFC3339(Time::fromUnix(v->mtime, 0)) : ""},
                        {"size", v->size}});
  }
  writeJSON(res, 200, Json{{"path", path}, {"versions", std::move(versions)}});
}

void handleCatalogueSize(ServerRequest& req, ServerResponse& res) {
  Selection selection;
  // The body is checked before the tree, so a malformed selection gets 400 even when no catalogue
  // has been read.
  if (!decodeSelection(req, res, selection)) return;
  auto tree = readTree(res);
  if (!tree) return;
  const SelectionSize size = tree->sizeOf(selection);
  writeJSON(res, 200, Json{{"files", size.files}, {"bytes", size.bytes}});
}

void handleFreeSpace(ServerRequest& req, ServerResponse& res) {
  const auto path = chosenFolder(req.query("path"));
  if (!path) return writeErr(res, 400, errCantOpenFolder);
  auto free = platform::freeSpace(*path);
  if (!free) return writeErr(res, 400, errCantOpenFolder);
  writeJSON(res, 200, Json{{"path", *path}, {"free", *free}});
}

void handleNewFolder(ServerRequest& req, ServerResponse& res) {
  std::string parent, name;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.text("path", parent).text("name", name); })) {
    return;
  }
  // Finds the first character that is neither space nor tab; a name without one is empty once
  // trimmed.
  const auto blank = name.find_first_not_of(" \t");
  if (blank == std::string::npos) return writeErr(res, 400, "Type a name for the new folder.");
  // Trims both ends and keeps inner blanks. For "  My docs " the first kept index is 2 and the
  // last 8, so 7 characters remain: "My docs".
  name = name.substr(blank, name.find_last_not_of(" \t") - blank + 1);
  const bool separator = std::any_of(name.begin(), name.end(), platform::isPathSeparator);
  // A separator would reach into another folder, and "." and ".." name existing ones. A name that
  // `storableName` would alter is refused, not changed, so the user gets exactly the name typed or
  // an error.
  if (separator || name == "." || name == ".." || platform::storableName(name) != name) {
    return writeErr(res, 400, "That name can't be used for a folder.");
  }
  const auto folder = chosenFolder(parent);
  if (!folder) return writeErr(res, 400, errNoSuchFolder);
  const std::string path = platform::joinPath(*folder, name);
  // Asked before creating, so that a taken name gets its own message instead of the general
  // failure below.
  if (!platform::nothingAt(path)) {
    return writeErr(res, 400, "Something with that name is already there.");
  }
  if (platform::makeFolders(path, 0755)) return writeErr(res, 400, "Couldn't make that folder.");
  writeJSON(res, 200, Json{{"path", path}});
}

}  // namespace vq::ui
