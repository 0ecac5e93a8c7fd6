/*
 * Turns the account's records into one JSON object and back, and derives the printed view from the
 * same encoding. Decoding goes through small readers that take an absent member as a default and
 * throw on one they can't use; `decodeState` catches that, so a caller gets a whole state or an
 * error. The printed view starts from the full encoding and takes members away, so a field added
 * to the encoding is also printed unless it is erased there.
 */
#include "state.h"

namespace vqd {
namespace {

using vq::Json;

// An unset time is written as null, which `timeFrom` reads back as the zero time, so it survives
// the round trip.
Json timeJSON(const vq::Time& t) {
  if (t.isZero()) return nullptr;
  return vq::formatRFC3339(t);
}

// Absent, null or any other non-string reads as the zero time. Only a string that doesn't parse is
// an error, so that a garbled expiry can't pass for an unset one.
vq::Time timeFrom(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto t = vq::parseRFC3339(it->get<std::string>());
  if (!t) throw std::runtime_error(std::string("bad time in ") + key);
  return *t;
}

// These three fall back to the default only when the member is absent; a null or a value of an
// unfitting type throws and ends up as the error of `decodeState`.
std::string str(const Json& j, const char* key) { return j.value(key, std::string()); }
int64_t num(const Json& j, const char* key) { return j.value(key, int64_t{0}); }
bool flag(const Json& j, const char* key) { return j.value(key, false); }

// A list or table of the state; absent reads as empty.
const Json& section(const Json& j, const char* key, bool isArray) {
  // Static because the function returns a reference: a local empty value would be gone before the
  // caller's loop starts.
  static const Json emptyArray = Json::array(), emptyObject = Json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return isArray ? emptyArray : emptyObject;
  // A section of the wrong shape throws instead of reading as empty, which would silently drop its
  // records.
  if (isArray ? !it->is_array() : !it->is_object()) {
    throw std::runtime_error(std::string("bad section ") + key);
  }
  return *it;
}

}  // namespace

int64_t State::usedBytes() const {
  int64_t used = 0;
  // Summed anew on each call, so there is no running total to keep in step with the blobs. With
  // blobs of 5 and 3 bytes, the second outside the account, the result is 5.
  for (const auto& [id, b] : blobs) {
    if (b.inAccount) used += b.size;
  }
  return used;
}

namespace {

Json encodeAccount(const Account& a) {
  return {{"username", a.username},         {"premium", a.premium},
          {"total_bytes", a.totalBytes},    {"max_file_bytes", a.maxFileBytes},
          {"key_check", a.keyCheck},        {"key_device", a.keyDevice},
          {"direct_upload", a.directUpload}};
}

}  // namespace

Json encodeState(const State& s) {
  Json j = Json::object();
  j["version"] = 1;
  j["account"] = encodeAccount(s.account);
  Json devices = Json::array();
  for (const auto& d : s.devices) {
    // `decodeState` looks these member names up again as plain strings. A name changed on one side
    // only would not fail there but read as a default.
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"code_sha256", d.codeHash},
                       {"revoked", d.revoked},
                       {"created_at", timeJSON(d.createdAt)},
                       {"report", d.report},
                       {"report_at", timeJSON(d.reportAt)}});
  }
  j["devices"] = std::move(devices);
  Json blobs = Json::object();
  for (const auto& [id, b] : s.blobs) {
    // The map's key becomes the member name, so the record doesn't repeat its identifier. Map keys
    // are unique, hence each one is a new member.
    vq::appendNewMember(blobs, id,
                        {{"name", b.name},
                         {"size", b.size},
                         {"sha256", b.sha256},
                         {"in_account", b.inAccount},
                         {"public", b.isPublic},
                         {"public_until", timeJSON(b.publicUntil)},
                         {"token_sha256", b.tokenHash},
                         {"created_at", timeJSON(b.createdAt)}});
  }
  j["blobs"] = std::move(blobs);
  Json files = Json::array();
  for (const auto& f : s.files) {
    files.push_back({{"id", f.id},
                     {"kind", f.kind},
                     {"pixeldrain_id", f.blobId},
                     {"title", f.title},
                     {"size_bytes", f.size},
                     {"encrypted", f.encrypted},
                     {"mime_type", f.mimeType},
                     {"batch", f.batch},
                     {"device_id", f.deviceId},
                     {"created_at", timeJSON(f.createdAt)}});
  }
  j["files"] = std::move(files);
  Json tokens = Json::object();
  for (const auto& [hash, t] : s.tokens) {
    // The token's hash is kept only as the member name; `UploadToken` has no field for it.
    vq::appendNewMember(tokens, hash,
                        {{"device_id", t.deviceId},
                         {"purpose", t.purpose},
                         {"size", t.size},
                         {"filename", t.filename},
                         {"batch", t.batch},
                         {"expires_at", timeJSON(t.expiresAt)},
                         {"used", t.used},
                         {"uploads", t.uploads}});
  }
  j["tokens"] = std::move(tokens);
  Json inbox = Json::array();
  for (const auto& i : s.inbox) {
    inbox.push_back({{"id", i.id},
                     {"kind", i.kind},
                     {"device_id", i.deviceId},
                     {"name", i.name},
                     {"size", i.size},
                     {"pixeldrain_id", i.blobId},
                     {"created_at", timeJSON(i.createdAt)}});
  }
  j["inbox"] = std::move(inbox);
  Json acks = Json::array();
  for (const auto& a2 : s.acks) {
    acks.push_back({{"id", a2.itemId},
                    {"kind", a2.kind},
                    {"device_id", a2.deviceId},
                    {"name", a2.name},
                    {"ok", a2.ok},
                    {"error", a2.error},
                    {"at", timeJSON(a2.at)}});
  }
  j["acks"] = std::move(acks);
  return j;
}

