// The devserver's records: one account and everything that belongs to it.
//
// Terms:
// - device: a computer paired with the account. It is known by the SHA-256
//   of its device code (the bearer token it sends); the code itself is never
//   kept.
// - blob: the bytes of one file in the storage API, named by its storage
//   identifier (`Blob::id`, the "pixeldrain_id" of the API). A blob is
//   pending while it waits for the completion report of the upload token it
//   was sent with, and stored afterwards. Blobs "in the account" count
//   towards its storage; shared public files of other people do not.
// - file: an entry of the account's lists, pointing at one stored blob:
//   kind "stoweld" (encrypted backups, the list the agent restores from) or
//   "storage" (plain files sent from a computer).
// - upload token: a one-time permission for one device to upload one file of
//   at most the announced size straight to the storage API.
// - inbox item: a transfer (a file to deliver to a device) or a copy (a
//   public file for the device to add to the account), waiting for the
//   device's acknowledgement.
//
// Tokens and device codes appear here only as lowercase hex SHA-256. Storage
// keys are no records (storage_key.h): those of an earlier version's state
// file are not imported.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "json.h"
#include "timeutil.h"

namespace vqd {

struct Account {
  std::string username = "demo";
  bool premium = true;
  int64_t totalBytes = int64_t{10} << 30;
  int64_t maxFileBytes = 0;  // 0: no limit
  std::string keyCheck;
  std::string keyDevice;
  bool directUpload = true;  // false: the token endpoints answer 404
};

struct Device {
  std::string id;
  std::string name;
  std::string codeHash;
  bool revoked = false;
  vq::Time createdAt;
  vq::Json report;  // the last status report, null before the first
  vq::Time reportAt;
};

struct Blob {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string sha256;
  bool inAccount = true;
  bool isPublic = false;
  vq::Time publicUntil;   // zero: public for good (when `isPublic`)
  std::string tokenHash;  // of its upload token: pending while not empty
  vq::Time createdAt;

  bool pending() const { return !tokenHash.empty(); }
  bool publicAt(const vq::Time& now) const {
    return isPublic && (publicUntil.isZero() || now.before(publicUntil));
  }
};

struct StoredFile {
  std::string id;
  std::string kind;  // "stoweld" or "storage"
  std::string blobId;
  std::string title;
  int64_t size = 0;
  bool encrypted = false;
  std::string mimeType;
  std::string batch;
  std::string deviceId;
  vq::Time createdAt;
};

struct UploadToken {
  std::string deviceId;
  std::string purpose;  // "stoweld" or "send"
  int64_t size = 0;     // announced: the upload may not be larger
  std::string filename;
  std::string batch;
  vq::Time expiresAt;
  bool used = false;
  int64_t uploads = 0;  // blobs stored with it; more than one leave leftovers
};

struct InboxItem {
  std::string id;
  std::string kind;  // "transfer" or "copy"
  std::string deviceId;
  std::string name;
  int64_t size = 0;
  std::string blobId;
  vq::Time createdAt;
};

struct Ack {
  std::string itemId;
  std::string kind;
  std::string deviceId;
  std::string name;
  bool ok = false;
  std::string error;
  vq::Time at;
};

// Every record at once: what the state file of an earlier version held
// (imported once into the database), and what `show` prints.
struct State {
  Account account;
  std::vector<Device> devices;
  std::map<std::string, Blob> blobs;  // by id
  std::vector<StoredFile> files;
  std::map<std::string, UploadToken> tokens;  // by token hash
  std::vector<InboxItem> inbox;
  std::vector<Ack> acks;

  // Bytes of every blob in the account, pending ones included.
  int64_t usedBytes() const;
};

vq::Json encodeState(const State& s);
vq::Result<State> decodeState(const vq::Json& j);

// The view that `show` prints: everything but hashes.
vq::Json describeState(const State& s);
vq::Json describeAccount(const Account& a, int64_t usedBytes);

}  // namespace vqd
