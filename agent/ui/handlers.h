// The handlers of the control API's token-guarded routes: the state read,
// the account and folder commands, and the encryption and restore commands.
// The token guard has already checked the caller.
#pragma once

#include "http_server.h"

namespace vq::ui {

void handleState(ServerRequest& req, ServerResponse& res);
// Forgets the cached ping answer, so the next state read asks the server.
void invalidatePing();

void handlePair(ServerRequest& req, ServerResponse& res);
void handleUnpair(ServerRequest& req, ServerResponse& res);
void handleAddFolder(ServerRequest& req, ServerResponse& res);
void handleRemoveFolder(ServerRequest& req, ServerResponse& res);
void handleFolderInterval(ServerRequest& req, ServerResponse& res);
void handleSyncNow(ServerRequest& req, ServerResponse& res);
void handleAutostart(ServerRequest& req, ServerResponse& res);
void handleShortcut(ServerRequest& req, ServerResponse& res);
void handleSendTo(ServerRequest& req, ServerResponse& res);
void handleBrowse(ServerRequest& req, ServerResponse& res);

void handleEncryptionCreate(ServerRequest& req, ServerResponse& res);
void handleEncryptionShowKey(ServerRequest& req, ServerResponse& res);
void handleEncryptionConfirm(ServerRequest& req, ServerResponse& res);
void handleEncryptionImport(ServerRequest& req, ServerResponse& res);
void handleRestore(ServerRequest& req, ServerResponse& res);

}  // namespace vq::ui
