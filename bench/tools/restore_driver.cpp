// Whole-process figures of a restore, for bench/restore.sh.
//
//   restore_driver keycheck
//       Prints the key check of the master key in $VQ_KEY (standard base-64),
//       for registering it with the reference server.
//   restore_driver restore SERVER DEST
//       One `runRestore` into DEST from SERVER with the device token in
//       $VQ_TOKEN and the master key in $VQ_KEY, as the control server's
//       restore command runs it. Prints the final record; exits 1 when a file
//       failed.
//
// The token and key come through the environment so that they never stand
// on a command line.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "app.h"
#include "client.h"
#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "restore.h"

namespace {

std::optional<vq::SecretBytes> keyFromEnv() {
  const char* text = std::getenv("VQ_KEY");
  if (text == nullptr) return std::nullopt;
  auto bytes = vq::base64Decode(text);
  if (!bytes || bytes->size() != vq::masterKeySize) return std::nullopt;
  return vq::SecretBytes(std::span<const uint8_t>(*bytes));
}

int usage() {
  std::fputs("usage: restore_driver keycheck | restore_driver restore SERVER DEST\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto key = keyFromEnv();
  if (!key) {
    std::fputs("restore_driver: VQ_KEY must hold 32 bytes in base-64\n", stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "keycheck" && argc == 2) {
    std::printf("%s\n", vq::keyCheck(*key).c_str());
    return 0;
  }
  if (cmd != "restore" || argc != 4) return usage();
  const char* token = std::getenv("VQ_TOKEN");
  if (token == nullptr) return usage();
  {
    std::lock_guard lock(vq::cfgMu);
    vq::app.cfg.master = std::move(*key);
    vq::app.cfg.KeyConfirmed = true;
    vq::app.client = vq::NewClient(argv[2], token);
  }
  vq::runRestore(argv[3]);
  const vq::Json state = vq::restore.snapshot();
  std::printf("%s\n", vq::writeJSON(state).c_str());
  return state["failed"] == 0 && state["last_error"] == "" ? 0 : 1;
}
