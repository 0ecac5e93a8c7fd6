/*
 * Keeps the agent's settings and per-file stamps on disk as one JSON file, with two side files: a
 * journal that takes one line per stamp between saves, and a list of file identities kept in the
 * state folder. `loadConfig` parses the JSON as it is read, attaches the identities and only notes
 * whether a journal exists. `foldStampJournal` merges the journal later, because its lines can be
 * matched only once `cfg.master` is set. `Config::save` then replaces the JSON, drops the journal
 * if it was folded in, and rewrites the identities. The order to keep is therefore load, set the
 * key, fold, save.
 */
#include "config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#include "bandwidth.h"
#include "crypto.h"
#include "encoding.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vq {

// No function below takes this lock; they work on the `Config` they are given, so locking is left
// to their callers.
std::mutex cfgMu;

namespace {

constexpr const char* kFolderName = "velquin-stoweld";
constexpr const char* kFileName = "config.json";
constexpr const char* kJournalName = "config.stamps";
constexpr const char* kIdentityName = "stamp-identities";
// `attachIdentities` ignores a file that does not begin with exactly this text, so a changed line
// layout needs a changed header to keep old lines from being read.
constexpr std::string_view kIdentityHeader = "velquin stamp identities 1\n";

// The file is written directly rather than through a `Json` value, and
// passed on in pieces as it grows: a folder's file state may hold hundreds
// of thousands of stamps.
class ConfigWriter {
 public:
  // Keeps a reference, not a copy: the sink must outlive the writer.
  explicit ConfigWriter(const platform::PieceSink& sink) : sink_(sink) {}

  // Passes the text so far on once it is long enough; the first failure
  // ends the passing and is kept.
  void spillSome() {
    if (out_.size() >= spillSize) spill();
  }
  // Has to follow the last `close`: text shorter than `spillSize` is still in `out_` until then,
  // and an earlier failure of the sink shows only here.
  Error finish() {
    spill();
    return err_;
  }

  // `first_` describes the innermost open bracket only, so it starts afresh here and the first
  // item gets no comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  // With nothing written since `open`, no line break is added and the result is "{}" or "[]".
  // Afterwards `first_` is false without a stack of flags, because the enclosing bracket now holds
  // at least the item just closed.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // Leaves the text waiting for its value: a value, or an `open`, must come next.
  void key(std::string_view k) {
    item();
    appendJSONString(out_, k);
    out_ += ": ";
  }
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    appendJSONString(out_, v);
  }
  // A text inside a list.
  void value(std::string_view v) { appendJSONString(out_, v); }
  void number(std::string_view k, int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  // A time's text has nothing to escape.
  void time(std::string_view k, const Time& t) {
    key(k);
    out_ += '"';
    appendRFC3339(out_, t);
    out_ += '"';
  }
  // `v` goes out unescaped, so it must already be valid JSON, such as "true" or "[]".
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }

 private:
  static constexpr size_t spillSize = 256 * 1024;

  // Two spaces for each open bracket: inside a folder object `depth_` is 3, which gives 6 spaces.
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  // After a failure the text is still thrown away, so the callers can write on to the end without
  // checking and without memory growing.
  void spill() {
    if (!err_ && !out_.empty()) err_ = sink_(out_);
    out_.clear();
  }
  const platform::PieceSink& sink_;
  std::string out_;
  Error err_;
  int depth_ = 0;
  bool first_ = true;
};

