// The records' SQL: one statement per lookup or change, each served by an
// index (see the schema in store.cpp).
#include <chrono>
#include <limits>

#include "db.h"
#include "store.h"

namespace vqd {
namespace {

// Turns the record structs into rows and back, on a connection that the `Store` has already put in
// a transaction. Each list of columns has a reader that takes them by position, and `first` or
// `all` runs a query through that reader. No method returns a failed statement: the error stays
// with the connection until the `Store` takes it after the callback. Ids of erased blobs gather in
// `erasedBlobs_`, which the `Store` works through after the commit to remove the files.
constexpr auto usedTokenGrace = std::chrono::hours(24);

// Times are nanoseconds since the Unix epoch; the zero time is NULL.
DbValue timeValue(const vq::Time& t) {
  if (t.isZero()) return nullptr;
  // One second under the largest that fits leaves room for the nanoseconds: the limit is
  // 9,223,372,035 s, so adding up to 999,999,999 ns cannot overflow. Times further out are clamped
  // to it.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t sec = std::clamp<int64_t>(t.unixSeconds(), -limit, limit);
  return sec * 1'000'000'000 + t.nanos();
}

vq::Time timeAt(const Query& q, int col) {
  if (q.isNull(col)) return {};
  const int64_t ns = q.integer(col);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives second 0 and
  // rest -1, which becomes second -1 and rest 999,999,999.
  int64_t sec = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  if (rest < 0) rest += 1'000'000'000, --sec;
  return vq::Time::fromUnix(sec, static_cast<int32_t>(rest));
}

// NULL matters here: it equals nothing, so a device without a code is not found by an empty hash,
// and a blob without a token stays out of the pending index and of the sweep's orphans.
DbValue optionalText(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

// Exactly 0 or 1, which the `blob_changed` trigger relies on when it multiplies `in_account` by
// the size.
DbValue flag(bool b) { return int64_t{b}; }

// Columns in the order of the SELECTs below.
Device deviceAt(const Query& q) {
  Device d;
  d.id = q.text(0);
  d.name = q.text(1);
  d.codeHash = q.text(2);
  d.revoked = q.integer(3) != 0;
  d.createdAt = timeAt(q, 4);
  // A report that is NULL or does not parse leaves the field at its default; the device is still
  // returned.
  if (!q.isNull(5)) {
    auto j = vq::parseJSON(q.text(5));
    if (j) d.report = std::move(*j);
  }
  d.reportAt = timeAt(q, 6);
  return d;
}
// `deviceAt` reads these by position and `putDevice` binds its values in the same order, so a
// column added or moved here must change in both, and in the update part of the upsert.
#define DEVICE_COLUMNS "id, name, code_sha256, revoked, created_at, report, report_at"

// The braces fill the struct by position too, so the order of the fields in `Blob` counts as well
// as that of the columns.
Blob blobAt(const Query& q) {
  return {q.text(0),         q.text(1),    q.integer(2), q.text(3),   q.integer(4) != 0,
          q.integer(5) != 0, timeAt(q, 6), q.text(7),    timeAt(q, 8)};
}
#define BLOB_COLUMNS \
  "id, name, size, sha256, in_account, public, public_until, token_sha256, created_at"

StoredFile fileAt(const Query& q) {
  return {q.text(0),         q.text(1), q.text(2), q.text(3), q.integer(4),
          q.integer(5) != 0, q.text(6), q.text(7), q.text(8), timeAt(q, 9)};
}
#define FILE_COLUMNS \
  "id, kind, blob_id, title, size, encrypted, mime_type, batch, device_id, created_at"

InboxItem inboxItemAt(const Query& q) {
  return {q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), q.text(5), timeAt(q, 6)};
}
#define INBOX_COLUMNS "id, kind, device_id, name, size, blob_id, created_at"

// `T` appears only in the result, so callers must name it. Rows after the first are not read.
template <class T, class F>
std::optional<T> first(Query q, F at) {
  if (q.next()) return at(q);
  return std::nullopt;
}

template <class T, class F>
std::vector<T> all(Query q, F at) {
  std::vector<T> out;
  while (q.next()) out.push_back(at(q));
  return out;
}

}  // namespace

Account Tx::account() {
  Account a;
  Query q = db_.query(
      "SELECT username, premium, total_bytes, max_file_bytes, key_check, key_device, "
      "direct_upload FROM account");
  if (!q.next()) return a;
  a.username = q.text(0);
  a.premium = q.integer(1) != 0;
  a.totalBytes = q.integer(2);
  a.maxFileBytes = q.integer(3);
  a.keyCheck = q.text(4);
  a.keyDevice = q.text(5);
  a.directUpload = q.integer(6) != 0;
  return a;
}

// Needs no WHERE, since the table's CHECK allows a single row, which `createSchema` inserts before
// any import. `used_bytes` is left out because the triggers on `blobs` maintain it.
void Tx::putAccount(const Account& a) {
  db_.run(
      "UPDATE account SET username = ?1, premium = ?2, total_bytes = ?3, max_file_bytes = ?4, "
      "key_check = ?5, key_device = ?6, direct_upload = ?7",
      {a.username, flag(a.premium), a.totalBytes, a.maxFileBytes, a.keyCheck, a.keyDevice,
       flag(a.directUpload)});
}

// Includes blobs put or erased earlier in the same transaction, as the triggers run with each
// statement.
int64_t Tx::usedBytes() { return db_.integer("SELECT used_bytes FROM account"); }

std::optional<Device> Tx::deviceByCodeHash(const std::string& codeHash) {
  return first<Device>(
      db_.query("SELECT " DEVICE_COLUMNS " FROM devices WHERE code_sha256 = ?1 AND NOT revoked",
                {codeHash}),
      deviceAt);
}

std::optional<Device> Tx::deviceByName(const std::string& name, bool activeOnly) {
  auto active = first<Device>(
      db_.query("SELECT " DEVICE_COLUMNS " FROM devices WHERE name = ?1 AND NOT revoked", {name}),
      deviceAt);
  if (active || activeOnly) return active;
  // No active device has the name at this point, so this finds a revoked one; of several, the one
  // added first.
  return first<Device>(
      db_.query("SELECT " DEVICE_COLUMNS " FROM devices WHERE name = ?1 ORDER BY seq", {name}),
      deviceAt);
}

// An upsert keeps the row and its `seq`, so a changed device holds its place in the listing and
// the records that refer to it stay valid.
void Tx::putDevice(const Device& d) {
  db_.run("INSERT INTO devices (" DEVICE_COLUMNS
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
          "ON CONFLICT (id) DO UPDATE SET name = ?2, code_sha256 = ?3, revoked = ?4, "
          "created_at = ?5, report = ?6, report_at = ?7",
          {d.id, d.name, optionalText(d.codeHash), flag(d.revoked), timeValue(d.createdAt),
           d.report.is_null() ? DbValue(nullptr) : DbValue(vq::writeJSON(d.report)),
           timeValue(d.reportAt)});
}

std::optional<Blob> Tx::blob(const std::string& id) {
  return first<Blob>(db_.query("SELECT " BLOB_COLUMNS " FROM blobs WHERE id = ?1", {id}), blobAt);
}

// Putting a blob again adjusts the account by the difference: a 500-byte blob going from outside
// the account to inside adds 1 * 500 - 0 * 500 = 500.
void Tx::putBlob(const Blob& b) {
  db_.run("INSERT INTO blobs (" BLOB_COLUMNS
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT (id) DO UPDATE SET name = ?2, size = ?3, sha256 = ?4, in_account = ?5, "
          "public = ?6, public_until = ?7, token_sha256 = ?8, created_at = ?9",
          {b.id, b.name, b.size, b.sha256, flag(b.inAccount), flag(b.isPublic),
           timeValue(b.publicUntil), optionalText(b.tokenHash), timeValue(b.createdAt)});
}

// Rows in `files` or `inbox` that still name the blob make the delete fail (foreign keys are on),
// so they must go first. An id is noted only if a record was deleted, and `commitGroup` cuts the
// list back when a change is undone.
void Tx::eraseBlob(const std::string& id) {
  if (db_.run("DELETE FROM blobs WHERE id = ?1", {id}) > 0) erasedBlobs_.push_back(id);
}

std::vector<std::string> Tx::blobsOfToken(const std::string& tokenHash) {
  return all<std::string>(db_.query("SELECT id FROM blobs WHERE token_sha256 = ?1", {tokenHash}),
                          [](const Query& q) { return q.text(0); });
}

bool Tx::blobIdTaken(const std::string& id) {
  return db_.integer("SELECT count(*) FROM blobs WHERE id = ?1", {id}) > 0;
}

// The blob and the device must be recorded before the file that refers to them. An id already
// present fails the statement.
void Tx::addFile(const StoredFile& f) {
  db_.run("INSERT INTO files (" FILE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          {f.id, f.kind, f.blobId, f.title, f.size, flag(f.encrypted), f.mimeType, f.batch,
           f.deviceId, timeValue(f.createdAt)});
}

std::optional<StoredFile> Tx::file(const std::string& id) {
  return first<StoredFile>(db_.query("SELECT " FILE_COLUMNS " FROM files WHERE id = ?1", {id}),
                           fileAt);
}

std::vector<StoredFile> Tx::files(const std::string& kind) {
  return all<StoredFile>(
      db_.query("SELECT " FILE_COLUMNS " FROM files WHERE kind = ?1 ORDER BY seq", {kind}), fileAt);
}

std::optional<UploadToken> Tx::token(const std::string& hash) {
  // A used token can still be found, so callers must look at `used` themselves. The strict
  // comparison complements the sweep's `<=`: at exactly `forget_at` a token is no longer found and
  // may be deleted.
  Query q = db_.query(
      "SELECT device_id, purpose, size, filename, batch, expires_at, used, uploads "
      "FROM tokens WHERE hash = ?1 AND forget_at > ?2",
      {hash, timeValue(vq::Time::now())});
  if (!q.next()) return std::nullopt;
  return UploadToken{q.text(0), q.text(1),    q.integer(2),      q.text(3),
                     q.text(4), timeAt(q, 5), q.integer(6) != 0, q.integer(7)};
}

void Tx::putToken(const std::string& hash, const UploadToken& t) {
  // Worked out anew at each put, so marking a token used extends its record: one expiring at 12:00
  // is found until then if unused, and until 12:00 the next day if used.
  const vq::Time forgetAt = t.used ? t.expiresAt.add(usedTokenGrace) : t.expiresAt;
  db_.run(
      "INSERT INTO tokens (hash, device_id, purpose, size, filename, batch, expires_at, used, "
      "uploads, forget_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT (hash) DO UPDATE SET device_id = ?2, purpose = ?3, size = ?4, filename = ?5, "
      "batch = ?6, expires_at = ?7, used = ?8, uploads = ?9, forget_at = ?10",
      {hash, t.deviceId, t.purpose, t.size, t.filename, t.batch, timeValue(t.expiresAt),
       flag(t.used), t.uploads, timeValue(forgetAt)});
}

void Tx::addInboxItem(const InboxItem& i) {
  db_.run("INSERT INTO inbox (" INBOX_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {i.id, i.kind, i.deviceId, i.name, i.size, i.blobId, timeValue(i.createdAt)});
}

// A new row gets a `seq` above the highest present, so items stay in order of arrival even after
// others are erased.
std::vector<InboxItem> Tx::inbox(const std::string& deviceId) {
  return all<InboxItem>(
      db_.query("SELECT " INBOX_COLUMNS " FROM inbox WHERE device_id = ?1 ORDER BY seq",
                {deviceId}),
      inboxItemAt);
}

std::optional<InboxItem> Tx::inboxItem(const std::string& id) {
  return first<InboxItem>(db_.query("SELECT " INBOX_COLUMNS " FROM inbox WHERE id = ?1", {id}),
                          inboxItemAt);
}

// Leaves the blob's record alone; a caller that wants it gone too erases it after the item.
void Tx::eraseInboxItem(const std::string& id) { db_.run("DELETE FROM inbox WHERE id = ?1", {id}); }

// Copies the item's kind and name and has no reference to `inbox`, so an ack outlives its item.
void Tx::addAck(const Ack& a) {
  db_.run(
      "INSERT INTO acks (id, kind, device_id, name, ok, error, at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {a.itemId, a.kind, a.deviceId, a.name, flag(a.ok), a.error, timeValue(a.at)});
}

State Tx::everything() {
  State s;
  s.account = account();
  s.devices =
      all<Device>(db_.query("SELECT " DEVICE_COLUMNS " FROM devices ORDER BY seq"), deviceAt);
  for (auto& b : all<Blob>(db_.query("SELECT " BLOB_COLUMNS " FROM blobs ORDER BY id"), blobAt)) {
    // The move is only a cast until the assignment runs, so `b.id` is still intact when it is used
    // as the key.
    s.blobs[b.id] = std::move(b);
  }
  s.files = all<StoredFile>(db_.query("SELECT " FILE_COLUMNS " FROM files ORDER BY seq"), fileAt);
  for (Query q = db_.query("SELECT hash FROM tokens"); q.next();) {
    // Goes through the time check of `token`, so tokens past their time are left out even if not
    // yet swept.
    if (auto t = token(q.text(0))) s.tokens[q.text(0)] = *t;
  }
  s.inbox =
      all<InboxItem>(db_.query("SELECT " INBOX_COLUMNS " FROM inbox ORDER BY seq"), inboxItemAt);
  s.acks =
      all<Ack>(db_.query("SELECT id, kind, device_id, name, ok, error, at FROM acks ORDER BY seq"),
               [](const Query& q) {
                 return Ack{q.text(0),         q.text(1), q.text(2),   q.text(3),
                            q.integer(4) != 0, q.text(5), timeAt(q, 6)};
               });
  return s;
}

// Runs before the first savepoint of a group, so what it deletes stays deleted even when every
// change after it is undone.
void Tx::sweep(const vq::Time& now) {
  const DbValue at = timeValue(now);
  // Without a token removed, orphans are not looked for; a blob still pending under a used token
  // waits for a later sweep that removes one.
  if (db_.run("DELETE FROM tokens WHERE forget_at <= ?1", {at}) == 0) return;
  // Pending blobs are few: those still waiting for their completion report.
  const auto orphans = all<std::string>(
      db_.query("SELECT id FROM blobs WHERE token_sha256 IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM tokens WHERE hash = blobs.token_sha256 AND NOT used)"),
      [](const Query& q) { return q.text(0); });
  // The ids were collected first, so no row is deleted from `blobs` while a SELECT is still
  // stepping through it.
  for (const auto& id : orphans) eraseBlob(id);
}

}  // namespace vqd
