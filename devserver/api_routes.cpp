/*
 * Answers the API calls of devices by checking the caller and then reading or changing account
 * state in the store. Handlers with a JSON body first do what needs no state (reading, hashing,
 * parsing), then enter the store once, where they authenticate before reporting a parse error.
 * Direct uploads run in a fixed order: a token is minted, exchanged for a signed storage key, and
 * named again in the completion report. Form uploads enter the store both before and after
 * receiving the body, as the account may change in between. Both ways end in addFile, which makes
 * the blob a listed file.
 */
#include "api_routes.h"

#include <algorithm>
#include <limits>

#include "auth.h"
#include "log.h"
#include "storage_key.h"

namespace vqd {
namespace {

using vq::Json;

constexpr const char* backupTitle = "Encrypted file";
// Bound in bytes on text from clients. Longer key checks, batches, filenames and MIME types in
// JSON bodies are refused, while an acknowledgement's error text is cut to this length.
constexpr size_t maxTextLength = 1024;
// Ten years: longer links are refused rather than overflowing the clock.
constexpr int64_t maxLinkHours = 10 * 365 * 24;

void sendUnauthorized(Response& res) {
  sendError(res, 401, "this device code isn't valid, or it was revoked");
}
void sendNotPremium(Response& res) { sendError(res, 402, "Stoweld isn't active on this account"); }
void sendTooLarge(Response& res) {
  sendError(res, 413, "the file is larger than this account accepts");
}
void sendStorageFull(Response& res) { sendError(res, 507, "the account's storage is full"); }

// A maxFileBytes of zero or below means no limit. A file of exactly the limit passes: with 100, a
// size of 100 is accepted and 101 is not.
bool exceedsMaxFile(const Account& a, int64_t size) {
  return a.maxFileBytes > 0 && size > a.maxFileBytes;
}

// Subtracting from the total avoids the overflow that used + size could hit with a huge
// client-given size. When usage already exceeds the total, the right side is negative and even an
// empty file is refused.
bool fitsStorage(const Account& a, int64_t used, int64_t size) {
  return size <= a.totalBytes - used;
}

// Bytes an upload may still bring: the smaller of the file limit and the
// free storage (never below zero).
int64_t uploadLimit(const Account& a, int64_t used) {
  // With 100 total, 70 used and a file limit of 50 the result is 30; with 20 used it is 50. A file
  // limit of 0 is skipped, not taken as zero bytes.
  int64_t limit = std::max<int64_t>(0, a.totalBytes - used);
  if (a.maxFileBytes > 0) limit = std::min(limit, a.maxFileBytes);
  return limit;
}

// Gives JSON null for a blob that isn't public, so the answers keep a "link" member either way. A
// zero publicUntil likewise becomes a null expires_at.
Json linkJSON(const Context& ctx, const Blob& b) {
  if (!b.isPublic) return nullptr;
  Json link = {{"url", ctx.baseURL + "/api/file/" + b.id}};
  link["expires_at"] = b.publicUntil.isZero() ? Json() : Json(vq::formatRFC3339(b.publicUntil));
  return link;
}

// Makes a stored blob part of one of the account's lists; link hours above
// zero make it public for that long. `blob` is updated as stored.
StoredFile addFile(Tx& tx, Blob& blob, const std::string& kind, const std::string& title,
                   bool encrypted, const Device& dev, int64_t linkHours,
                   const std::string& mimeType, const std::string& batch) {
  const vq::Time now = vq::Time::now();
  // A token hash is never empty, so a cleared one no longer passes the comparison in
  // handleUploadComplete, and the blob can't be claimed through its token again.
  blob.tokenHash.clear();
  blob.inAccount = true;
  if (linkHours > 0) {
    blob.isPublic = true;
    blob.publicUntil = now.add(std::chrono::hours(linkHours));
  }
  tx.putBlob(blob);
  StoredFile f;
  f.id = newRecordId("");
  f.kind = kind;
  f.blobId = blob.id;
  f.title = title;
  f.size = blob.size;
  f.encrypted = encrypted;
  f.mimeType = mimeType;
  f.batch = batch;
  f.deviceId = dev.id;
  f.createdAt = now;
  tx.addFile(f);
  return f;
}

// ---------------------------------------------------------------------------
// Account

void handlePing(const Context& ctx, const Request& req, Response& res) {
  const Caller caller = callerOf(req);
  withReading(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res);
    const Account a = s.account();
    sendJSON(res, 200,
             {{"username", a.username},
              {"device_name", dev->name},
              {"premium", a.premium},
              {"total_bytes", a.totalBytes},
              {"used_bytes", s.usedBytes()},
              {"key_check", a.keyCheck},
              {"key_device", a.keyDevice},
              {"max_file_bytes", a.maxFileBytes}});
  });
}