// Fields at their empty value are left out, and `ConfigReader` leaves a missing key as the record
// had it. A stamp's identity is not written here; `saveIdentities` stores it apart.
void writeFolder(ConfigWriter& w, const WatchedFolder& f) {
  w.item();
  w.open('{');
  w.text("path", f.Path);
  w.number("interval_days", f.IntervalDays);
  w.time("last_sync_at", f.LastSyncAt);
  w.time("first_at", f.FirstAt);
  w.time("retry_at", f.RetryAt);
  if (!f.LeaveOut.empty()) {
    w.key("leave_out");
    w.open('[');
    for (const auto& rule : f.LeaveOut) {
      w.item();
      w.value(rule);
    }
    w.close(']');
  }
  if (f.LeaveOutCaches) w.raw("leave_out_caches", "true");
  if (f.LeaveOutLargerThanMB > 0) w.number("leave_out_larger_than_mb", f.LeaveOutLargerThanMB);
  if (!f.FileState.empty()) {
    w.key("file_state");
    w.open('{');
    for (const auto& [path, stamp] : f.FileState) {
      w.key(path);
      w.open('{');
      w.number("size", stamp.Size);
      w.time("mod_time", stamp.ModTime);
      w.close('}');
      // The one place where text is passed on before `finish`: the stamps are the part that can
      // grow large, and the rest fits in the buffer.
      w.spillSome();
    }
    w.close('}');
  }
  w.close('}');
}

Error typeError(const std::string& key, const char* want) {
  return Error::make("config: \"" + key + "\" is not " + want);
}