vq::Result<State> decodeState(const Json& j) {
  // The state is built in a local, so whatever throws below, from a bad time to a wrong type,
  // discards the half-filled records with it.
  try {
    if (!j.is_object()) return vq::Error::make("the state file is not a JSON object");
    State s;
    if (auto it = j.find("account"); it != j.end()) {
      const Json& a = *it;
      // A fresh `Account` supplies the defaults, so they stand only in the struct: an account
      // without "total_bytes" gets 10 GiB. Without an "account" member at all, `s.account` simply
      // keeps those same defaults.
      Account def;
      s.account.username = a.value("username", def.username);
      s.account.premium = a.value("premium", def.premium);
      s.account.totalBytes = a.value("total_bytes", def.totalBytes);
      s.account.maxFileBytes = num(a, "max_file_bytes");
      s.account.keyCheck = str(a, "key_check");
      s.account.keyDevice = str(a, "key_device");
      s.account.directUpload = a.value("direct_upload", def.directUpload);
    }
    for (const auto& d : section(j, "devices", true)) {
      // The values are matched to the fields by position, here and in the sections below, so they
      // must follow the order of the struct. Two swapped strings would still compile and end up in
      // each other's field.
      s.devices.push_back({str(d, "id"), str(d, "name"), str(d, "code_sha256"), flag(d, "revoked"),
                           timeFrom(d, "created_at"), d.value("report", Json()),
                           timeFrom(d, "report_at")});
    }
    for (const auto& [id, b] : section(j, "blobs", false).items()) {
      // The identifier comes from the member name. Absent flags differ in their default: a blob
      // counts towards the account's storage unless told otherwise, but is not public unless told
      // so.
      s.blobs[id] = {id,
                     str(b, "name"),
                     num(b, "size"),
                     str(b, "sha256"),
                     b.value("in_account", true),
                     flag(b, "public"),
                     timeFrom(b, "public_until"),
                     str(b, "token_sha256"),
                     timeFrom(b, "created_at")};
    }
    for (const auto& f : section(j, "files", true)) {
      s.files.push_back({str(f, "id"), str(f, "kind"), str(f, "pixeldrain_id"), str(f, "title"),
                         num(f, "size_bytes"), flag(f, "encrypted"), str(f, "mime_type"),
                         str(f, "batch"), str(f, "device_id"), timeFrom(f, "created_at")});
    }
    for (const auto& [hash, t] : section(j, "tokens", false).items()) {
      s.tokens[hash] = {str(t, "device_id"), str(t, "purpose"), num(t, "size"),
                        str(t, "filename"),  str(t, "batch"),   timeFrom(t, "expires_at"),
                        flag(t, "used"),     num(t, "uploads")};
    }
    for (const auto& i : section(j, "inbox", true)) {
      s.inbox.push_back({str(i, "id"), str(i, "kind"), str(i, "device_id"), str(i, "name"),
                         num(i, "size"), str(i, "pixeldrain_id"), timeFrom(i, "created_at")});
    }
    for (const auto& a : section(j, "acks", true)) {
      s.acks.push_back({str(a, "id"), str(a, "kind"), str(a, "device_id"), str(a, "name"),
                        flag(a, "ok"), str(a, "error"), timeFrom(a, "at")});
    }
    return s;
  } catch (const std::exception& e) {
    return vq::Error::make(std::string("the state file is damaged: ") + e.what());
  }
}

Json describeState(const State& s) {
  Json j = encodeState(s);
  // The encoding is a copy made for this call, so erasing from it leaves the records as they are.
  for (auto& d : j["devices"]) d.erase("code_sha256");
  for (auto& b : j["blobs"]) b.erase("token_sha256");
  // Tokens go as a whole, since their member names are themselves the hashes.
  j.erase("tokens");
  // Replaces the encoded account with the one that also tells the used bytes.
  j["account"] = describeAccount(s.account, s.usedBytes());
  j.erase("version");
  return j;
}

// The used bytes are passed in, so an account can be described without a whole `State` at hand.
Json describeAccount(const Account& a, int64_t usedBytes) {
  Json j = encodeAccount(a);
  j["used_bytes"] = usedBytes;
  return j;
}

}  // namespace vqd