void handleReport(const Context& ctx, Request& req, Response& res) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  // A parse error is kept in j and reported only after authentication, so a caller with a bad code
  // gets 401 whatever its body holds. The other JSON handlers keep the same order.
  auto j = parseObject(*body);
  withState(ctx, res, [&](Tx& s) {
    auto dev = authenticate(s, caller);
    // The comma operator sends the answer and then yields false, the lambda's result on every
    // refusal; only the path that has stored its changes returns true.
    if (!dev) return sendUnauthorized(res), false;
    if (!j) return sendMalformed(res, j.error()), false;
    dev->report = std::move(*j);
    dev->reportAt = vq::Time::now();
    s.putDevice(*dev);
    sendJSON(res, 200, {{"ok", true}});
    return true;
  });
}

void handleKeyCheck(const Context& ctx, Request& req, Response& res) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  auto j = parseObject(*body);
  withState(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res), false;
    if (!j) return sendMalformed(res, j.error()), false;
    const auto check = stringField(*j, "key_check");
    if (!check || check->empty() || check->size() > maxTextLength) {
      return sendError(res, 400, "missing key_check"), false;
    }
    Account a = s.account();
    // The key check can be set once: a later call, even with the same value, gets 409 and changes
    // nothing. The test and the write share one withState call, so two devices can't both find it
    // empty.
    if (!a.keyCheck.empty()) {
      return sendError(res, 409, "this account already has a recovery key"), false;
    }
    a.keyCheck = *check;
    a.keyDevice = dev->name;
    s.putAccount(a);
    sendJSON(res, 200, {{"ok", true}});
    return true;
  });
}

// ---------------------------------------------------------------------------
// Backups

void handleListFiles(const Context& ctx, const Request& req, Response& res) {
  const Caller caller = callerOf(req);
  withReading(ctx, res, [&](Tx& s) {
    if (!authenticate(s, caller)) return sendUnauthorized(res);
    Json list = Json::array();
    for (const auto& f : s.files("stoweld")) {
      list.push_back({{"id", f.id},
                      {"title", f.title},
                      {"size_bytes", f.size},
                      {"encrypted", f.encrypted},
                      {"created_at", vq::formatRFC3339(f.createdAt)}});
    }
    sendJSON(res, 200, list);
  });
}

void handleDownloadBackup(const Context& ctx, const Request& req, Response& res,
                          const std::string& id) {
  const Caller caller = callerOf(req);
  std::optional<StoredFile> file;
  const bool read = withReading(ctx, res, [&](Tx& s) {
    if (!authenticate(s, caller)) return sendUnauthorized(res);
    file = s.file(id);
    // A file of another kind gets the same 404 as an unknown id. The reset matters: `read` may
    // still be true after this answer, and a file left set would send its bytes after the error.
    if (!file || file->kind != "stoweld") {
      file.reset();
      sendError(res, 404, "no backup with that identifier");
    }
  });
  // The bytes are sent after the store is left, so a slow download doesn't hold up the other
  // requests waiting for it.
  if (read && file) sendBlobFile(req, res, ctx.store.blobPath(file->blobId), file->size);
}

// ---------------------------------------------------------------------------
// Direct upload: token, key, completion

