// The Velquin API: account state, key check, backups, direct-upload tokens
// and keys, completion reports, uploads through the server, the inbox.
//
// Every route checks the bearer device code first (401 otherwise). The
// Stoweld routes that store something answer 402 while the account's
// backup service is off; a file over the account's "max_file_bytes" gets
// 413 and one that does not fit its remaining storage 507.
#pragma once

#include "server.h"

namespace vqd {

// Checks that need no body come before the body is read, so a refused
// upload is answered before the client sends it.
void addApiRoutes(Routes& routes, const Context& ctx);

}  // namespace vqd
