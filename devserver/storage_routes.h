// The storage API, in the shape the agent's storage client speaks: PUT
// "/api/file/<name>" stores the body as a new file and answers its
// identifier; GET "/api/file/<id>" gives a file's bytes.
//
// Uploads need a storage key minted for an upload token (Basic
// authentication, key as password); the body may not exceed the token's
// announced size. Downloads need a download key bound to that very file,
// or no key at all for a file that is public.
#pragma once

#include "server.h"

namespace vqd {

void addStorageRoutes(Routes& routes, const Context& ctx);

}  // namespace vqd