void handleMintToken(const Context& ctx, Request& req, Response& res, bool stoweld) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  auto j = parseObject(*body);
  // Made outside the store like the caller's hash; a refusal throws it away.
  const std::string token = newSecret();
  const std::string tokenHash = secretHash(token);
  std::optional<vq::Time> expiresAt;
  const bool minted = withState(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res), false;
    const Account a = s.account();
    if (!a.directUpload) {
      return sendError(res, 404, "direct upload isn't offered for this account"), false;
    }
    if (stoweld && !a.premium) return sendNotPremium(res), false;
    if (!j) return sendMalformed(res, j.error()), false;
    const auto size = intField(*j, "size");
    if (!size || *size < 0) return sendError(res, 400, "missing or invalid size"), false;
    UploadToken t;
    t.deviceId = dev->id;
    t.size = *size;
    // The purpose set here later decides which list the file joins and whether the backup service
    // must be active; the completion report can't change it. An empty batch is accepted, an empty
    // filename isn't.
    if (stoweld) {
      const auto batch = stringField(*j, "batch");
      if (!batch || batch->size() > maxTextLength) {
        return sendError(res, 400, "missing batch"), false;
      }
      t.purpose = "stoweld";
      t.batch = *batch;
    } else {
      const auto name = stringField(*j, "filename");
      if (!name || name->empty() || name->size() > maxTextLength) {
        return sendError(res, 400, "missing filename"), false;
      }
      t.purpose = "send";
      t.filename = *name;
    }
    if (exceedsMaxFile(a, *size)) return sendTooLarge(res), false;
    if (!fitsStorage(a, s.usedBytes(), *size)) return sendStorageFull(res), false;
    t.expiresAt = vq::Time::now().add(ctx.tokenTtl);
    s.putToken(tokenHash, t);
    expiresAt = t.expiresAt;
    return true;
  });
  // Answered only once withState has returned true, so a client isn't handed a token whose state
  // change failed.
  if (minted && expiresAt) {
    sendJSON(res, 200, {{"token", token}, {"expires_at", vq::formatRFC3339(*expiresAt)}});
  }
}

// The hash of the upload token a request object names, if it names one.
std::optional<std::string> namedTokenHash(const vq::Result<Json>& j) {
  // An unparsed body gives no hash and no answer here. The handlers report the parse error first,
  // so findOwnToken's "missing token" is left for bodies that did parse.
  if (!j) return std::nullopt;
  const auto token = stringField(*j, "token");
  if (!token || token->empty()) return std::nullopt;
  return secretHash(*token);
}

// The caller's unused upload token named in the request, or an answer.
std::optional<UploadToken> findOwnToken(Tx& s, const Device& dev,
                                        const std::optional<std::string>& hash, Response& res) {
  if (!hash) return sendError(res, 400, "missing token"), std::nullopt;
  auto t = s.token(*hash);
  if (!t) {
    return sendError(res, 404, "that upload token is unknown or has expired"), std::nullopt;
  }
  if (t->deviceId != dev.id) {
    return sendError(res, 403, "that upload token belongs to another device"), std::nullopt;
  }
  if (t->used) return sendError(res, 409, "that upload token was already used"), std::nullopt;
  return t;
}

void handleUploadKey(const Context& ctx, Request& req, Response& res) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  const auto j = parseObject(*body);
  const auto tokenHash = namedTokenHash(j);
  std::optional<StorageKey> key;
  const bool read = withReading(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res);
    if (!j) return sendMalformed(res, j.error());
    const auto t = findOwnToken(s, *dev, tokenHash, res);
    if (!t) return;
    // The token may have been minted while the service was still active, so a backup token is
    // checked against the account again.
    if (t->purpose == "stoweld" && !s.account().premium) return sendNotPremium(res);
    key = StorageKey{};
    key->purpose = "upload";
    key->tokenHash = *tokenHash;
    // The key never outlives its token: with a key lifetime of 15 minutes and 5 minutes left on
    // the token, it expires in 5.
    key->expiresAt = std::min(vq::Time::now().add(ctx.keyTtl), t->expiresAt,
                              [](const vq::Time& a, const vq::Time& b) { return a.before(b); });
  });
  if (read && key) sendJSON(res, 200, {{"api_key", signStorageKey(ctx.store.keySecret(), *key)}});
}

