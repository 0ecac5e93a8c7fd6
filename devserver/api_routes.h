// The Velquin API: account state, key check, backups, direct-upload tokens
// and keys, completion reports, uploads through the server, the inbox.
//
// Every route checks the bearer device code first (401 otherwise). The
// Stoweld routes that store something answer 402 while the account's
// backup service is off; a file over the account's "max_file_bytes" gets
// 413 and one that does not fit its remaining storage 507.
#pragma once

#include <httplib.h>

#include "server.h"

namespace vqd {

void addApiRoutes(httplib::Server& svr, Context& ctx);

// The answer to "Expect: 100-continue" on the upload routes: 100 to let the
// body come, or the final status (with `res` filled) when the upload would
// be refused anyway.
int apiExpectContinue(const Context& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace vqd
