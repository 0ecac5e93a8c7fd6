/*
 * Stores uploaded files and sends them back over HTTP. An upload checks its key, streams the body
 * to a temporary file without holding the store, moves that file to its final name, and only then
 * records the blob in a transaction that checks token and space again. A download decides inside a
 * read transaction whether the caller may have the blob, and opens the file after it.
 */
#include "storage_routes.h"

#include "auth.h"
#include "storage_key.h"

namespace vqd {
namespace {

constexpr size_t maxNameLength = 1024;

// The upload key of the request, or an answer.
std::optional<StorageKey> uploadKeyOf(const Context& ctx, const Request& req, Response& res) {
  const auto key = basicPassword(req);
  if (!key) return sendStorageError(res, 401, "this upload needs a storage key"), std::nullopt;
  auto k = checkStorageKey(ctx.store.keySecret(), *key, vq::Time::now());
  if (!k) {
    return sendStorageError(res, 401, "that storage key isn't valid or has expired"), std::nullopt;
  }
  if (k->purpose != "upload") {
    return sendStorageError(res, 403, "that storage key can't upload"), std::nullopt;
  }
  return k;
}

// The unused upload token an upload key is for, or an answer.
std::optional<UploadToken> tokenOf(Tx& s, const StorageKey& k, Response& res) {
  auto t = s.token(k.tokenHash);
  if (!t || t->used) {
    return sendStorageError(res, 401, "the upload that storage key was for is over"), std::nullopt;
  }
  return t;
}

void sendOverToken(Response& res) {
  sendStorageError(res, 413, "the file is larger than its upload token allows");
}

// A body declared this short is read before its token is looked at: the
// change that stores it checks the token anyway, and a small upload saves
// a transaction. Longer ones are refused before they are read.
bool shortBody(const Request& req) {
  const auto n = req.contentLength();
  return n && *n <= static_cast<int64_t>(smallBodyLimit);
}

void handleUpload(const Context& ctx, Request& req, Response& res, const std::string& name) {
  const auto key = uploadKeyOf(ctx, req, res);
  if (!key) return;
  std::optional<int64_t> limit;
  if (shortBody(req)) {
    // The declared length bounds the read here; the token's own size is compared in the change
    // below.
    limit = *req.contentLength();
  } else if (!withReading(ctx, res, [&](Tx& s) {
               if (const auto t = tokenOf(s, *key, res)) limit = t->size;
             })) {
    return;
  }
  // Still empty when tokenOf has refused, and then the answer is already written.
  if (!limit) return;
  if (name.size() > maxNameLength) return sendStorageError(res, 400, "that file name is too long");
  if (isForm(req)) {
    return sendStorageError(res, 400, "send the file as the request body, not as a form");
  }
  if (const auto n = req.contentLength(); n && *n > *limit) return sendOverToken(res);
  Incoming in = receiveBody(ctx.store, req, *limit);
  if (in.ioError) return sendStateFailure(res, in.ioError);
  if (in.malformed) {
    return sendStorageError(res, 400, "the upload was cut short");
  }
  if (in.overLimit) return sendOverToken(res);
  auto sha = in.blob->finish();
  if (!sha) return sendStateFailure(res, sha.error());
  // The file is in place before its record, so no record is committed ahead of its file. A refusal
  // in between leaves a file without a record, which the end of this function removes.
  const auto stored = in.blob->store(ctx.store);
  if (!stored) return sendStateFailure(res, stored.error());
  withState(ctx, res, [&](Tx& s) {
    auto t = tokenOf(s, *key, res);
    if (!t) return false;
    if (in.blob->size() > t->size) return sendOverToken(res), false;
    const Account a = s.account();
    if (a.maxFileBytes > 0 && in.blob->size() > a.maxFileBytes) {
      return sendStorageError(res, 413, "the file is larger than the account accepts"), false;
    }
    // Used bytes include pending blobs, so uploads still awaiting their report take space: 10 GiB
    // with 9 GiB used accept at most 1 GiB.
    if (in.blob->size() > a.totalBytes - s.usedBytes()) {
      return sendStorageError(res, 507, "the account's storage is full"), false;
    }
    // The rename proved only that no file had this identifier; a record may still have it.
    if (s.blobIdTaken(*stored)) return sendStateFailure(res, takenBlobIdError()), false;
    Blob blob;
    blob.id = *stored;
    blob.name = name;
    blob.size = in.blob->size();
    blob.sha256 = *sha;
    // Makes the blob pending, so downloads answer 404 until this is cleared. The token isn't
    // marked used here, only counted.
    blob.tokenHash = key->tokenHash;
    blob.createdAt = vq::Time::now();
    s.putBlob(blob);
    ++t->uploads;
    s.putToken(key->tokenHash, *t);
    sendJSON(res, 201, {{"success", true}, {"id", blob.id}});
    return true;
  });
  // Tests the status because withState is also true for a refused change, and a failed commit
  // turns the 201 into a 500.
  if (res.status != 201) ctx.store.removeBlobFiles({*stored});
}

void handleDownload(const Context& ctx, const Request& req, Response& res, const std::string& id) {
  std::optional<Blob> blob;
  const bool read = withReading(ctx, res, [&](Tx& s) {
    blob = s.blob(id);
    if (!blob || blob->pending()) {
      blob.reset();
      return sendStorageError(res, 404, "there is no file with that identifier");
    }
    const auto refuse = [&](int status, const char* why) {
      // Clearing the blob is what keeps the file from being sent after the look.
      blob.reset();
      sendStorageError(res, status, why);
    };
    // A key that is sent must be right even when the file is public; without one, only public
    // files pass.
    if (const auto key = basicPassword(req)) {
      const auto k = checkStorageKey(ctx.store.keySecret(), *key, vq::Time::now());
      if (!k) return refuse(401, "that storage key isn't valid or has expired");
      if (k->purpose != "download") return refuse(403, "that storage key can't download files");
      if (k->blobId != id) return refuse(403, "that storage key is for another file");
    } else if (!blob->publicAt(vq::Time::now())) {
      return refuse(403, "this file isn't public");
    }
  });
  if (read && blob) sendBlobFile(req, res, ctx.store.blobPath(id), blob->size);
}

}  // namespace

void addStorageRoutes(Routes& routes, const Context& ctx) {
  // The handlers keep a reference to the caller's context, which must outlive the routes.
  const Context& c = ctx;
  routes.withParam(
      "PUT", "/api/file/", "", true,
      [&c](Request& q, Response& r, const std::string& name) { handleUpload(c, q, r, name); });
  // The identifier becomes part of a file path, so free text isn't accepted as it is for PUT.
  routes.withParam(
      "GET", "/api/file/", "", false,
      [&c](Request& q, Response& r, const std::string& id) { handleDownload(c, q, r, id); });
}

}  // namespace vqd