// Reads the file as it is scanned, straight into the record: the file
// state of a folder may hold hundreds of thousands of stamps, too many to
// build as a tree first. Lenient like any reader of this file: unknown keys
// are skipped, a missing key or null leaves the field empty (a null folder
// or stamp is no folder or stamp), a value of the wrong type is an error.
class ConfigReader : public JsonHandler {
 public:
  explicit ConfigReader(Config& cfg) : cfg_(cfg) {}
  const Error& error() const { return err_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool signedNumber(int64_t v) override { return scalar(v); }
  // Brings whole numbers down to one signed type for the checks below: 9223372036854775807 still
  // fits, 9223372036854775808 is refused.
  bool unsignedNumber(uint64_t v) override {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? fail(typeError(key_, "a number in range"))
               : scalar(static_cast<int64_t>(v));
  }
  bool realNumber(double v) override { return scalar(v); }
  bool text(std::string& v) override { return scalar(std::move(v)); }

  // What an object means depends on the innermost open container and, inside an object, on `key_`.
  // A known key that reaches `known` has the wrong type and ends the read; an unknown one opens
  // `Skip`, which swallows everything within it.
  bool startObject() override {
    switch (top()) {
      case Ctx::None:
        return push(Ctx::Root);
      case Ctx::Folders:
        // From here `Folders->back()` is the folder being read, and the field, rule and stamp code
        // all rely on that. `Folders` is set, since only `startArray` enters this context.
        cfg_.Folders->emplace_back();
        return push(Ctx::Folder);
      case Ctx::Folder:
        if (key_ == "file_state") return push(Ctx::FileState);
        return known(folderKeys) ? fail(typeError(key_, "an object")) : push(Ctx::Skip);
      case Ctx::FileState:
        // Cleared for each stamp, so that one without "mod_time" does not take over the time of
        // the stamp before it.
        stamp_ = {};
        return push(Ctx::Stamp);
      case Ctx::Rules:
        return fail(typeError("leave_out", "a list of texts"));
      case Ctx::Root:
        return known(rootKeys) ? fail(typeError(key_, "an object")) : push(Ctx::Skip);
      case Ctx::Stamp:
        return known(stampKeys) ? fail(typeError(key_, "an object")) : push(Ctx::Skip);
      case Ctx::Skip:
        // Nested containers are pushed even while skipping, because `endObject` and `endArray` pop
        // exactly one entry each.
        return push(Ctx::Skip);
    }
    return false;
  }
  bool startArray() override {
    switch (top()) {
      case Ctx::None:
        return fail(Error::make("config: the file does not hold a JSON object"));
      case Ctx::Root:
        if (key_ == "folders") {
          // Makes an empty list as opposed to no list, a difference `writeConfig` keeps as "[]"
          // and "null". If "folders" occurs twice, the second list replaces the first.
          cfg_.Folders.emplace();
          return push(Ctx::Folders);
        }
        return known(rootKeys) ? fail(typeError(key_, "a list")) : push(Ctx::Skip);
      case Ctx::Folder:
        if (key_ == "leave_out") return push(Ctx::Rules);
        return known(folderKeys) ? fail(typeError(key_, "a list")) : push(Ctx::Skip);
      case Ctx::Stamp:
        return known(stampKeys) ? fail(typeError(key_, "a list")) : push(Ctx::Skip);
      case Ctx::Rules:
        return fail(typeError("leave_out", "a list of texts"));
      case Ctx::Folders:
        return fail(typeError("folders", "a list of objects"));
      case Ctx::FileState:
        return fail(typeError("file_state", "an object of objects"));
      case Ctx::Skip:
        return push(Ctx::Skip);
    }
    return false;
  }
  bool key(std::string& k) override {
    // Keys inside "file_state" are file paths. They need a place of their own, since the stamp's
    // "size" and "mod_time" overwrite `key_` before `endObject` uses the path.
    if (top() == Ctx::FileState) {
      path_ = std::move(k);
    } else {
      key_ = std::move(k);
    }
    return true;
  }
  bool endObject() override {
    if (top() == Ctx::Stamp) {
      auto& state = cfg_.Folders->back().FileState;
      // Stamps come in key order: each goes at the end.
      state.insert_or_assign(state.end(), std::move(path_), stamp_);
    }
    stack_.pop_back();
    return true;
  }
  bool endArray() override {
    stack_.pop_back();
    return true;
  }

 private:
  // The kinds of container that can be open. `None` means that nothing is open yet, and `Skip`
  // stands for one below an unknown key.
  enum class Ctx { None, Root, Folders, Folder, FileState, Stamp, Rules, Skip };
  using Value = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;
  static constexpr const char* rootKeys[] = {
      "server_url",      "device_token", "username",     "master_key",     "key_store",
      "key_confirmed",   "folders",      "upload_limit", "download_limit", "wait_on_metered",
      "wait_on_battery", "paused",       "paused_until"};
  static constexpr const char* folderKeys[] = {
      "path",      "interval_days", "last_sync_at",     "first_at",
      "retry_at",  "leave_out",     "leave_out_caches", "leave_out_larger_than_mb",
      "file_state"};
  static constexpr const char* stampKeys[] = {"size", "mod_time"};

  // The innermost open container, or `None` at the start of the text.
  Ctx top() const { return stack_.empty() ? Ctx::None : stack_.back(); }
  bool push(Ctx c) {
    stack_.push_back(c);
    return true;
  }
  // The false it returns is what stops the scan, and `parseConfig` then fetches the reason through
  // `error()`.
  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  template <size_t N>
  bool known(const char* const (&keys)[N]) const {
    return std::find(std::begin(keys), std::end(keys), key_) != std::end(keys);
  }

  // Sends a plain value to the field it belongs to, by the innermost open container. A null
  // standing for a folder or a stamp is passed over without adding an entry.
  bool scalar(Value v) {
    switch (top()) {
      case Ctx::None:
        // A file holding only null reads as an empty record.
        return std::holds_alternative<std::nullptr_t>(v)
                   ? true
                   : fail(Error::make("config: the file does not hold a JSON object"));
      case Ctx::Root:
        return rootField(std::move(v));
      case Ctx::Folder:
        return folderField(cfg_.Folders->back(), std::move(v));
      case Ctx::Stamp:
        return stampField(std::move(v));
      case Ctx::Folders:
        return isNull(v) || fail(typeError("folders", "a list of objects"));
      case Ctx::FileState:
        return isNull(v) || fail(typeError("file_state", "an object of objects"));
      case Ctx::Rules:
        // Null is refused here too, unlike in the other lists: a rule has to be a text.
        if (!std::holds_alternative<std::string>(v)) {
          return fail(typeError("leave_out", "a list of texts"));
        }
        cfg_.Folders->back().LeaveOut.push_back(std::move(std::get<std::string>(v)));
        return true;
      case Ctx::Skip:
        return true;
    }
    return false;
  }

  // Values for unknown keys are accepted and dropped. If a key occurs twice, the later value wins,
  // unless it is null, which changes nothing.
  bool rootField(Value v) {
    if (key_ == "server_url") return asText(v, cfg_.ServerURL);
    if (key_ == "device_token") return asText(v, cfg_.DeviceToken);
    if (key_ == "username") return asText(v, cfg_.Username);
    if (key_ == "master_key") return asText(v, cfg_.MasterKey);
    if (key_ == "key_store") return asText(v, cfg_.KeyStore);
    if (key_ == "key_confirmed") return asSwitch(v, cfg_.KeyConfirmed);
    if (key_ == "upload_limit") return asLimit(v, cfg_.UploadLimit);
    if (key_ == "download_limit") return asLimit(v, cfg_.DownloadLimit);
    if (key_ == "wait_on_metered") return asSwitch(v, cfg_.WaitOnMetered);
    if (key_ == "wait_on_battery") return asSwitch(v, cfg_.WaitOnBattery);
    // A real list arrives through `startArray`, so the only plain value accepted is null, which
    // leaves `Folders` untouched.
    if (key_ == "folders") return isNull(v) || fail(typeError(key_, "a list"));
    if (key_ == "paused") return asSwitch(v, cfg_.Paused);
    if (key_ == "paused_until") return asTime(v, cfg_.PausedUntil);
    return true;
  }

  bool folderField(WatchedFolder& f, Value v) {
    if (key_ == "path") return asText(v, f.Path);
    if (key_ == "interval_days") return asInteger(v, f.IntervalDays);
    if (key_ == "last_sync_at") return asTime(v, f.LastSyncAt);
    if (key_ == "first_at") return asTime(v, f.FirstAt);
    if (key_ == "retry_at") return asTime(v, f.RetryAt);
    if (key_ == "leave_out") return isNull(v) || fail(typeError(key_, "a list"));
    if (key_ == "leave_out_caches") return asSwitch(v, f.LeaveOutCaches);
    if (key_ == "leave_out_larger_than_mb") return asInteger(v, f.LeaveOutLargerThanMB);
    if (key_ == "file_state") return isNull(v) || fail(typeError(key_, "an object"));
    return true;
  }

  bool stampField(Value v) {
    if (key_ == "size") return asInteger(v, stamp_.Size);
    if (key_ == "mod_time") return asTime(v, stamp_.ModTime);
    return true;
  }

  static bool isNull(const Value& v) { return std::holds_alternative<std::nullptr_t>(v); }

  // On null `out` keeps what it had, so the record's own default holds; the other `as...` readers
  // do the same.
  bool asSwitch(const Value& v, bool& out) {
    if (isNull(v)) return true;
    if (!std::holds_alternative<bool>(v)) return fail(typeError(key_, "true or false"));
    out = std::get<bool>(v);
    return true;
  }

  // Bytes per second; below zero reads as no limit.
  bool asLimit(const Value& v, int64_t& out) {
    if (!asInteger(v, out)) return false;
    out = std::max<int64_t>(0, out);
    return true;
  }

  bool asText(Value& v, std::string& out) {
    if (isNull(v)) return true;
    if (!std::holds_alternative<std::string>(v)) return fail(typeError(key_, "a string"));
    out = std::move(std::get<std::string>(v));
    return true;
  }

  // Only a value that arrived as an integer counts; a real number is refused even when it has no
  // fraction. The range is that of the field's own type: for a 32-bit field 2147483648 is an error
  // rather than wrapping to a negative number.
  template <class Int>
  bool asInteger(const Value& v, Int& out) {
    if (isNull(v)) return true;
    if (!std::holds_alternative<int64_t>(v)) return fail(typeError(key_, "a whole number"));
    const int64_t n = std::get<int64_t>(v);
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
      return fail(typeError(key_, "a number in range"));
    }
    out = static_cast<Int>(n);
    return true;
  }

