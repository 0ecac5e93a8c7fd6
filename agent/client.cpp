/*
 * Carries the agent's calls to its server and turns the answers into values or errors a person can
 * read. Each call builds its request through request or jsonRequest, which add the base address
 * and the bearer token. Calls with short answers go through shortCall with a time limit, while
 * downloads use the client's own HttpClient and hand back the response unread. The list of backups
 * is parsed as it arrives, by FileListReader under fixed bounds; other JSON answers are read as
 * text first. Inbox also records the device's identifier in thisDeviceID, which is shared by the
 * whole process and guarded by a lock.
 */
#include "client.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "crypto.h"

namespace vq {
namespace {

// Gives only the sentence for a person. The number travels beside it in UploadError, so code that
// must react to a certain status can test Code instead of the text.
std::string uploadErrorMessage(int code) {
  switch (code) {
    case 401:
      return "this computer was disconnected — reconnect it with a new device code";
    case 402:
      return "Stoweld isn't active on your account — add it to a storage plan on the website";
    case 502:
    case 503:
    case 504:
      return "Velquin storage isn't answering right now — it will try again soon";
    case 507:
      return "your Velquin storage is full — free some space or get a bigger plan";
    default:
      return "the server refused a file (error " + std::to_string(code) + ")";
  }
}

Error serverAnswered(int status) {
  return Error::make("the server answered " + std::to_string(status));
}

// A fixed sentence for an unreachable server; the transport's error stays in
// the chain for logs.
Error cantReach(const Error& transport) { return Error::wrap("can't reach the server", transport); }

// A JSON list of objects (null: none); each null item stays a zero value,
// each object is read with `fill`. `what` names an item in errors.
template <class T, class Fill>
Error decodeObjectList(const Json& list, const char* what, std::vector<T>& out, Fill fill) {
  if (list.is_null()) return {};
  if (!list.is_array()) {
    return Error::make(std::string("json: cannot decode ") + list.type_name() + " as a list");
  }
  out.reserve(list.size());
  for (const Json& item : list) {
    T value;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error::make(std::string("json: cannot decode ") + item.type_name() + " as " + what);
      }
      JsonFields d(item);
      fill(d, value);
      // One bad item fails the whole list. The items before it are already in `out`, so a caller
      // must not use `out` after an error.
      if (d.error()) return d.error();
    }
    out.push_back(std::move(value));
  }
  return {};
}