void handleUploadComplete(const Context& ctx, Request& req, Response& res) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  const auto j = parseObject(*body);
  const auto tokenHash = namedTokenHash(j);
  std::optional<StoredFile> added;
  Blob blob;
  const bool completed = withState(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res), false;
    if (!j) return sendMalformed(res, j.error()), false;
    auto t = findOwnToken(s, *dev, tokenHash, res);
    if (!t) return false;
    const auto blobId = stringField(*j, "pixeldrain_id");
    const auto sha = stringField(*j, "sha256");
    const auto mime = stringField(*j, "mime_type").value_or("");
    // A missing link_hours or size_bytes counts as 0, but one that is present and that intField
    // can't read stays empty and is refused below. A bad mime_type is instead taken as empty text.
    const auto linkHours =
        j->contains("link_hours") ? intField(*j, "link_hours") : std::optional<int64_t>(0);
    const auto size =
        j->contains("size_bytes") ? intField(*j, "size_bytes") : std::optional<int64_t>(0);
    if (!blobId || !sha || !linkHours || *linkHours < 0 || *linkHours > maxLinkHours || !size ||
        *size < 0 || mime.size() > maxTextLength) {
      return sendError(res, 400, "malformed completion report"), false;
    }
    auto uploaded = s.blob(*blobId);
    // The blob must carry this token's hash, so knowing a file's id isn't enough to claim it. An
    // unknown id gets the same answer.
    if (!uploaded || uploaded->tokenHash != *tokenHash) {
      return sendError(res, 400, "that file wasn't uploaded with this token"), false;
    }
    if (*sha != uploaded->sha256) {
      return sendError(res, 400, "the SHA-256 doesn't match the uploaded file"), false;
    }
    // 0 stands for "not counted" (the send mode and the website bridge).
    if (*size != 0 && *size != uploaded->size) {
      return sendError(res, 400, "the size doesn't match the uploaded file"), false;
    }
    const bool stoweld = t->purpose == "stoweld";
    if (stoweld && !s.account().premium) return sendNotPremium(res), false;
    // Marked in the same state change that adds the file, so a repeated report gets 409 from
    // findOwnToken and can't add the file twice.
    t->used = true;
    s.putToken(*tokenHash, *t);
    // Earlier attempts with the same token leave blobs nobody will name.
    if (t->uploads != 1) {
      // If a token left three blobs, the two not named in the report are erased and the named one
      // stays. A count of one upload skips the search.
      for (const auto& id : s.blobsOfToken(*tokenHash)) {
        if (id != uploaded->id) s.eraseBlob(id);
      }
    }
    blob = std::move(*uploaded);
    // The list follows the token's purpose. A backup is recorded as encrypted and gets no link,
    // whatever link_hours the report carried; a send takes its title from the filename fixed at
    // minting.
    added = stoweld
                ? addFile(s, blob, "stoweld", backupTitle, true, *dev, 0, mime, t->batch)
                : addFile(s, blob, "storage", t->filename, false, *dev, *linkHours, mime, t->batch);
    return true;
  });
  if (completed && added) {
    sendJSON(res, 201,
             {{"id", added->id},
              {"pixeldrain_id", blob.id},
              {"title", added->title},
              {"size_bytes", added->size},
              {"link", linkJSON(ctx, blob)}});
  }
}

// ---------------------------------------------------------------------------
// Uploads through the server

// The checks that need no body: who sends, whether the account takes it.
bool formUploadAllowed(Tx& s, const Caller& caller, bool stoweld, Response& res) {
  if (!authenticate(s, caller)) return sendUnauthorized(res), false;
  const Account a = s.account();
  if (stoweld && !a.premium) return sendNotPremium(res), false;
  // Only usage above the total is refused here. An exactly full account passes with a limit of 0,
  // which still leaves room for an empty file.
  if (a.totalBytes - s.usedBytes() < 0) return sendStorageFull(res), false;
  return true;
}