  bool asTime(Value& v, Time& out) {
    std::string t;
    // Two cases share this exit: a wrong type has set `err_` and gives false, while null has left
    // it empty and gives true. `asText` moves the text out of `v`, but `v` still holds a string,
    // so the null test stays valid.
    if (!asText(v, t) || isNull(v)) return !err_;
    auto parsed = parseRFC3339(t);
    // An unreadable time fails the whole read, where a missing or null one just leaves the field
    // empty.
    if (!parsed) return fail(parsed.error());
    out = *parsed;
    return true;
  }

  Config& cfg_;
  std::vector<Ctx> stack_;
  std::string key_;
  std::string path_;
  // The stamp being read; `endObject` copies it into the folder once it is complete.
  FileStamp stamp_;
  Error err_;
};

}  // namespace

namespace {

// Writes only what differs from the empty record, apart from the server address, the token and the
// folders, which are always there. The key names must match those in `rootKeys` and `rootField`: a
// name missing there would be skipped at the next load.
Error writeConfig(const Config& cfg, const platform::PieceSink& sink) {
  ConfigWriter w(sink);
  w.open('{');
  w.text("server_url", cfg.ServerURL);
  w.text("device_token", cfg.DeviceToken);
  if (!cfg.Username.empty()) w.text("username", cfg.Username);
  if (!cfg.MasterKey.empty()) w.text("master_key", cfg.MasterKey);
  if (!cfg.KeyStore.empty()) w.text("key_store", cfg.KeyStore);
  if (cfg.KeyConfirmed) w.raw("key_confirmed", "true");
  if (!cfg.Folders) {
    w.raw("folders", "null");
  } else if (cfg.Folders->empty()) {
    w.raw("folders", "[]");
  } else {
    w.key("folders");
    w.open('[');
    for (const auto& f : *cfg.Folders) writeFolder(w, f);
    w.close(']');
  }
  if (cfg.UploadLimit > 0) w.number("upload_limit", cfg.UploadLimit);
  if (cfg.DownloadLimit > 0) w.number("download_limit", cfg.DownloadLimit);
  // The reverse of the other switches: true is the state left unwritten, so only false appears in
  // the file.
  if (!cfg.WaitOnMetered) w.raw("wait_on_metered", "false");
  if (cfg.WaitOnBattery) w.raw("wait_on_battery", "true");
  if (cfg.Paused) {
    w.raw("paused", "true");
    // The end of a pause is stored only while `Paused` is set; otherwise it is dropped with the
    // next save.
    if (!cfg.PausedUntil.isZero()) w.text("paused_until", formatRFC3339(cfg.PausedUntil.utc()));
  }
  w.close('}');
  return w.finish();
}

// Failure comes in two forms. `whole` is an error when the scan itself failed, and holds false
// when `ConfigReader` stopped it, in which case the reason is in the reader.
Result<Config> parseConfig(const JsonFill& fill) {
  Config cfg;
  ConfigReader reader(cfg);
  auto whole = readJSON(fill, reader);
  if (!whole) return whole.error();
  if (!*whole) return reader.error();
  return cfg;
}

}  // namespace

