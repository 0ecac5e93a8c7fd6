// Master key custody: how the account's master key is kept between runs and
// held while the agent runs. The operations are members of `Config`
// (`loadKey`, `migrateKey`, `setMasterKey`, `clearKey`, `encryptionReady`,
// `keyUnprotected`, `tellIfKeyUnprotected`, `masterKey`, `dropStaleKey`); this
// unit implements them.
//
// Terms:
// - stored form: "master_key" with "key_store". An empty store means plain
//   (the 32 bytes in standard base-64); otherwise the kind of the platform
//   store that sealed it (platform/secret.h), and the sealed blob.
// - `master`: the 32 raw key bytes in memory, absent when there is none.
// - `keyErr`: why a stored key cannot be used; memory only, shown in the
//   window as the key error.
// - key generation (`keyGen`): changes with every load, set and clear of
//   `master`, process-wide unique. A ping answer judges the key only when it
//   was asked for under the current generation: an answer sent before a new
//   key was registered must not drop that key.
// - ready: a key is in memory and the user has confirmed saving it (or
//   entered it), so backups may run.
//
// A key is sealed whenever the store works, and kept plain when it does not;
// it is never lost because the store failed, and a stored key is never
// deleted because it could not be opened.
#pragma once

#include "config.h"
#include "error.h"

namespace vq {

// "the saved recovery key is damaged"
extern const Error errKeyDamaged;
// "the key saved on this computer doesn't match your account any more"
extern const Error errKeyStale;

}  // namespace vq
