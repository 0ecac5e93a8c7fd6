// The service client: the agent's only channel to the Velquin server.
//
// A `Client` holds the server address (without trailing "/"), the device
// token sent as a bearer token, and the long-transfer HTTP client shared by
// the calls that carry whole files. It is immutable after `NewClient`, so
// any number of tasks may use one at once.
//
// Every call follows the same conventions: address = server address + path,
// "Authorization: Bearer <token>", JSON bodies compact (map-like objects
// with their keys in alphabetical order), answers decoded leniently (unknown
// keys ignored, missing keys zero). Short calls run on the default transport
// with an overall time limit; nothing here retries.
//
// `UploadError` is the server's refusal of an upload-related call; it may sit
// anywhere in an error's chain (`errorAs<UploadError>`). `errKeyExists` and
// `errNoDirectUpload` are fixed errors recognised with `Error::is`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "http.h"
#include "json.h"
#include "stream.h"
#include "timeutil.h"

namespace vq {

class UploadError : public ErrorRep {
 public:
  UploadError(int code, std::string msg, std::chrono::seconds retryAfter = {});
  // The HTTP status the server answered.
  int Code;
  // What its "Retry-After" asked for (whole seconds), 0 when it asked nothing.
  std::chrono::seconds RetryAfter;
  // 429 and 503: the server asks to be called less often; a pass slows
  // down and tries the file again instead of failing it.
  bool Busy() const { return Code == 429 || Code == 503; }
  // 401, 402 and 507: the account is disconnected, the service is not active
  // on it, or its storage is full. Ends a backup pass; never retried another way.
  bool Fatal() const { return Code == 401 || Code == 402 || Code == 507; }
};

// The `UploadError` for a status, with its sentence for the user.
Error uploadError(int code);
// The same for an answer, with the wait its "Retry-After" asks for (seconds;
// a date or nothing asks none).
Error uploadError(const Response& answer);

extern const Error errKeyExists;
extern const Error errNoDirectUpload;

struct PingInfo {
  std::string Username;
  std::string DeviceName;
  bool Premium = false;
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  std::string KeyCheck;  // empty while the account has no recovery key
  std::string KeyDevice;
  int64_t MaxFileBytes = 0;  // 0: no limit
};

struct RemoteFile {
  std::string ID;
  std::string Title;
  int64_t SizeBytes = 0;
  bool Encrypted = false;
};

struct StatusReport {
  std::string OS;
  int64_t Folders = 0;
  int64_t Files = 0;
  std::vector<int64_t> Intervals;  // left out when empty
  std::optional<Time> NextSyncAt;  // left out when absent
};

// The JSON of a ping answer, keys in field order.
Json pingInfoJSON(const PingInfo& p);

// The JSON of a status report, keys in field order.
Json statusReportJSON(const StatusReport& r);

// What `ReportDirectUploadComplete` got back: the whole answer and its status
// whatever the status; `err` only when the server could not be reached or
// the answer could not be read (then `status` is kept when known).
struct CompletionAnswer {
  std::string body;
  int status = 0;
  Error err;
};

// One item of the inbox, either a transfer (a file for this computer) or a
// copy (a storage file to add to the user's own account).
struct inboxTransfer {
  std::string ID;
  std::string Name;
  int64_t Size = 0;  // as the sender said; not compared with what arrives
  std::string PixeldrainID;
};

struct inbox {
  std::vector<inboxTransfer> Transfers;
  std::vector<inboxTransfer> Copies;
};

// This computer's identifier at the server, as the last inbox answer that
// carried one gave it; empty until then. Read by the website bridge.
struct deviceIDRecord {
  std::string get() const;
  void set(std::string id);