std::string encodeConfig(const Config& cfg) {
  std::string out;
  (void)writeConfig(cfg, [&](std::string_view piece) {  // appending to a string cannot fail
    out += piece;
    return Error();
  });
  return out;
}

// Fills the record from the text alone: no identities are attached and no journal is looked for,
// which `loadConfig` does itself.
Result<Config> decodeConfig(std::string_view text) { return parseConfig(fillFromText(text)); }

void applyBandwidthLimits(const Config& cfg) {
  setBandwidthLimits(cfg.UploadLimit, cfg.DownloadLimit);
}

// Unique within one run only, as counting starts at 1 again in each process. Relaxed order is
// enough because nothing but the number itself is shared between threads.
uint64_t newFolderRecordID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Beside the path given, whose links are not resolved here. `loadConfig` and `save` both pass the
// unresolved path, so they agree on the place even when the settings file is a link.
std::string stampJournalPath(const std::string& configFile) {
  return platform::joinPath(platform::parentPath(configFile), kJournalName);
}

// Ties journal lines to one server, token and key: if any of them changes, older lines no longer
// match and are ignored. Empty without a key, which `foldStampJournal` takes as "not yet".
std::string stampBinding(const Config& cfg) {
  if (!cfg.master) return "";
  Sha256 h;
  h.update(std::string_view("velquin stamp journal\n"));
  for (const std::string& part : {cfg.ServerURL, cfg.DeviceToken}) {
    // The length in front keeps the border between the parts: "ab" and "c" give "2:ab1:c", while
    // "a" and "bc" give "1:a2:bc". Without it both would hash the same text.
    h.update(std::to_string(part.size()) + ":");
    h.update(part);
  }
  h.update(cfg.master->span());
  const Sha256Digest d = h.finish();
  // The first 16 bytes of the digest, so 32 hex digits on every journal line.
  return hexEncode(std::span<const uint8_t>(d.data(), 16));
}

