#include "config.h"

#include <chrono>
#include <limits>

#include "platform/files.h"
#include "platform/platform.h"

namespace vq {

std::mutex cfgMu;

namespace {

constexpr const char* kFolderName = "velquin-stoweld";
constexpr const char* kFileName = "config.json";

// The file is written directly rather than through a `Json` value: a
// folder's file state may hold hundreds of thousands of stamps.
class ConfigWriter {
 public:
  std::string take() { return std::move(out_); }

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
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
  void number(std::string_view k, int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void time(std::string_view k, const Time& t) { text(k, formatRFC3339(t)); }
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

void writeFolder(ConfigWriter& w, const WatchedFolder& f) {
  w.item();
  w.open('{');
  w.text("path", f.Path);
  w.number("interval_days", f.IntervalDays);
  w.time("last_sync_at", f.LastSyncAt);
  w.time("first_at", f.FirstAt);
  w.time("retry_at", f.RetryAt);
  if (!f.FileState.empty()) {
    w.key("file_state");
    w.open('{');
    for (const auto& [path, stamp] : f.FileState) {
      w.key(path);
      w.open('{');
      w.number("size", stamp.Size);
      w.time("mod_time", stamp.ModTime);
      w.close('}');
    }
    w.close('}');
  }
  w.close('}');
}

// Field readers in the manner of a lenient decoder: a missing key or null
// leaves the field as it is, a value of the wrong type is an error.
Error typeError(const std::string& key, const char* want) {
  return Error::make("config: \"" + key + "\" is not " + want);
}

Error readText(const JsonTree& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a string");
  out = it->get<std::string>();
  return {};
}

Error readBool(const JsonTree& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, "true or false");
  out = it->get<bool>();
  return {};
}

template <class Int>
Error readInt(const JsonTree& obj, const char* key, Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return typeError(key, "a whole number");
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return typeError(key, "a number in range");
    }
    out = static_cast<Int>(v);
    return {};
  }
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
    return typeError(key, "a number in range");
  }
  out = static_cast<Int>(v);
  return {};
}

Error readTime(const JsonTree& obj, const char* key, Time& out) {
  std::string text;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (Error e = readText(obj, key, text)) return e;
  auto t = parseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

Result<FileStamp> decodeStamp(const JsonTree& j) {
  FileStamp s;
  if (!j.is_object()) return typeError("file_state", "an object of objects");
  if (Error e = readInt(j, "size", s.Size)) return e;
  if (Error e = readTime(j, "mod_time", s.ModTime)) return e;
  return s;
}

Result<WatchedFolder> decodeFolder(const JsonTree& j) {
  WatchedFolder f;
  if (!j.is_object()) return typeError("folders", "a list of objects");
  if (Error e = readText(j, "path", f.Path)) return e;
  if (Error e = readInt(j, "interval_days", f.IntervalDays)) return e;
  if (Error e = readTime(j, "last_sync_at", f.LastSyncAt)) return e;
  if (Error e = readTime(j, "first_at", f.FirstAt)) return e;
  if (Error e = readTime(j, "retry_at", f.RetryAt)) return e;
  auto it = j.find("file_state");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("file_state", "an object");
    for (const auto& [path, stamp] : it->items()) {
      auto s = decodeStamp(stamp);
      if (!s) return s.error();
      // Members arrive in key order: each goes at the end.
      f.FileState.emplace_hint(f.FileState.end(), path, *s);
    }
  }
  return f;
}

}  // namespace

std::string encodeConfig(const Config& cfg) {
  ConfigWriter w;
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
  w.close('}');
  return w.take();
}

Result<Config> decodeConfig(std::string_view text) {
  auto parsed = parseJSONTree(text);
  if (!parsed) return parsed.error();
  const JsonTree& j = *parsed;
  Config cfg;
  if (j.is_null()) return cfg;
  if (!j.is_object()) return Error::make("config: the file does not hold a JSON object");
  if (Error e = readText(j, "server_url", cfg.ServerURL)) return e;
  if (Error e = readText(j, "device_token", cfg.DeviceToken)) return e;
  if (Error e = readText(j, "username", cfg.Username)) return e;
  if (Error e = readText(j, "master_key", cfg.MasterKey)) return e;
  if (Error e = readText(j, "key_store", cfg.KeyStore)) return e;
  if (Error e = readBool(j, "key_confirmed", cfg.KeyConfirmed)) return e;
  auto it = j.find("folders");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("folders", "a list");
    cfg.Folders.emplace();
    for (const auto& f : *it) {
      auto folder = decodeFolder(f);
      if (!folder) return folder.error();
      cfg.Folders->push_back(std::move(*folder));
    }
  }
  return cfg;
}

Result<std::string> configPath() {
  auto base = platform::userConfigDir();
  if (!base) return base.error();
  const std::string dir = *base + "/" + kFolderName;
  if (Error e = platform::makeFolders(dir, 0700)) return e;
  return dir + "/" + kFileName;
}

Result<Config> loadConfig() {
  auto path = configPath();
  if (!path) return path.error();
  // Temporary files of a save that was cut short. Only old ones go: a
  // younger one may belong to another process saving right now.
  platform::removeOldFiles(path->substr(0, path->find_last_of('/')), std::string(kFileName) + ".",
                           ".tmp", std::chrono::minutes(1));
  bool missing = false;
  auto data = platform::readWholeFile(*path, missing);
  if (!data) return data.error();
  if (missing) return Config{};
  return decodeConfig(*data);
}

Error Config::save() const {
  auto path = configPath();
  if (!path) return path.error();
  return platform::writeFileAtomically(*path, encodeConfig(*this), 0600);
}

}  // namespace vq
