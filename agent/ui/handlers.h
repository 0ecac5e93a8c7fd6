// The handlers of the control API's token-guarded routes: the state read,
// the account and folder commands, and the encryption and restore commands
// (the token guard has already checked the caller); and the website
// bridge's handlers, which check the caller themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control.h"

namespace vq {
class Client;
struct Config;
struct Selection;
}  // namespace vq

namespace vq::ui {

inline constexpr const char* errNoSuchFolder = "That folder doesn't exist.";
// Followed by the reason.
inline constexpr const char* errCouldNotSave = "Couldn't save your settings: ";
inline constexpr const char* errCantOpenFolder = "Can't open that folder.";
inline constexpr const char* errConnectFirst = "Connect your account first.";
inline constexpr const char* errKeyFirst = "Enter your recovery key first.";
inline constexpr const char* errNotWatched = "That folder isn't being backed up.";

// What several handlers read or start.
// The paired account's client, taken under `cfgMu`; null while unpaired.
std::shared_ptr<const Client> currentClient();
// Whether the recovery key is loaded and confirmed, read under `cfgMu`.
bool keyReady();
// Whether backups are paused now, read under `cfgMu`.
bool paused();
// Whether `path` names a folder (links followed).
bool isFolder(const std::string& path);
// The folder a request names, cleaned, or nothing when it names none. An
// empty path is none: cleaned, it would name the agent's working folder.
std::optional<std::string> chosenFolder(const std::string& asked);
// Runs `task` on a thread of its own, never waited for; running out of
// memory there ends the task with a log line naming `what`, not the agent.
void inTask(const char* what, std::function<void()> task);
// Starts a backup pass on a thread of its own, never waited for.
void startPass(bool force);

void handleState(ServerRequest& req, ServerResponse& res);
// Forgets the cached ping answer, so the next state read asks the server.
void invalidatePing();

void handlePair(ServerRequest& req, ServerResponse& res);
void handleUnpair(ServerRequest& req, ServerResponse& res);
void handleAddFolder(ServerRequest& req, ServerResponse& res);
void handleRemoveFolder(ServerRequest& req, ServerResponse& res);
void handleFolderInterval(ServerRequest& req, ServerResponse& res);
// A folder's leave-out choices, and what they would leave out (leave_out.cpp).
void handleLeaveOut(ServerRequest& req, ServerResponse& res);
void handleLeaveOutPreview(ServerRequest& req, ServerResponse& res);
void handleSyncNow(ServerRequest& req, ServerResponse& res);
void handleAutostart(ServerRequest& req, ServerResponse& res);
void handleShortcut(ServerRequest& req, ServerResponse& res);
void handleSendTo(ServerRequest& req, ServerResponse& res);
void handleBrowse(ServerRequest& req, ServerResponse& res);
// The bandwidth limits and the switches that hold scheduled passes back.
void handleTransfers(ServerRequest& req, ServerResponse& res);
// Their values for the state answer; the caller holds `cfgMu`.
Json transfersView(const Config& cfg);
// Whether the connection is metered and the computer on battery, for the
// state answer.
Json conditionsView();

void handleEncryptionCreate(ServerRequest& req, ServerResponse& res);
void handleEncryptionShowKey(ServerRequest& req, ServerResponse& res);
void handleEncryptionConfirm(ServerRequest& req, ServerResponse& res);
void handleEncryptionImport(ServerRequest& req, ServerResponse& res);
void handleRestore(ServerRequest& req, ServerResponse& res);

// Reads a restore's choice from the body: "paths" (stored paths and
// folders), "versions" (server identifiers), "as_of" (YYYY-MM-DD), "newest"
// and, when `path` is given, "path". Answers 400 and gives false when the
// body or the day is malformed.
bool decodeSelection(ServerRequest& req, ServerResponse& res, Selection& selection,
                     std::string* path = nullptr);

// The catalogue: reading it (with progress), a folder, a search, a file's
// versions, the size of a choice; the free space of a folder and a new
// folder for the picker.
void handleCatalogueRead(ServerRequest& req, ServerResponse& res);
void handleCatalogueState(ServerRequest& req, ServerResponse& res);
void handleCatalogueFolder(ServerRequest& req, ServerResponse& res);
void handleCatalogueSearch(ServerRequest& req, ServerResponse& res);
void handleCatalogueVersions(ServerRequest& req, ServerResponse& res);
void handleCatalogueSize(ServerRequest& req, ServerResponse& res);
void handleFreeSpace(ServerRequest& req, ServerResponse& res);
void handleNewFolder(ServerRequest& req, ServerResponse& res);

void handlePause(ServerRequest& req, ServerResponse& res);
void handleResume(ServerRequest& req, ServerResponse& res);
void handleStopSync(ServerRequest& req, ServerResponse& res);
void handleStopRestore(ServerRequest& req, ServerResponse& res);

// The run history's last `recentRunsShown` runs, newest first, with the
// notices' choice and whether a tray shows the agent; "?lang=" tells the
// page's language, which notices then speak.
inline constexpr size_t recentRunsShown = 10;
void handleHistory(ServerRequest& req, ServerResponse& res);
// {"notify_each_pass": bool}: a notice after every clean pass, or not.
void handleNotices(ServerRequest& req, ServerResponse& res);
// Answers, then ends the agent as the tray's "Quit" does.
void handleQuit(ServerRequest& req, ServerResponse& res);
// Runs what `setQuit` gave on a task of its own.
void quitSoon();

// The website bridge's routes: no token or host check, only the Origin.
// Every answer carries the bridge's cross-origin headers.
void setDirectUploadCORS(ServerResponse& res);
void handlePing(ServerRequest& req, ServerResponse& res);
void handleDirectUpload(ServerRequest& req, ServerResponse& res);
void handleDirectDownload(ServerRequest& req, ServerResponse& res);

}  // namespace vq::ui