namespace {

// `folder,file,size,"mod time"`: the fields a journal line and an identity
// line share.
void appendStampFields(std::string& line, const std::string& folder, const std::string& file,
                       const FileStamp& stamp) {
  appendJSONString(line, folder);
  line += ',';
  appendJSONString(line, file);
  line += ',' + std::to_string(stamp.Size) + ",\"";
  appendRFC3339(line, stamp.ModTime);
  line += '"';
}

}  // namespace

// Records one stamp without rewriting the whole settings file. The closing line break marks the
// line as complete, and JSON escapes line breaks within texts, so one can stand only at the end. A
// file may appear many times; the last line counts when the journal is folded. The stamp's
// identity is not recorded.
Error appendStamp(const std::string& journal, const std::string& binding, const std::string& folder,
                  const std::string& file, const FileStamp& stamp) {
  std::string line = "[";
  appendJSONString(line, binding);
  line += ',';
  appendStampFields(line, folder, file, stamp);
  line += "]\n";
  return platform::appendToFile(journal, line, 0600);
}

namespace {

struct JournalLine {
  std::string binding, folder, file;
  FileStamp stamp;
};

// A line as `appendStamp` writes it; anything else (a torn line) is none.
std::optional<JournalLine> parseJournalLine(std::string_view text) {
  auto j = parseJSONExact(text);
  // Binding, folder, file, size and time, in the order `appendStamp` writes them.
  if (!j || !j->is_array() || j->size() != 5) return std::nullopt;
  const Json& a = *j;
  if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string() || !a[3].is_number_integer() ||
      !a[4].is_string()) {
    return std::nullopt;
  }
  auto mod = parseRFC3339(a[4].get<std::string>());
  if (!mod) return std::nullopt;
  return JournalLine{a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<std::string>(),
                     FileStamp{a[3].get<int64_t>(), *mod}};
}

}  // namespace

// `missing` must point to a bool. A file that isn't there is not an error but gives an empty text,
// so callers have to look at `*missing` to tell it from an empty file.
Result<std::string> readWholeFile(const std::string& path, bool* missing) {
  auto file = platform::openRegularFile(path, missing);
  if (!file) return file.error();
  if (*missing) return std::string();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(file->stream, &std::fclose);
  std::string text;
  char buf[65536];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, stream.get())) > 0) text.append(buf, got);
  if (std::ferror(stream.get())) return Error::make("read " + path + ": " + std::strerror(errno));
  return text;
}

