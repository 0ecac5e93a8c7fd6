// The commands that change DIR beside (or without) a running server:
// devices, the account's settings, inbox items, and a look at everything.
// Each runs as transactions on the `Store`, so a server on the same DIR
// sees the change with its next request.
//
// Every command returns the process's exit status: 0 done, 1 refused or
// failed (a sentence on standard error). Results go to standard output: a
// new device code alone on its line, otherwise JSON.
#pragma once

#include <optional>
#include <string>

namespace vqd {

int runAddDevice(const std::string& dir, const std::string& name);
int runRevoke(const std::string& dir, const std::string& name);

struct AccountChanges {
  std::optional<std::string> username;
  std::optional<bool> premium;
  std::optional<int64_t> totalBytes;
  std::optional<int64_t> maxFileBytes;
  std::optional<bool> directUpload;
  std::optional<std::string> keyCheck;  // empty: the account has no key
  std::optional<std::string> keyDevice;
};
int runAccount(const std::string& dir, const AccountChanges& changes);

// Stores `file` and queues it as a transfer for the device.
int runPush(const std::string& dir, const std::string& device, const std::string& file,
            const std::string& name);
// Queues a copy of a public file for the device: `file` is stored as
// someone else's public file, or `blobId` names one already public.
int runShare(const std::string& dir, const std::string& device, const std::string& file,
             const std::string& blobId, const std::string& name);

int runShow(const std::string& dir);

}  // namespace vqd
