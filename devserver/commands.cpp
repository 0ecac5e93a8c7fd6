/*
 * Turns each command into a store opening, one transaction and a printed result. The transaction
 * lambdas report back through variables captured by reference: `message` or `found` explains a
 * refusal, `printed` holds the JSON. A refusal returns false before any record is put, and a
 * lambda that put its records returns true. Output is written only after the transaction has
 * succeeded, so nothing is printed for a change that was not saved. Commands that take a local
 * file first copy its bytes into a blob, then record it, and remove the blob if recording fails.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "auth.h"
#include "store.h"

namespace vqd {
namespace {

int fail(const std::string& message) {
  std::cerr << "velquin-devserver: " << message << "\n";
  return 1;
}

vq::Result<Store> openStore(const std::string& dir) { return Store::open(dir); }

// The loop variable is unsigned so that the bytes of UTF-8 letters, 0x80 and up, pass. As a signed
// char they would be negative and fall under the 0x20 test.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Copies a local file into an incoming blob.
vq::Result<std::unique_ptr<IncomingBlob>> readLocalFile(const Store& store,
                                                        const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vq::Error::make("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the file read. A
  // directory can be opened read-only and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return vq::Error::make(path + " is not a regular file");
  }
  auto blob = IncomingBlob::create(store);
  if (!blob) {
    ::close(fd);
    return blob.error();
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is saved first because close() may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return vq::Error::make("cannot read " + path + ": " + why);
    }
    if (n == 0) break;
    if (auto err = (*blob)->write(buf.data(), static_cast<size_t>(n))) {
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  // The blob is held by a unique_ptr, so it has to be moved out. It is not finished yet: the
  // caller still calls `finish` for the hash and `store` for the identifier.
  return std::move(*blob);
}

// Stores a local file as a blob, queues an inbox item for it and prints it.
int queueFile(const Store& store, const std::string& device, const std::string& file,
              const std::string& name, const std::string& kind) {
  // The bytes are stored before the transaction starts, so the long copy does not run inside it
  // and the new records never name a blob that is still being written.
  auto blob = readLocalFile(store, file);
  if (!blob) return fail(blob.error().message());
  auto sha = (*blob)->finish();
  if (!sha) return fail(sha.error().message());
  const auto stored = (*blob)->store(store);
  if (!stored) return fail(stored.error().message());
  std::string message;
  vq::Json printed;
  auto err = store.update([&](Tx& s) {
    const auto dev = s.deviceByName(device, true);
    // The comma expression sets the refusal text and then returns false from the lambda.
    if (!dev) return message = "no active device named " + vq::quoted(device), false;
    if (s.blobIdTaken(*stored)) return message = takenBlobIdError().message(), false;
    Blob b;
    b.id = *stored;
    b.name = name;
    b.size = (*blob)->size();
    b.sha256 = *sha;
    b.createdAt = vq::Time::now();
    // A shared file is someone else's public file, not part of this account.
    b.inAccount = kind != "copy";
    // With kind "transfer" the blob is in the account and not public; with "copy" it is public and
    // outside the account.
    b.isPublic = kind == "copy";
    s.putBlob(b);
    InboxItem item{newRecordId(""), kind, dev->id, name, b.size, b.id, vq::Time::now()};
    s.addInboxItem(item);
    printed = {{"id", item.id}, {"kind", kind}, {"pixeldrain_id", b.id}, {"size", b.size}};
    return true;
  });
  // Either a store error or a refusal leaves the stored bytes without a record, so they are
  // removed. The store error is reported first if there is one.
  if (err || !message.empty()) {
    store.removeBlobFiles({*stored});
    return fail(err ? err.message() : message);
  }
  std::cout << vq::writeJSON(printed) << std::endl;
  return 0;
}

}  // namespace

int runAddDevice(const std::string& dir, const std::string& name) {
  if (!validName(name))
    return fail("a device name is 1 to 200 characters without control characters");
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  const std::string code = newSecret();
  std::string message;
  auto err = store->update([&](Tx& s) {
    if (s.deviceByName(name, true)) {
      return message =
                 "a device named " + vq::quoted(name) + " is already paired — revoke it first",
             false;
    }
    // A revoked device that comes back keeps its identifier and inbox.
    auto dev = s.deviceByName(name, false);
    if (!dev) {
      dev.emplace();
      dev->id = newRecordId("dev-");
      dev->name = name;
      dev->createdAt = vq::Time::now();
    }
    dev->codeHash = secretHash(code);
    dev->revoked = false;
    s.putDevice(*dev);
    return true;
  });
  // The code is printed only once its hash is saved. If the output gets lost, revoking and adding
  // the device again gives a new code under the same identifier.
  if (err) return fail(err.message());
  if (!message.empty()) return fail(message);
  // The code is shown once, here, and kept nowhere.
  std::cout << code << std::endl;
  return 0;
}

int runRevoke(const std::string& dir, const std::string& name) {
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  bool found = false;
  auto err = store->update([&](Tx& s) {
    auto dev = s.deviceByName(name, true);
    if (!dev) return false;
    found = true;
    dev->revoked = true;
    // `authenticate` looks devices up by a 64-character hash, which an empty one cannot equal. The
    // record itself stays, so that `runAddDevice` can find it again.
    dev->codeHash.clear();
    s.putDevice(*dev);
    return true;
  });
  if (err) return fail(err.message());
  if (!found) return fail("no active device named " + vq::quoted(name));
  return 0;
}

int runAccount(const std::string& dir, const AccountChanges& c) {
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  vq::Json printed;
  auto err = store->update([&](Tx& s) {
    Account a = s.account();
    // Only the settings given are replaced; with none given, the command just shows the account as
    // it stands.
    if (c.username) a.username = *c.username;
    if (c.premium) a.premium = *c.premium;
    if (c.totalBytes) a.totalBytes = *c.totalBytes;
    if (c.maxFileBytes) a.maxFileBytes = *c.maxFileBytes;
    if (c.directUpload) a.directUpload = *c.directUpload;
    if (c.keyCheck) a.keyCheck = *c.keyCheck;
    if (c.keyDevice) a.keyDevice = *c.keyDevice;
    // This comes after the assignment of `keyDevice`, so removing the key wins: an empty
    // `keyCheck` given together with a `keyDevice` of "laptop" leaves both empty.
    if (c.keyCheck && c.keyCheck->empty()) a.keyDevice.clear();
    s.putAccount(a);
    printed = describeAccount(a, s.usedBytes());
    return true;
  });
  if (err) return fail(err.message());
  std::cout << vq::writeJSONIndented(printed) << std::endl;
  return 0;
}

int runPush(const std::string& dir, const std::string& device, const std::string& file,
            const std::string& name) {
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  // Without a name the last part of the path is shown: "/tmp/a/report.pdf" becomes "report.pdf".
  const std::string shown = name.empty() ? std::filesystem::path(file).filename().string() : name;
  return queueFile(*store, device, file, shown, "transfer");
}

int runShare(const std::string& dir, const std::string& device, const std::string& file,
             const std::string& blobId, const std::string& name) {
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  // A file takes precedence; `blobId` is not looked at when both are given.
  if (!file.empty()) {
    const std::string shown = name.empty() ? std::filesystem::path(file).filename().string() : name;
    return queueFile(*store, device, file, shown, "copy");
  }
  std::string message;
  vq::Json printed;
  auto err = store->update([&](Tx& s) {
    const auto dev = s.deviceByName(device, true);
    if (!dev) return message = "no active device named " + vq::quoted(device), false;
    const auto b = s.blob(blobId);
    // Whether the blob is public is asked for the present moment, inside the transaction that
    // queues the item.
    if (!b || !b->publicAt(vq::Time::now())) {
      return message = "no public file with identifier " + vq::quoted(blobId), false;
    }
    const std::string shown = name.empty() ? b->name : name;
    // The item points at the existing blob and takes its size, and its name unless another is
    // given. No bytes are stored on this path, so a failure needs no cleanup.
    InboxItem item{newRecordId(""), "copy", dev->id, shown, b->size, blobId, vq::Time::now()};
    s.addInboxItem(item);
    printed = {{"id", item.id}, {"kind", "copy"}, {"pixeldrain_id", blobId}, {"size", item.size}};
    return true;
  });
  if (err) return fail(err.message());
  if (!message.empty()) return fail(message);
  std::cout << vq::writeJSON(printed) << std::endl;
  return 0;
}

int runShow(const std::string& dir) {
  auto store = openStore(dir);
  if (!store) return fail(store.error().message());
  State state;
  // The state is taken in one read transaction, so its parts belong together; formatting and
  // printing happen after it ends.
  if (auto err = store->read([&](Tx& s) { state = s.everything(); })) return fail(err.message());
  std::cout << vq::writeJSONIndented(describeState(state)) << std::endl;
  return 0;
}

}  // namespace vqd