// Does nothing until the key is known, and then reads the journal at most once per load. If it
// returns early for want of a key or because the read failed, `journalPending` stays true and
// `save` leaves the journal in place for another try.
void foldStampJournal(Config& cfg) {
  const std::string binding = stampBinding(cfg);
  if (binding.empty() || !cfg.journalPending) return;
  auto path = configPath();
  if (!path) return;
  bool missing = false;
  auto text = readWholeFile(stampJournalPath(*path), &missing);
  if (!text) return;
  // From here on the next successful `save` deletes the journal, including lines that are passed
  // over below.
  cfg.journalPending = false;
  if (missing || !cfg.Folders) return;
  // The keys are views into each folder's `Path`, so the list must not change while this map is in
  // use. If two folders have the same path, the first one gets the stamps.
  std::map<std::string_view, WatchedFolder*> folders;
  for (auto& f : *cfg.Folders) folders.emplace(f.Path, &f);
  std::string_view rest = *text;
  // Only whole lines: a last line without its end was cut short.
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    auto line = parseJournalLine(rest.substr(0, end));
    if (!line || line->binding != binding) continue;
    auto folder = folders.find(line->folder);
    if (folder == folders.end()) continue;
    // Lines are in the order they were appended, so a later one replaces an earlier one and also
    // the stamp from the settings file. The new stamp has no identity, and the old one's goes with
    // it.
    folder->second->FileState.insert_or_assign(std::move(line->file), line->stamp);
  }
}

namespace {

// `name` in the folder "velquin-stoweld" of `base`, that folder made 0700.
Result<std::string> pathInOwnFolder(const Result<std::string>& base, const char* name) {
  if (!base) return base.error();
  const std::string dir = platform::joinPath(*base, kFolderName);
  if (Error e = platform::makeFolders(dir, 0700)) return e;
  return platform::joinPath(dir, name);
}

}  // namespace

Result<std::string> stateFilePath(const char* name) {
  return pathInOwnFolder(platform::userStateDir(), name);
}

Result<std::string> identityPath() { return stateFilePath(kIdentityName); }

namespace {

// [folder, file, size, "mod time", "change time", file id]
std::string identityLine(const std::string& folder, const std::string& file, const FileStamp& s) {
  std::string line = "[";
  appendStampFields(line, folder, file, s);
  line += ",\"";
  appendRFC3339(line, s.identity->changeTime);
  line += "\"," + std::to_string(s.identity->fileID) + "]\n";
  return line;
}

}  // namespace

Error saveIdentities(const Config& cfg) {
  const auto hasIdentity = [](const WatchedFolder& f) {
    return std::any_of(f.FileState.begin(), f.FileState.end(),
                       [](const auto& entry) { return entry.second.identity.has_value(); });
  };
  // False also when there is no folder list at all.
  const bool any =
      cfg.Folders && std::any_of(cfg.Folders->begin(), cfg.Folders->end(), hasIdentity);
  // The path is put together by hand for the test below, because `identityPath` would create the
  // folder just to find nothing in it. If a file does exist, it is rewritten with the header
  // alone, so old identities don't linger.
  auto base = platform::userStateDir();
  // A record that never had identities leaves no file behind.
  if (!any && (!base || platform::nothingAt(platform::joinPath(
                            platform::joinPath(*base, kFolderName), kIdentityName)))) {
    return {};
  }
  auto path = identityPath();
  if (!path) return path.error();
  return platform::writeFileAtomically(*path, 0600, [&](const platform::PieceSink& sink) -> Error {
    std::string out(kIdentityHeader);
    if (cfg.Folders) {
      for (const auto& f : *cfg.Folders) {
        for (const auto& [file, stamp] : f.FileState) {
          if (!stamp.identity) continue;
          out += identityLine(f.Path, file, stamp);
          // Passed on in pieces of about 64 KiB, so memory stays small however many stamps there
          // are.
          if (out.size() < 65536) continue;
          if (Error e = sink(out)) return e;
          out.clear();
        }
      }
    }
    return sink(out);
  });
}

