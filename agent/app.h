// Process state and the run modes of the agent.
//
// `app` holds the loaded configuration and the client of the paired
// account; after start-up both are read and written only under `cfgMu`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config.h"

namespace vq {

class Client;
struct CatalogueEntry;

struct App {
  Config cfg;
  // The paired account's client, or null while not paired. A `Client` is
  // immutable: take the pointer under `cfgMu`, use it without the lock.
  std::shared_ptr<const Client> client;
};

extern App app;

// The path that autostart, shortcuts and file-manager entries run: a copy of
// this program under the configuration folder, refreshed when it differs.
std::string installedExe();

// `--sync-once [--force]`: one backup pass without a window, of the due
// folders or, with `--force`, of all; returns the exit status
// (exit_status.h). `args` are the arguments after "--sync-once".
int runHeadlessSyncOnce(const std::vector<std::string>& args);

// `--history`: the last runs on standard output; exit status 0.
int runHistory();
// `--quit`: asks this user's running agent to quit; 0 when one quit, 1 when
// none ran.
int runQuit();

// The end of `--restore` into `dest`: files that came back into a watched
// folder of this computer (or that the folder holds already) as the newest
// versions of `entries`, the catalogue the restore read with `key`, are
// stamped as their upload would stamp them, and the configuration saved as
// the headless pass saves it. Nothing when this computer's own key is not
// `key`: its stamps stand for uploads under its key.
void stampAfterHeadlessRestore(const std::string& dest, const std::vector<CatalogueEntry>& entries,
                               const SecretBytes& key);

// The resident agent; `background` when started by the autostart entry.
int runResident(bool background);

}  // namespace vq
