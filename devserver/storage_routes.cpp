#include "storage_routes.h"

#include "auth.h"

namespace vqd {
namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr size_t maxNameLength = 1024;

// The upload token behind the request's storage key, or an answer.
const UploadToken* uploadTokenFor(const State& s, const Request& req, std::string& tokenHash,
                                  Response& res) {
  const auto key = basicPassword(req);
  if (!key) return sendStorageError(res, 401, "this upload needs a storage key"), nullptr;
  const auto k = s.keys.find(secretHash(*key));
  if (k == s.keys.end()) {
    return sendStorageError(res, 401, "that storage key isn't valid or has expired"), nullptr;
  }
  if (k->second.purpose != "upload") {
    return sendStorageError(res, 403, "that storage key can't upload"), nullptr;
  }
  const auto t = s.tokens.find(k->second.tokenHash);
  if (t == s.tokens.end() || t->second.used) {
    return sendStorageError(res, 401, "the upload that storage key was for is over"), nullptr;
  }
  tokenHash = k->second.tokenHash;
  return &t->second;
}

bool declaredTooLong(const Request& req, int64_t limit) {
  if (!req.has_header("Content-Length")) return false;
  const auto n = parseCount(req.get_header_value("Content-Length"));
  return !n || *n > limit;
}

void handleUpload(const Context& ctx, const Request& req, Response& res, const ContentReader& rd) {
  const std::string name = req.matches[1];
  int64_t limit = 0;
  {
    auto snapshot = ctx.store.load();
    if (!snapshot) return sendStateFailure(res, snapshot.error());
    const State& state = **snapshot;
    std::string tokenHash;
    const UploadToken* t = uploadTokenFor(state, req, tokenHash, res);
    if (!t) return discardBody(req, rd, res);
    limit = t->size;
  }
  if (name.size() > maxNameLength) {
    sendStorageError(res, 400, "that file name is too long");
    return discardBody(req, rd, res);
  }
  if (req.is_multipart_form_data()) {
    sendStorageError(res, 400, "send the file as the request body, not as a form");
    return discardBody(req, rd, res);
  }
  if (declaredTooLong(req, limit)) {
    sendStorageError(res, 413, "the file is larger than its upload token allows");
    return discardBody(req, rd, res);
  }
  Incoming in = receiveBody(ctx.store, rd, limit);
  if (in.ioError) return sendStateFailure(res, in.ioError);
  if (in.malformed) {
    return sendStorageError(res, 400, "the upload was cut short");
  }
  if (in.overLimit)
    return sendStorageError(res, 413, "the file is larger than its upload token allows");
  auto sha = in.blob->finish();
  if (!sha) return sendStateFailure(res, sha.error());
  std::string movedTo;
  withState(ctx, res, [&](State& s) {
    std::string tokenHash;
    if (!uploadTokenFor(s, req, tokenHash, res)) return false;
    if (s.account.maxFileBytes > 0 && in.blob->size() > s.account.maxFileBytes) {
      return sendStorageError(res, 413, "the file is larger than the account accepts"), false;
    }
    if (in.blob->size() > s.account.totalBytes - s.usedBytes()) {
      return sendStorageError(res, 507, "the account's storage is full"), false;
    }
    Blob blob;
    do blob.id = newBlobId();
    while (s.blobs.count(blob.id));
    if (auto err = in.blob->moveTo(ctx.store.blobPath(blob.id))) {
      return sendStateFailure(res, err), false;
    }
    movedTo = blob.id;
    blob.name = name;
    blob.size = in.blob->size();
    blob.sha256 = *sha;
    blob.tokenHash = tokenHash;
    blob.createdAt = vq::Time::now();
    s.putBlob(blob);
    ++s.tokens[tokenHash].uploads;
    sendJSON(res, 201, {{"success", true}, {"id", blob.id}});
    return true;
  });
  if (res.status != 201 && !movedTo.empty()) ctx.store.removeBlobFiles({movedTo});
}

void handleDownload(const Context& ctx, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  auto snapshot = ctx.store.load();
  if (!snapshot) return sendStateFailure(res, snapshot.error());
  const State& state = **snapshot;
  const auto b = state.blobs.find(id);
  if (b == state.blobs.end() || b->second.pending()) {
    return sendStorageError(res, 404, "there is no file with that identifier");
  }
  if (const auto key = basicPassword(req)) {
    const auto k = state.keys.find(secretHash(*key));
    if (k == state.keys.end()) {
      return sendStorageError(res, 401, "that storage key isn't valid or has expired");
    }
    if (k->second.purpose != "download") {
      return sendStorageError(res, 403, "that storage key can't download files");
    }
    if (k->second.blobId != id) {
      return sendStorageError(res, 403, "that storage key is for another file");
    }
  } else if (!b->second.publicAt(vq::Time::now())) {
    return sendStorageError(res, 403, "this file isn't public");
  }
  sendBlobFile(res, ctx.store.blobPath(id), b->second.size);
}

}  // namespace

void addStorageRoutes(httplib::Server& svr, Context& ctx) {
  const Context& c = ctx;
  svr.Put("/api/file/(.+)", [&c](const Request& q, Response& r, const ContentReader& rd) {
    handleUpload(c, q, r, rd);
  });
  svr.Get("/api/file/([A-Za-z0-9_-]{1,64})",
          [&c](const Request& q, Response& r) { handleDownload(c, q, r); });
}

int storageExpectContinue(const Context& ctx, const Request& req, Response& res) {
  if (req.method != "PUT" || req.path.rfind("/api/file/", 0) != 0) return 100;
  auto snapshot = ctx.store.load();
  std::string tokenHash;
  if (!snapshot) {
    sendStateFailure(res, snapshot.error());
  } else if (const UploadToken* t = uploadTokenFor(**snapshot, req, tokenHash, res)) {
    if (!declaredTooLong(req, t->size)) return 100;
    sendStorageError(res, 413, "the file is larger than its upload token allows");
  }
  return res.status;
}

}  // namespace vqd