void handleFormUpload(const Context& ctx, Request& req, Response& res, bool stoweld) {
  const Caller caller = callerOf(req);
  int64_t limit = 0;
  bool allowed = false;
  if (!withReading(ctx, res, [&](Tx& s) {
        allowed = formUploadAllowed(s, caller, stoweld, res);
        if (allowed) limit = uploadLimit(s.account(), s.usedBytes());
      })) {
    return;
  }
  if (!allowed) return;
  if (!isForm(req)) return sendError(res, 400, "expected a multipart form");
  // The body is received outside the store, since a long upload would otherwise keep other
  // requests waiting. The limit is therefore a snapshot, and the checks are made again before
  // anything is recorded.
  Incoming in = receiveForm(ctx.store, req, limit);
  if (in.ioError) return sendStateFailure(res, in.ioError);
  if (in.malformed) {
    return sendError(res, 400, "the form was cut short or is malformed");
  }
  // The limit was the smaller of two, so the reason has to be found again. If bytesSeen is 51, a
  // file limit of 50 gives 413; with a file limit of 80 and 50 bytes free, the answer is 507.
  if (in.overLimit) {
    bool tooLarge = false;
    if (!withReading(ctx, res,
                     [&](Tx& s) { tooLarge = exceedsMaxFile(s.account(), in.bytesSeen); })) {
      return;
    }
    return tooLarge ? sendTooLarge(res) : sendStorageFull(res);
  }
  if (!in.blob) return sendError(res, 400, "the form has no file");
  int64_t linkHours = 0;
  // Backups get no link, so the field isn't read for them. For a send, a missing link_hours leaves
  // 0 and the file stays private.
  if (!stoweld) {
    if (auto it = in.fields.find("link_hours"); it != in.fields.end()) {
      auto hours = parseCount(it->second);
      if (!hours || *hours > maxLinkHours) {
        return sendError(res, 400, "link_hours must be a number of hours");
      }
      linkHours = *hours;
    }
  }
  auto sha = in.blob->finish();
  if (!sha) return sendStateFailure(res, sha.error());
  const auto stored = in.blob->store(ctx.store);
  if (!stored) return sendStateFailure(res, stored.error());
  withState(ctx, res, [&](Tx& s) {
    // While the body came in, the device could have been revoked, the service ended or the storage
    // filled by another upload, so the account checks are repeated, now with the file's real size.
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res), false;
    const Account a = s.account();
    if (stoweld && !a.premium) return sendNotPremium(res), false;
    if (exceedsMaxFile(a, in.blob->size())) return sendTooLarge(res), false;
    if (!fitsStorage(a, s.usedBytes(), in.blob->size())) return sendStorageFull(res), false;
    if (s.blobIdTaken(*stored)) return sendStateFailure(res, takenBlobIdError()), false;
    Blob blob;
    blob.id = *stored;
    blob.name = stoweld ? "backup.vqs" : in.filename;
    blob.size = in.blob->size();
    blob.sha256 = *sha;
    blob.createdAt = vq::Time::now();
    if (stoweld) {
      std::string title = in.fields.count("title") ? in.fields["title"] : "";
      if (title.empty()) title = backupTitle;
      // Only "1" and "true" count as encrypted; a missing field or another spelling is recorded as
      // false.
      const bool encrypted = in.fields["encrypted"] == "1" || in.fields["encrypted"] == "true";
      const StoredFile f = addFile(s, blob, "stoweld", title, encrypted, *dev, 0,
                                   "application/octet-stream", in.fields["batch"]);
      sendJSON(res, 201,
               {{"id", f.id},
                {"pixeldrain_id", blob.id},
                {"title", f.title},
                {"size_bytes", f.size},
                {"encrypted", f.encrypted}});
    } else {
      const StoredFile f = addFile(s, blob, "storage", in.filename, false, *dev, linkHours, "", "");
      sendJSON(
          res, 201,
          {{"file",
            {{"id", f.id}, {"pixeldrain_id", blob.id}, {"title", f.title}, {"size_bytes", f.size}}},
           {"link", linkJSON(ctx, blob)}});
    }
    return true;
  });
  // Saving the state failed after the file was moved: no record names it.
  if (res.status != 201) ctx.store.removeBlobFiles({*stored});
}

// ---------------------------------------------------------------------------
// Downloads and the inbox

void handleDownloadKey(const Context& ctx, Request& req, Response& res) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  auto j = parseObject(*body);
  withReading(ctx, res, [&](Tx& s) {
    if (!authenticate(s, caller)) return sendUnauthorized(res);
    if (!j) return sendMalformed(res, j.error());
    const auto blobId = stringField(*j, "pixeldrain_id");
    if (!blobId || blobId->empty()) return sendError(res, 400, "missing pixeldrain_id");
    const auto b = s.blob(*blobId);
    // An upload that is pending or hasn't been added to the account is answered like an unknown
    // id, so a download key can only be had for a completed file.
    if (!b || b->pending() || !b->inAccount) {
      return sendError(res, 404, "that file isn't in your account");
    }
    StorageKey k;
    k.purpose = "download";
    k.blobId = *blobId;
    k.expiresAt = vq::Time::now().add(ctx.keyTtl);
    sendJSON(res, 200, {{"api_key", signStorageKey(ctx.store.keySecret(), k)}});
  });
}

void handleInbox(const Context& ctx, const Request& req, Response& res) {
  const Caller caller = callerOf(req);
  withReading(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res);
    Json transfers = Json::array(), copies = Json::array();
    // Every kind other than "copy" lands among the transfers. Listing removes nothing: an item is
    // erased when handleAck accepts its acknowledgement, so a device may see the same item in
    // several calls.
    for (const auto& item : s.inbox(dev->id)) {
      Json j = {{"id", item.id},
                {"name", item.name},
                {"size", item.size},
                {"pixeldrain_id", item.blobId}};
      (item.kind == "copy" ? copies : transfers).push_back(std::move(j));
    }
    sendJSON(res, 200, {{"transfers", transfers}, {"copies", copies}, {"device_id", dev->id}});
  });
}