 private:
  mutable std::mutex mu;
  std::string id;
};
extern deviceIDRecord thisDeviceID;

// Time limits of the short calls.
inline constexpr std::chrono::seconds shortCallLimit{15};
inline constexpr std::chrono::seconds listFilesLimit{60};
inline constexpr std::chrono::seconds inboxCallLimit{20};
// The most of an inbox answer that is read.
inline constexpr size_t inboxAnswerLimit = 1 << 20;
// Bounds of the list of backups, far beyond what an account of ten million
// backed-up files needs (about 100 bytes an entry), so that a hostile or
// broken answer ends with a sentence before it can exhaust memory:
// docs/architecture.md gives the figures.
inline constexpr size_t listMaxEntries = 20'000'000;
inline constexpr uint64_t listMaxBytes = 4ull << 30;
inline constexpr size_t listMaxIDBytes = 256;
inline constexpr size_t listMaxTitleBytes = 4096;
// Any text or number in the answer, also in members the agent skips.
inline constexpr size_t listMaxTextBytes = 64 * 1024;
// Objects and arrays open at once, the list itself included.
inline constexpr size_t listMaxDepth = 32;
// Entries without an identifier (which nothing can download) kept at most.
inline constexpr size_t listMaxUnnamed = 1000;
// The list of backups read from the server's answer, within those bounds.
Result<std::vector<RemoteFile>> readFileList(Reader& body);

// Limits of the long-transfer client.
inline constexpr std::chrono::seconds tlsHandshakeLimit{30};
inline constexpr std::chrono::minutes responseHeaderLimit{15};

class Client {
 public:
  // Use `NewClient`; public so that tests can give a long-transfer client
  // shorter limits.
  Client(std::string serverURL, std::string token, HttpLimits longTransfer);

  const std::string& serverURL() const { return serverURL_; }
  const std::string& token() const { return token_; }
  // The long-transfer client (whole-file downloads and uploads).
  const HttpClient& http() const { return *http_; }

  // A request to serverURL + path carrying the bearer token.
  Request request(std::string method, const std::string& path) const;
  // A request with a compact JSON body.
  Request jsonRequest(std::string method, const std::string& path, const Json& body) const;

  Result<PingInfo> Ping() const;
  Error Report(const StatusReport& report) const;
  Error RegisterKeyCheck(const std::string& keyCheck) const;
  Result<std::vector<RemoteFile>> ListFiles() const;
  // The body of the file, still open; the caller reads it and closes it by
  // destroying it.
  Result<ResponsePtr> DownloadFile(const std::string& id) const;
  // The file's first `length` bytes, asked for with a "Range" header: a
  // 206 that begins at the first byte, or a 200 from a server that ignores
  // ranges (then the whole file follows; the caller reads what it needs and
  // closes the body by destroying it).
  Result<ResponsePtr> DownloadHead(const std::string& id, int64_t length) const;

  Result<std::string> mintToken(const std::string& path, const Json& payload) const;
  // `size` is the container size bound of the file (`encryptedSize`).
  Result<std::string> MintStoweldDirectUploadToken(int64_t size, const std::string& batch) const;
  Result<std::string> MintDirectUploadToken(const std::string& filename, int64_t size) const;
  // The storage key for an upload token; may be empty without error.
  Result<std::string> FetchDirectUploadKey(const std::string& token) const;
  CompletionAnswer ReportDirectUploadComplete(const std::string& token,
                                              const std::string& pixeldrainID,
                                              const std::string& sha256Hex,
                                              const std::string& mimeType, int64_t linkHours,
                                              int64_t sizeBytes) const;
  Result<std::string> FetchDownloadKey(const std::string& pixeldrainID) const;

  // The items waiting for this computer; stores a non-empty "device_id" in
  // `thisDeviceID`.
  Result<inbox> Inbox() const;
  // Tell the server how an item went. Fire and forget: neither a failure to
  // send nor the answer is looked at.
  void AckInbox(const std::string& id, bool ok, const std::string& errText) const;
  void AckCopy(const std::string& id, bool ok, const std::string& errText) const;

 private:
  std::string serverURL_;
  std::string token_;
  std::shared_ptr<HttpClient> http_;
};

// The client for a paired account: `serverURL` without its trailing "/"
// characters, the token unchanged, and a long-transfer client with the
// limits above.
std::shared_ptr<const Client> NewClient(const std::string& serverURL, const std::string& token);

// Whether `master` is the account's key, asked afresh: `errKeyNotOfAccount`
// when its key check differs from the account's; nothing when it is the
// same, when the account holds none, or when the server can't be asked (the
// run that follows meets that failure itself and names it).
Error checkAccountKey(const Client& client, std::span<const uint8_t> master);

}  // namespace vq