// Best effort: whatever can't be read or matched leaves the stamp without an identity, and loading
// goes on. It has to run after the stamps are in place, since it only completes existing ones and
// adds none.
void attachIdentities(Config& cfg) {
  if (!cfg.Folders) return;
  auto path = identityPath();
  if (!path) return;
  bool missing = false;
  auto text = readWholeFile(*path, &missing);
  if (!text || missing || !std::string_view(*text).starts_with(kIdentityHeader)) return;
  std::map<std::string_view, WatchedFolder*> folders;
  for (auto& f : *cfg.Folders) folders.emplace(f.Path, &f);
  std::string_view rest = std::string_view(*text).substr(kIdentityHeader.size());
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    auto j = parseJSONExact(rest.substr(0, end));
    if (!j || !j->is_array() || j->size() != 6) continue;
    const Json& a = *j;
    // The file id is read as unsigned, so ids above the signed 64-bit maximum are kept; a negative
    // one drops the line.
    if (!a[0].is_string() || !a[1].is_string() || !a[2].is_number_integer() || !a[3].is_string() ||
        !a[4].is_string() || !a[5].is_number_unsigned()) {
      continue;
    }
    auto folder = folders.find(a[0].get<std::string>());
    if (folder == folders.end()) continue;
    auto stamp = folder->second->FileState.find(a[1].get<std::string>());
    auto mod = parseRFC3339(a[3].get<std::string>());
    auto changed = parseRFC3339(a[4].get<std::string>());
    if (stamp == folder->second->FileState.end() || !mod || !changed) continue;
    // The two files are saved one after the other and can disagree. An identity is taken only if
    // it was recorded for this very stamp: a line with size 10 is passed over when the stamp says
    // 12, and likewise when the times differ.
    if (stamp->second.Size != a[2].get<int64_t>() || !(stamp->second.ModTime == *mod)) continue;
    stamp->second.identity = FileIdentity{*changed, a[5].get<uint64_t>()};
  }
}

Result<std::string> configPath() { return pathInOwnFolder(platform::userConfigDir(), kFileName); }

// A missing settings file gives an empty record, not an error. The journal is only noted in
// `journalPending`; its stamps are absent until `foldStampJournal` runs.
Result<Config> loadConfig() {
  auto path = configPath();
  if (!path) return path.error();
  // Temporary files of a save that was cut short. Only old ones go: a
  // younger one may belong to another process saving right now.
  platform::removeOldFiles(platform::parentPath(*path), std::string(kFileName) + ".", ".tmp",
                           std::chrono::minutes(1));
  // Read in pieces: the file may be large, and it is parsed as it comes.
  bool missing = false;
  auto file = platform::openRegularFile(*path, &missing);
  if (!file) return file.error();
  const bool journal = !platform::nothingAt(stampJournalPath(*path));
  if (missing) {
    Config empty;
    empty.journalPending = journal;
    return empty;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(file->stream, &std::fclose);
  int readError = 0;
  auto cfg = parseConfig([&](char* buf, size_t n) {
    const size_t got = std::fread(buf, 1, n, stream.get());
    // A short count looks like the end of the file to the parser, so the failure is noted here,
    // with `errno` taken before another call can change it.
    if (got < n && std::ferror(stream.get())) readError = errno;
    return got;
  });
  // Checked before the parse result: a file cut off by a read failure would otherwise be reported
  // as broken JSON.
  if (readError != 0) return Error::make("read " + *path + ": " + std::strerror(readError));
  if (cfg) {
    cfg->journalPending = journal;
    attachIdentities(*cfg);
  }
  return cfg;
}

// The settings file is replaced first and the journal removed only after that succeeded, so a
// failed save loses no stamps. The error returned concerns the settings file alone; trouble with
// the identities is ignored.
Error Config::save() const {
  auto path = configPath();
  if (!path) return path.error();
  // A link (kept by a dotfile manager) stays a link: the file it leads to
  // is the one replaced.
  Error err = platform::writeFileAtomically(
      platform::resolveLinks(*path), 0600,
      [&](const platform::PieceSink& sink) { return writeConfig(*this, sink); });
  // The saved file holds every stamp of the journal now, unless the journal
  // was never folded in (the key was not there to match its lines).
  if (!err && !journalPending) platform::removeFile(stampJournalPath(*path));
  // Without the identities a later pass compares by size and time alone.
  if (!err) (void)saveIdentities(*this);
  return err;
}

}  // namespace vq