void handleAck(const Context& ctx, Request& req, Response& res, const std::string& id,
               const std::string& kind) {
  auto body = readSmallBody(req, res);
  if (!body) return;
  const Caller caller = callerOf(req);
  auto j = parseObject(*body);
  withState(ctx, res, [&](Tx& s) {
    const auto dev = authenticate(s, caller);
    if (!dev) return sendUnauthorized(res), false;
    if (!j) return sendMalformed(res, j.error()), false;
    // "ok" must be present and a real boolean, so 1 or "true" in quotes is refused. "error" may be
    // missing, but must be text when given.
    auto okIt = j->find("ok");
    const auto errText =
        j->contains("error") ? stringField(*j, "error") : std::optional<std::string>("");
    if (okIt == j->end() || !okIt->is_boolean() || !errText) {
      return sendError(res, 400, "malformed acknowledgement"), false;
    }
    const auto item = s.inboxItem(id);
    // The route fixes the kind, so a copy can't be acknowledged through the transfer path. A wrong
    // kind or another device's item gets the same 404 as an unknown id.
    if (!item || item->kind != kind || item->deviceId != dev->id) {
      return sendError(res, 404, "no such inbox item"), false;
    }
    Ack a;
    a.itemId = item->id;
    a.kind = kind;
    a.deviceId = dev->id;
    a.name = item->name;
    a.ok = okIt->get<bool>();
    a.error = errText->substr(0, maxTextLength);
    a.at = vq::Time::now();
    // The outcome is recorded and the item removed in one state change, so a repeated
    // acknowledgement finds no item and gets 404. An item reported with ok false leaves the inbox
    // too.
    s.addAck(a);
    s.eraseInboxItem(item->id);
    sendJSON(res, 200, {{"ok", true}});
    return true;
  });
}

}  // namespace

void addApiRoutes(Routes& routes, const Context& ctx) {
  // The handlers capture the Context by reference and run after this function has returned, so ctx
  // must outlive the routes.
  const Context& c = ctx;
  using P = const std::string&;
  routes.exact("GET", "/api/stoweld/ping",
               [&c](Request& q, Response& r, P) { handlePing(c, q, r); });
  routes.exact("POST", "/api/stoweld/report",
               [&c](Request& q, Response& r, P) { handleReport(c, q, r); });
  routes.exact("POST", "/api/stoweld/keycheck",
               [&c](Request& q, Response& r, P) { handleKeyCheck(c, q, r); });
  routes.exact("GET", "/api/stoweld/files",
               [&c](Request& q, Response& r, P) { handleListFiles(c, q, r); });
  routes.withParam("GET", "/api/stoweld/files/", "/download", false,
                   [&c](Request& q, Response& r, P id) { handleDownloadBackup(c, q, r, id); });
  routes.exact("POST", "/api/stoweld/direct-upload-token",
               [&c](Request& q, Response& r, P) { handleMintToken(c, q, r, true); });
  routes.exact("POST", "/api/agent/direct-upload-token",
               [&c](Request& q, Response& r, P) { handleMintToken(c, q, r, false); });
  routes.exact("POST", "/api/agent/direct-upload-key",
               [&c](Request& q, Response& r, P) { handleUploadKey(c, q, r); });
  routes.exact("POST", "/api/files/direct-upload-complete",
               [&c](Request& q, Response& r, P) { handleUploadComplete(c, q, r); });
  routes.exact("POST", "/api/stoweld/upload",
               [&c](Request& q, Response& r, P) { handleFormUpload(c, q, r, true); });
  routes.exact("POST", "/api/agent/send",
               [&c](Request& q, Response& r, P) { handleFormUpload(c, q, r, false); });
  routes.exact("POST", "/api/agent/download-key",
               [&c](Request& q, Response& r, P) { handleDownloadKey(c, q, r); });
  routes.exact("GET", "/api/devices/inbox",
               [&c](Request& q, Response& r, P) { handleInbox(c, q, r); });
  routes.withParam("POST", "/api/devices/inbox/", "/ack", false,
                   [&c](Request& q, Response& r, P id) { handleAck(c, q, r, id, "transfer"); });
  routes.withParam("POST", "/api/devices/inbox/copy/", "/ack", false,
                   [&c](Request& q, Response& r, P id) { handleAck(c, q, r, id, "copy"); });
}

}  // namespace vqd