Result<ResponsePtr> shortCall(const Request& req, std::chrono::seconds limit) {
  return send(req, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// The list of backups broke one of its bounds (`listMax...`).
Error listTooLarge(const std::string& what) {
  return Error::make("the server's list of backups is larger than this computer accepts (" + what +
                     ")");
}

// Reads the list of backups one entry at a time from a streamed parse, as
// the lenient decoding of the other answers would: null entries and members
// give zero values, unknown members (whatever they hold) are skipped, a
// member of another type is an error.
class FileListReader : public JsonHandler {
 public:
  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool v) override { return scalar("boolean", v); }
  bool signedNumber(int64_t v) override { return scalar("number", v); }
  bool unsignedNumber(uint64_t v) override {
    // A number above INT64_MAX is handed on as a double, never cast, so it cannot wrap to a
    // negative size. For size_bytes, 9223372036854775808 then fails as not being a 64-bit integer;
    // under an unknown member it is skipped like anything else.
    if (v > static_cast<uint64_t>(INT64_MAX)) return scalar("number", 0.0);
    return scalar("number", static_cast<int64_t>(v));
  }
  bool realNumber(double v) override { return scalar("number", v); }
  bool text(std::string& v) override { return scalar("string", std::move(v)); }

  bool startObject() override {
    // What an object means depends on where it opens: the answer itself must be a list, an object
    // in the list is a new entry, and one under a known member is a type error. Under an unknown
    // member it opens a skipped region, and whatever nests inside pushes Skip again, so that each
    // end pops exactly one level.
    switch (top()) {
      case Ctx::None:
        return fail(cannotDecode("object", "a list"));
      case Ctx::List:
        // The entry is added before its context is pushed, so while Entry is on top, files_.back()
        // is the entry being read.
        return addEntry() && push(Ctx::Entry);
      case Ctx::Entry:
        return known() ? fail(mismatch("object")) : push(Ctx::Skip);
      case Ctx::Skip:
        return push(Ctx::Skip);
    }
    return false;
  }
  bool startArray() override {
    switch (top()) {
      case Ctx::None:
        return push(Ctx::List);
      case Ctx::List:
        return fail(cannotDecode("array", "a file entry"));
      case Ctx::Entry:
        return known() ? fail(mismatch("array")) : push(Ctx::Skip);
      case Ctx::Skip:
        return push(Ctx::Skip);
    }
    return false;
  }
  bool key(std::string& k) override {
    // Keys inside skipped values land here too. They cannot mislead the entry, because each value
    // at entry level comes right after its own key, which has replaced them.
    key_ = std::move(k);
    return true;
  }
  bool skipsText() const override {
    // True where a string would be thrown away anyway: anywhere in a skipped value, or under an
    // unknown member of an entry.
    return top() == Ctx::Skip || (top() == Ctx::Entry && !known());
  }
  bool endObject() override {
    // The identifier can only be judged missing at the end of the object, since members may come
    // in any order. The count is shared with the null entries in scalar, so both kinds together
    // stay within listMaxUnnamed.
    if (top() == Ctx::Entry && files_.back().ID.empty() && ++unnamed_ > listMaxUnnamed) {
      return fail(tooLarge("more than " + std::to_string(listMaxUnnamed) +
                           " entries without an identifier"));
    }
    return pop();
  }
  bool endArray() override { return pop(); }

  const Error& error() const { return err_; }
  std::vector<RemoteFile> files() && { return std::move(files_); }

 private:
  // Where the parser stands. None is the empty stack, before the list opens; Skip is anything
  // below a member that is not known.
  enum class Ctx { None, List, Entry, Skip };
  using Value = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;

  Ctx top() const { return stack_.empty() ? Ctx::None : stack_.back(); }
  bool push(Ctx c) {
    // Skipped values push as well, so the depth bound also holds for data that is thrown away. The
    // outer list counts as the first level.
    if (stack_.size() >= listMaxDepth) {
      return fail(tooLarge("lists or objects nested deeper than " + std::to_string(listMaxDepth)));
    }
    stack_.push_back(c);
    return true;
  }
  bool addEntry() {
    if (files_.size() >= listMaxEntries) {
      return fail(tooLarge("more than " + std::to_string(listMaxEntries) + " entries"));
    }
    files_.emplace_back();
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  // Keeps the reason and returns the false that a handler method stops the parse with;
  // readFileList then fetches the reason through error().
  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool known() const {
    return key_ == "id" || key_ == "title" || key_ == "size_bytes" || key_ == "encrypted";
  }
  static Error tooLarge(const std::string& what) { return listTooLarge(what); }
  static Error cannotDecode(const char* type, const char* as) {
    return Error::make(std::string("json: cannot decode ") + type + " as " + as);
  }
  Error mismatch(const char* type) const {
    const char* want = key_ == "size_bytes"  ? "a 64-bit integer"
                       : key_ == "encrypted" ? "a boolean"
                                             : "text";
    return Error::make(std::string("json: cannot decode ") + type + " in " + vq::quoted(key_) +
                       " as " + want);
  }

  // Every plain value ends up here, and its context decides its fate. `type` is only the JSON name
  // used in errors; the variant's alternative is what the checks go by.
  bool scalar(const char* type, Value v) {
    const bool isNull = std::holds_alternative<std::nullptr_t>(v);
    switch (top()) {
      case Ctx::None:
        // A null list is an empty one.
        return isNull || fail(cannotDecode(type, "a list"));
      case Ctx::List:
        if (!isNull) return fail(cannotDecode(type, "a file entry"));
        // A null entry still becomes a RemoteFile with zero values, which keeps the positions of
        // the later entries. It takes few bytes in the answer but a whole record in memory, so
        // such entries have a bound of their own, tighter control than the byte limit alone gives.
        if (++unnamed_ > listMaxUnnamed) {
          return fail(tooLarge("more than " + std::to_string(listMaxUnnamed) +
                               " entries without an identifier"));
        }
        return addEntry();
      case Ctx::Entry:
        // A null member leaves the field at its zero value, whichever member it is.
        return isNull || field(type, std::move(v));
      case Ctx::Skip:
        return true;
    }
    return false;
  }

  // Stores one member of the current entry, with no conversion between types: for size_bytes, the
  // text "12" or the real number 1.5 is refused. An unknown member falls through and is accepted
  // unread. If a member is repeated, the later value replaces the earlier one.
  bool field(const char* type, Value v) {
    RemoteFile& f = files_.back();
    if (key_ == "id" || key_ == "title") {
      auto* text = std::get_if<std::string>(&v);
      if (text == nullptr) return fail(mismatch(type));
      const bool id = key_ == "id";
      // The length is checked before the move into the entry, and in bytes, so a title in a
      // non-Latin script reaches the bound with fewer characters.
      if (text->size() > (id ? listMaxIDBytes : listMaxTitleBytes)) {
        return fail(tooLarge(std::string(id ? "an identifier" : "a title") + " longer than " +
                             std::to_string(id ? listMaxIDBytes : listMaxTitleBytes) + " bytes"));
      }
      (id ? f.ID : f.Title) = std::move(*text);
    } else if (key_ == "size_bytes") {
      auto* n = std::get_if<int64_t>(&v);
      if (n == nullptr) return fail(mismatch(type));
      f.SizeBytes = *n;
    } else if (key_ == "encrypted") {
      auto* b = std::get_if<bool>(&v);
      if (b == nullptr) return fail(mismatch(type));
      f.Encrypted = *b;
    }
    return true;
  }

  std::vector<Ctx> stack_;
  std::string key_;
  std::vector<RemoteFile> files_;
  size_t unnamed_ = 0;
  Error err_;
};

}  // namespace

UploadError::UploadError(int code, std::string msg, std::chrono::seconds retryAfter)
    : ErrorRep(std::move(msg)), Code(code), RetryAfter(retryAfter) {}

Error uploadError(int code) {
  return Error(std::make_shared<const UploadError>(code, uploadErrorMessage(code)));
}

Error uploadError(const Response& answer) {
  const std::string after = answer.header("Retry-After");
  std::chrono::seconds wait{0};
  // Only a plain count of seconds is taken: "120" waits 120 seconds, while the date form that HTTP
  // also allows leaves the wait at zero. At most nine digits means at most 999,999,999, so stoll
  // cannot overflow and throw.
  if (!after.empty() && after.size() <= 9 &&
      std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    wait = std::chrono::seconds(std::stoll(after));
  }
  const int code = answer.status();
  return Error(std::make_shared<const UploadError>(code, uploadErrorMessage(code), wait));
}

const Error errKeyExists =
    Error::make("this account already has a recovery key — enter it instead of making a new one");
const Error errNoDirectUpload = Error::make("direct upload isn't available for this account");

Json pingInfoJSON(const PingInfo& p) {
  Json j = Json::object();
  j["username"] = p.Username;
  j["device_name"] = p.DeviceName;
  j["premium"] = p.Premium;
  j["total_bytes"] = p.TotalBytes;
  j["used_bytes"] = p.UsedBytes;
  j["key_check"] = p.KeyCheck;
  j["key_device"] = p.KeyDevice;
  j["max_file_bytes"] = p.MaxFileBytes;
  return j;
}

Json statusReportJSON(const StatusReport& r) {
  Json j = Json::object();
  j["os"] = r.OS;
  j["folders"] = r.Folders;
  j["files"] = r.Files;
  // Both optional members are left out of the report when there is nothing to say, instead of
  // being sent as empty or null.
  if (!r.Intervals.empty()) j["intervals"] = r.Intervals;
  if (r.NextSyncAt) j["next_sync_at"] = formatRFC3339(*r.NextSyncAt);
  return j;
}

Client::Client(std::string serverURL, std::string token, HttpLimits longTransfer)
    : serverURL_(std::move(serverURL)),
      token_(std::move(token)),
      http_(std::make_shared<HttpClient>(longTransfer)) {}

std::shared_ptr<const Client> NewClient(const std::string& serverURL, const std::string& token) {
  // Every request path begins with "/", so trailing slashes on the base would double it.
  std::string base = serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only connecting and the wait for the response headers are set here; the remaining limits of a
  // long transfer keep their defaults.
  HttpLimits limits;
  limits.connect = tlsHandshakeLimit;
  limits.responseHeaders = responseHeaderLimit;
  return std::make_shared<const Client>(std::move(base), token, limits);
}

// `path` is appended as it stands, so it must begin with "/" and have any unusual characters
// escaped already.
Request Client::request(std::string method, const std::string& path) const {
  Request req;
  req.method = std::move(method);
  req.url = serverURL_ + path;
  req.setBearerAuth(token_);
  return req;
}

Request Client::jsonRequest(std::string method, const std::string& path, const Json& body) const {
  Request req = request(std::move(method), path);
  req.setJSONBody(body);
  return req;
}

Result<PingInfo> Client::Ping() const {
  auto resp = shortCall(request("GET", "/api/stoweld/ping"), shortCallLimit);
  if (!resp) return Error::wrap("can't reach that address", resp.error());
  const int status = (*resp)->status();
  if (status == 401) return Error::make("that code isn't valid, or it was revoked");
  if (status != 200) {
    return Error::make("the server answered " + std::to_string(status) +
                       " — is the address right?");
  }
  // Stands for every way a 200 answer can be unusable: an unreadable body, text that is no JSON
  // object, or a member of the wrong type. Some other website that answers with an ordinary page
  // ends here too.
  const Error notOurs = Error::make("that address doesn't look like a Velquin server");
  auto text = (*resp)->readAll();
  if (!text) return notOurs;
  auto obj = parseJSONObject(*text);
  if (!obj) return notOurs;
  PingInfo info;
  JsonFields f(*obj);
  f.text("username", info.Username)
      .text("device_name", info.DeviceName)
      .boolean("premium", info.Premium)
      .integer("total_bytes", info.TotalBytes)
      .integer("used_bytes", info.UsedBytes)
      .text("key_check", info.KeyCheck)
      .text("key_device", info.KeyDevice)
      .integer("max_file_bytes", info.MaxFileBytes);
  if (f.error()) return notOurs;
  return info;
}

Error checkAccountKey(const Client& client, std::span<const uint8_t> master) {
  const Result<PingInfo> info = client.Ping();
  // Only a known mismatch is an error. When the server can't be reached, or the account has no key
  // check yet, the result is empty as well, so an empty result does not prove that the key
  // matches. The order matters: `info` may be read only once it is known to hold a value.
  if (!info || info->KeyCheck.empty() || keyCheck(master) == info->KeyCheck) return {};
  return errKeyNotOfAccount;
}

Error Client::Report(const StatusReport& report) const {
  auto resp = shortCall(jsonRequest("POST", "/api/stoweld/report", statusReportJSON(report)),
                        shortCallLimit);
  if (!resp) return resp.error();
  if ((*resp)->status() != 200) return serverAnswered((*resp)->status());
  return {};
}

Error Client::RegisterKeyCheck(const std::string& keyCheck) const {
  Json body = Json::object();
  body["key_check"] = keyCheck;
  auto resp = shortCall(jsonRequest("POST", "/api/stoweld/keycheck", body), shortCallLimit);
  if (!resp) return cantReach(resp.error());
  const int status = (*resp)->status();
  if (status == 200) return {};
  // The one refusal that has a meaning of its own: it becomes the shared errKeyExists, so a caller
  // can tell it from a server fault and ask for the existing key.
  if (status == 409) return errKeyExists;
  return serverAnswered(status);
}

Result<std::vector<RemoteFile>> Client::ListFiles() const {
  auto resp = shortCall(request("GET", "/api/stoweld/files"), listFilesLimit);
  if (!resp) return resp.error();
  if ((*resp)->status() != 200) return serverAnswered((*resp)->status());
  return readFileList(**resp);
}

Result<std::vector<RemoteFile>> readFileList(Reader& body) {
  // Parsed as it arrives: an account may hold hundreds of thousands of
  // backups, far beyond what a whole-body read keeps.
  Error readErr;
  uint64_t taken = 0;
  FileListReader reader;
  auto whole = readJSON(
      [&](char* buf, size_t n) -> size_t {
        // Returning 0 tells the parser that the text has ended, so both failures in this function
        // store their reason in readErr first.
        if (taken >= listMaxBytes) {
          readErr = listTooLarge("more than " + std::to_string(listMaxBytes >> 20) + " MiB");
          return 0;
        }
        // Asks for no more than the limit still allows, so `taken` cannot pass listMaxBytes: with
        // 100 bytes left and room for 262,144, only 100 are requested.
        n = static_cast<size_t>(std::min<uint64_t>(n, listMaxBytes - taken));
        auto got = body.read({reinterpret_cast<uint8_t*>(buf), n});
        if (!got) {
          readErr = Error::prefixed("the server's answer was cut short", got.error());
          return 0;
        }
        taken += *got;
        return *got;
      },
      reader, 256 * 1024, listMaxTextBytes);
  // A transfer that broke off ends the text early; say so rather than
  // report the JSON as malformed.
  if (readErr) return readErr;
  // Two different failures are told apart from here. An error in `whole` means the text itself was
  // malformed or held too long a string; a false value means the reader refused what it was given,
  // and the reason is in the reader.
  if (!whole) {
    if (whole.error().is(errJSONTextTooLong)) {
      return listTooLarge("a text longer than " + std::to_string(listMaxTextBytes) + " bytes");
    }
    return whole.error();
  }
  if (!*whole) return reader.error();
  // Moves the entries out instead of copying a possibly huge list; the reader is spent afterwards.
  return std::move(reader).files();
}

Result<ResponsePtr> Client::DownloadFile(const std::string& id) const {
  // The body is not read here: the caller gets the open response and streams it, so a backup of
  // any size needs no memory for the whole.
  auto resp = http().send(request("GET", "/api/stoweld/files/" + id + "/download"));
  if (!resp) return resp.error();
  if ((*resp)->status() != 200) return serverAnswered((*resp)->status());
  return std::move(*resp);
}

Result<ResponsePtr> Client::DownloadHead(const std::string& id, int64_t length) const {
  Request req = request("GET", "/api/stoweld/files/" + id + "/download");
  // The end of a byte range is inclusive, hence the minus one: the 8,232 bytes of headLength are
  // asked for as "bytes=0-8231". `length` must be at least 1.
  req.setHeader("Range", "bytes=0-" + std::to_string(length - 1));
  auto resp = http().send(req);
  if (!resp) return resp.error();
  const int status = (*resp)->status();
  // The rfind from position 0 is a test for the beginning of the text. A part that starts
  // elsewhere would be read as if it were the container's first bytes, and a sound backup would
  // look damaged.
  if (status == 206 && (*resp)->header("Content-Range").rfind("bytes 0-", 0) != 0) {
    return Error::make("the server answered a part of a backup that wasn't asked for");
  }
  // A 200 is accepted too: a server that ignores the range sends the whole backup, which begins
  // with the same bytes. The caller must therefore stop reading after the head and not count on
  // the body ending there.
  if (status != 200 && status != 206) return serverAnswered(status);
  return std::move(*resp);
}

// Sorts the outcomes for the caller. errNoDirectUpload means this way of uploading is not to be
// had, either because the server says 400, 404 or 405 or because its 200 holds no usable token.
// Any other status becomes an UploadError with its code and wait, and a failed connection is
// reported as an unreachable server.
Result<std::string> Client::mintToken(const std::string& path, const Json& payload) const {
  auto resp = shortCall(jsonRequest("POST", path, payload), shortCallLimit);
  if (!resp) return cantReach(resp.error());
  const int status = (*resp)->status();
  if (status == 200) {
    auto text = (*resp)->readAll();
    if (!text) return errNoDirectUpload;
    auto obj = parseJSONObject(*text);
    std::string token;
    // The test of `obj` comes first, because it may be dereferenced only when parsing succeeded.
    // An empty token counts as none.
    if (obj && !JsonFields(*obj).text("token", token).error() && !token.empty()) return token;
    return errNoDirectUpload;
  }
  if (status == 400 || status == 404 || status == 405) return errNoDirectUpload;
  return uploadError(**resp);
}

Result<std::string> Client::MintStoweldDirectUploadToken(int64_t size,
                                                         const std::string& batch) const {
  Json payload = Json::object();  // keys in alphabetical order
  payload["batch"] = batch;
  payload["size"] = size;
  return mintToken("/api/stoweld/direct-upload-token", payload);
}

Result<std::string> Client::MintDirectUploadToken(const std::string& filename, int64_t size) const {
  Json payload = Json::object();  // keys in alphabetical order
  payload["filename"] = filename;
  payload["size"] = size;
  return mintToken("/api/agent/direct-upload-token", payload);
}

Result<std::string> Client::FetchDirectUploadKey(const std::string& token) const {
  Json body = Json::object();
  body["token"] = token;
  auto resp = shortCall(jsonRequest("POST", "/api/agent/direct-upload-key", body), shortCallLimit);
  if (!resp) return cantReach(resp.error());
  const int status = (*resp)->status();
  // Unlike in mintToken, every status but 200 is an UploadError here, so a 404 is not taken to
  // mean that direct upload is unavailable.
  if (status != 200) return uploadError(**resp);
  auto text = (*resp)->readAll();
  if (!text) return text.error();
  auto obj = parseJSONObject(*text);
  if (!obj) return obj.error();
  std::string key;
  JsonFields f(*obj);
  if (f.text("api_key", key).error()) return f.error();
  return key;
}

// Hands back the status and the raw body without judging either; a 500 is not an error here. `err`
// is set only when the call or the reading of its body failed, and in the second case `status` is
// already filled in.
CompletionAnswer Client::ReportDirectUploadComplete(const std::string& token,
                                                    const std::string& pixeldrainID,
                                                    const std::string& sha256Hex,
                                                    const std::string& mimeType, int64_t linkHours,
                                                    int64_t sizeBytes) const {
  Json body = Json::object();  // keys in alphabetical order
  body["link_hours"] = linkHours;
  body["mime_type"] = mimeType;
  body["pixeldrain_id"] = pixeldrainID;
  body["sha256"] = sha256Hex;
  body["size_bytes"] = sizeBytes;
  body["token"] = token;
  CompletionAnswer out;
  auto resp =
      shortCall(jsonRequest("POST", "/api/files/direct-upload-complete", body), shortCallLimit);
  if (!resp) {
    out.err = cantReach(resp.error());
    return out;
  }
  out.status = (*resp)->status();
  auto text = (*resp)->readAll();
  if (!text) {
    out.err = text.error();
    return out;
  }
  out.body = std::move(*text);
  return out;
}

Result<std::string> Client::FetchDownloadKey(const std::string& pixeldrainID) const {
  Json body = Json::object();
  body["pixeldrain_id"] = pixeldrainID;
  auto resp = shortCall(jsonRequest("POST", "/api/agent/download-key", body), shortCallLimit);
  if (!resp) return cantReach(resp.error());
  const int status = (*resp)->status();
  std::string key, serverErr;
  // The body is read whatever the status, since a refusal may carry its reason in "error". At most
  // 65,536 bytes are taken.
  if (auto text = (*resp)->readUpTo(65536)) {
    if (auto obj = parseJSONObject(*text)) {
      // Decoding problems are ignored: whatever decoded is used.
      JsonFields(*obj).text("api_key", key);
      // Uses a fresh JsonFields, so that an "api_key" of the wrong type does not get in the way of
      // reading the server's reason.
      JsonFields(*obj).text("error", serverErr);
    }
  }
  // A key counts only with a 200. Otherwise the server's own words come before the bare status, so
  // a 200 with neither key nor reason is still reported as an error.
  if (status == 200 && !key.empty()) return key;
  if (!serverErr.empty()) return Error::make(serverErr);
  return serverAnswered(status);
}

deviceIDRecord thisDeviceID;

std::string deviceIDRecord::get() const {
  // The copy is made while the lock is held, so the caller's text stays whole even if another
  // thread sets a new identifier right after.
  std::lock_guard lock(mu);
  return id;
}

void deviceIDRecord::set(std::string value) {
  std::lock_guard lock(mu);
  id = std::move(value);
}

namespace {

Error decodeInboxList(const Json& obj, const char* key, std::vector<inboxTransfer>& out) {
  auto it = obj.find(key);
  // An absent list is an empty one, as a null list is in decodeObjectList.
  if (it == obj.end()) return {};
  return decodeObjectList(*it, "an inbox item", out, [](JsonFields& f, inboxTransfer& t) {
    f.text("id", t.ID)
        .text("name", t.Name)
        .integer("size", t.Size)
        .text("pixeldrain_id", t.PixeldrainID);
  });
}

// Sent once, with the outcome dropped: neither a failed call nor a refusal reaches the caller, so
// no code may rely on the acknowledgement having arrived. "error" is sent even when `ok` is true.
void ack(const Client& c, const std::string& path, bool ok, const std::string& errText) {
  Json body = Json::object();  // keys in alphabetical order
  body["error"] = errText;
  body["ok"] = ok;
  (void)shortCall(c.jsonRequest("POST", path, body), inboxCallLimit);
}

}  // namespace

Result<inbox> Client::Inbox() const {
  auto resp = shortCall(request("GET", "/api/devices/inbox"), inboxCallLimit);
  if (!resp) return resp.error();
  if ((*resp)->status() != 200) return serverAnswered((*resp)->status());
  auto text = (*resp)->readUpTo(inboxAnswerLimit);
  if (!text) return text.error();
  // An answer cut by the limit fails to decode here.
  auto obj = parseJSONObject(*text);
  if (!obj) return obj.error();
  inbox out;
  // Any item that fails to decode fails the whole answer, so a caller never gets the transfers
  // without the copies.
  if (Error e = decodeInboxList(*obj, "transfers", out.Transfers)) return e;
  if (Error e = decodeInboxList(*obj, "copies", out.Copies)) return e;
  std::string deviceID;
  JsonFields f(*obj);
  if (f.text("device_id", deviceID).error()) return f.error();
  // Reached only after the whole answer has decoded. An answer without an identifier keeps the one
  // recorded earlier instead of clearing it.
  if (!deviceID.empty()) thisDeviceID.set(std::move(deviceID));
  return out;
}

void Client::AckInbox(const std::string& id, bool ok, const std::string& errText) const {
  // The identifier is escaped so that it stays a single piece of the path: a "/" inside it would
  // otherwise lead to a different address on the server.
  ack(*this, "/api/devices/inbox/" + escapePathSegment(id) + "/ack", ok, errText);
}

void Client::AckCopy(const std::string& id, bool ok, const std::string& errText) const {
  // Copies are acknowledged under a path of their own, so an identifier from the inbox's copies
  // must come here and one from its transfers to AckInbox.
  ack(*this, "/api/devices/inbox/copy/" + escapePathSegment(id) + "/ack", ok, errText);
}

}  // namespace vq
