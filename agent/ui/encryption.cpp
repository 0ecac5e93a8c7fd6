// The encryption commands (create, show, confirm and import the recovery
// key) and the start of a restore.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../app.h"
#include "../catalogue.h"
#include "../client.h"
#include "../crypto.h"
#include "../log.h"
#include "../platform/files.h"
#include "../restore.h"
#include "../sync.h"
#include "../timeutil.h"
#include "control.h"
#include "handlers.h"

namespace vq::ui {
namespace {

constexpr std::size_t masterKeySize = 32;

// One key command at a time: two creates (or a create and an import) that
// overlap would leave the account's key check and the kept key apart.
std::mutex keyCommandMu;

void writeKey(ServerResponse& res, const SecretBytes& key) {
  writeJSON(res, 200, Json{{"key", formatRecoveryKey(key)}});
}

SecretBytes newMasterKey() {
  auto key = randomSecret(masterKeySize);
  if (!key) {
    // A key from a failing random source would protect nothing.
    logLine("stoweld: cannot make a key: " + key.error().message());
    std::abort();
  }
  return std::move(*key);
}

// Where they were: every stored root the selection takes has a folder on
// this computer, so the restore does not stop at the first that has none.
Error checkRootPlaces(const Client& cl, std::span<const uint8_t> master,
                      const Selection& selection) {
  if (!selection.whereTheyWere) return {};
  auto catalogue = openCatalogue(cl, master);
  // The restore itself then tells why the list can't be had.
  if (!catalogue) return {};
  const auto places =
      rootPlaces(selectEntries(*catalogue, selection), selection, watchedFolderPaths());
  return places.missing.empty() ? Error() : errNoPlaceForRoot;
}

}  // namespace

void handleEncryptionCreate(ServerRequest&, ServerResponse& res) {
  std::lock_guard one(keyCommandMu);
  std::shared_ptr<const Client> cl;
  bool hasKey = false;
  {
    std::lock_guard lock(cfgMu);
    cl = app.client;
    hasKey = app.cfg.master.has_value();
  }
  if (!cl) return writeErr(res, 400, errConnectFirst);
  if (hasKey) return writeErr(res, 400, "This computer already has a recovery key.");
  SecretBytes key = newMasterKey();
  // The account learns the key check before the key is kept, so a key the
  // account refused is never kept.
  if (Error err = cl->RegisterKeyCheck(keyCheck(key))) return writeErr(res, 400, err.message());
  const std::string text = formatRecoveryKey(key);
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    // Unpaired meanwhile: the check went to an account this computer left.
    if (app.client != cl) return writeErr(res, 400, errConnectFirst);
    saved = app.cfg.setMasterKey(std::move(key), false);
    app.cfg.tellIfKeyUnprotected();
  }
  invalidatePing();
  if (saved) return writeErr(res, 500, "Couldn't save your key: " + saved.message());
  writeJSON(res, 200, Json{{"key", text}});
}

void handleEncryptionShowKey(ServerRequest&, ServerResponse& res) {
  std::optional<SecretBytes> key;
  {
    std::lock_guard lock(cfgMu);
    key = app.cfg.masterKey();
  }
  if (!key) return writeErr(res, 404, "No recovery key on this computer.");
  writeKey(res, *key);
}

void handleEncryptionConfirm(ServerRequest&, ServerResponse& res) {
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    if (!app.cfg.master) return writeErr(res, 400, "Create a recovery key first.");
    app.cfg.KeyConfirmed = true;
    saved = app.cfg.save();
  }
  if (saved) return writeErr(res, 500, saved.message());
  startPass(false);
  writeOK(res);
}

void handleEncryptionImport(ServerRequest& req, ServerResponse& res) {
  std::string typed;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.text("key", typed); })) return;
  auto key = parseRecoveryKey(typed);
  if (!key) return writeErr(res, 400, key.error().message());
  std::lock_guard one(keyCommandMu);
  auto cl = currentClient();
  if (!cl) return writeErr(res, 400, errConnectFirst);
  auto info = cl->Ping();
  if (!info) return writeErr(res, 400, info.error().message());
  if (info->KeyCheck.empty()) {
    return writeErr(res, 400, "This account doesn't have a recovery key yet — create one instead.");
  }
  if (keyCheck(*key) != info->KeyCheck) {
    return writeErr(res, 400, "That's a valid key, but not the one for this account.");
  }
  Error saved;
  {
    std::lock_guard lock(cfgMu);
    if (app.client != cl) return writeErr(res, 400, errConnectFirst);
    saved = app.cfg.setMasterKey(std::move(*key), true);
    app.cfg.tellIfKeyUnprotected();
  }
  invalidatePing();
  if (saved) return writeErr(res, 500, saved.message());
  startPass(false);
  writeOK(res);
}

void handleRestore(ServerRequest& req, ServerResponse& res) {
  std::string path;
  Selection selection;
  if (!decodeSelection(req, res, selection, &path)) return;
  // Where they were, each stored root has its own folder instead.
  if (selection.whereTheyWere) {
    path.clear();
    for (auto& [root, place] : selection.places) {
      auto folder = chosenFolder(place);
      if (!folder) return writeErr(res, 400, errNoSuchFolder);
      place = std::move(*folder);
    }
  } else {
    auto folder = chosenFolder(path);
    if (!folder) return writeErr(res, 400, errNoSuchFolder);
    path = std::move(*folder);
  }
  if (!keyReady()) return writeErr(res, 400, errKeyFirst);
  // A key that is not the account's would open none of the backups.
  std::shared_ptr<const Client> cl;
  std::optional<SecretBytes> master;
  {
    std::lock_guard lock(cfgMu);
    cl = app.client;
    master = app.cfg.masterKey();
  }
  if (cl && master) {
    if (Error err = checkAccountKey(*cl, master->span())) return writeErr(res, 400, err.message());
    if (Error err = checkRootPlaces(*cl, master->span(), selection)) {
      return writeErr(res, 400, err.message());
    }
  }
  inTask("restore", [path, selection] {
    try {
      runRestore(path, selection);
    } catch (const std::bad_alloc&) {
      restore.set([](restoreStatus::Fields& r) { r.lastError = "The restore ran out of memory."; });
      throw;
    }
  });
  writeOK(res);
}

}  // namespace vq::ui
