// vqs: the stand-alone container tool. Lets a user open a backup without the
// agent and a developer inspect one.
//
//   vqs new-key                      print a new recovery key
//   vqs keycheck --key-file F        print the key check of the key in F
//   vqs encrypt --key-file F [--name N] [--path P] [--mtime S] IN OUT
//   vqs decrypt --key-file F IN OUT
//   vqs restore --key-file F [--path P]... [--as-of YYYY-MM-DD] [--newest] IN OUT
//
// restore is the offline kit: every container in the folder IN (downloaded
// by hand, under any names) is restored under the folder OUT by the path
// its metadata holds, with the agent's own restore rules (nothing outside
// OUT, nothing replaced, times kept); what does not open is named and
// skipped, and the exit status is then 1. The filters choose as the
// agent's `--restore` does: stored paths or folders, each path as it was on
// a day, its newest version only; with any of them, the versions of a
// path are placed newest first. When the folder's first containers all
// refuse the key, it stops there with "This recovery key does not belong
// to this account" and exit status 4.
//
// F holds a recovery key as the user saved it (the page's saved file, or the
// key alone); "-" reads it from standard input, so the key never stands on
// the command line. OUT is written to a temporary file beside it and renamed
// at the end, so it is never half-written; "-" is standard output. Errors
// print the system's sentence on standard error and exit 1; wrong usage
// exits 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "key_file.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "restore.h"
#include "timeutil.h"
#include "version.h"

namespace {

using vq::Error;
using vq::Result;

constexpr char usageText[] =
    "usage:\n"
    "  vqs --help | --version\n"
    "  vqs new-key\n"
    "  vqs keycheck --key-file F\n"
    "  vqs encrypt --key-file F [--name N] [--path P] [--mtime S] IN OUT\n"
    "  vqs decrypt --key-file F IN OUT\n"
    "  vqs restore --key-file F [--path P]... [--as-of YYYY-MM-DD] [--newest] IN OUT\n"
    "              (IN, OUT: folders)\n"
    "F holds a recovery key (\"-\": standard input); OUT \"-\" is standard output;\n"
    "IN of decrypt \"-\" is standard input.\n";

// The exit status of a run the key can't serve, as the agent's.
constexpr int exitNotTheKey = 4;

struct UsageError {
  std::string why;
};

// Standard output as a byte sink.
class StdoutWriter : public vq::Writer {
 public:
  Error write(std::span<const uint8_t> data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
      return Error::make("write standard output failed");
    }
    return {};
  }
};

// The temporary file of the output, removed on failure and when the
// process is told to quit.
std::mutex pendingMu;
std::string pendingTemp;

void setPendingTemp(const std::string& path) {
  std::lock_guard lock(pendingMu);
  pendingTemp = path;
}

// Waits for the quit request on a thread of its own, then removes the
// output's temporary file and ends with the request's status.
void removePendingTempOnQuit() {
  vq::platform::prepareQuit();
  std::thread([] {
    const int status = vq::platform::waitForQuit();
    std::lock_guard lock(pendingMu);
    if (!pendingTemp.empty()) vq::platform::removeFile(pendingTemp);
    std::_Exit(status);
  }).detach();
}

// OUT, written through a temporary file in the same folder that `commit`
// renames into place; "-" writes to standard output.
class Output {
 public:
  static Result<Output> open(const std::string& path) {
    Output out;
    if (path == "-") return out;
    Result<std::vector<uint8_t>> rnd = vq::randomBytes(6);
    if (!rnd) return rnd.error();
    const std::string hidden = std::string(".").append(vq::platform::baseName(path));
    const std::string temp = vq::platform::joinPath(vq::platform::parentPath(path),
                                                    hidden + ".vqs-" + vq::hexEncode(*rnd));
    // Registered first, so a quit request while it is created removes it too.
    setPendingTemp(temp);
    auto file = vq::platform::NewFile::createAt(temp, 0666);
    if (!file) {
      setPendingTemp("");
      return file.error();
    }
    out.file_ = std::move(*file);
    out.final_ = path;
    return out;
  }

  Output(Output&&) noexcept = default;
  Output& operator=(Output&&) = delete;
  ~Output() { discard(); }

  vq::Writer& writer() { return file_ ? static_cast<vq::Writer&>(*file_) : stdout_; }

  Error commit() {
    if (!file_) {
      return std::fflush(stdout) == 0 ? Error{} : Error::make("write standard output failed");
    }
    if (Error err = file_->flush()) return err;
    if (Error err = file_->close()) return err;
    if (Error err = vq::platform::renameFile(file_->path(), final_)) return err;
    file_.reset();
    setPendingTemp("");
    return {};
  }

 private:
  Output() = default;
  void discard() {
    if (!file_) return;
    file_->discard();
    file_.reset();
    setPendingTemp("");
  }

  std::unique_ptr<vq::platform::NewFile> file_;
  StdoutWriter stdout_;
  std::string final_;
};

// A file to read from, or standard input for "-".
Result<std::unique_ptr<vq::Reader>> openInput(const std::string& path) {
  if (path == "-") return std::unique_ptr<vq::Reader>(new vq::FileReader(stdin, "standard input"));
  Result<vq::platform::OpenFile> file = vq::platform::openRegularFile(path);
  if (!file) return file.error();
  return std::unique_ptr<vq::Reader>(new vq::FileReader(file->stream, path));
}

struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> paths;  // every --path
  bool newest = false;
  std::vector<std::string> positional;
};

Args parseArgs(const std::vector<std::string>& args) {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"new-key", {}},
      {"keycheck", {"key-file"}},
      {"encrypt", {"key-file", "name", "path", "mtime"}},
      {"decrypt", {"key-file"}},
      {"restore", {"key-file", "path", "as-of", "newest"}},
  };
  if (args.empty()) throw UsageError{"missing command"};
  Args a;
  a.command = args[0];
  const auto cmd = allowed.find(a.command);
  if (cmd == allowed.end()) throw UsageError{"unknown command " + vq::quoted(a.command)};
  bool optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg == "-" || arg.rfind("-", 0) != 0) {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::find(cmd->second.begin(), cmd->second.end(), name) == cmd->second.end()) {
      throw UsageError{"unknown option " + vq::quoted(arg) + " for " + a.command};
    }
    if (name == "newest") {
      if (value) throw UsageError{"option --newest takes no value"};
      a.newest = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError{"option --" + name + " needs a value"};
      value = args[++i];
    }
    if (a.command == "restore" && name == "path") {  // repeatable there
      if (value->empty()) throw UsageError{"option --path needs a stored path"};
      a.paths.push_back(*value);
      continue;
    }
    if (a.options.count(name) != 0) throw UsageError{"option --" + name + " given twice"};
    a.options[name] = *value;
  }
  return a;
}

int fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

// Takes the key file option or complains.
const std::string& keyFileOption(const Args& a) {
  const auto it = a.options.find("key-file");
  if (it == a.options.end()) throw UsageError{a.command + " needs --key-file"};
  return it->second;
}

void needPositional(const Args& a, size_t n) {
  if (a.positional.size() != n) {
    throw UsageError{a.command + " takes " + std::to_string(n) + " file argument" +
                     (n == 1 ? "" : "s")};
  }
}

int runNewKey(const Args& a) {
  needPositional(a, 0);
  Result<vq::SecretBytes> key = vq::randomSecret(vq::masterKeySize);
  if (!key) return fail(key.error());
  std::string text = vq::formatRecoveryKey(*key) + "\n";
  StdoutWriter out;
  Error err = out.write(vq::bytesOf(text));
  if (!err && std::fflush(stdout) != 0) err = Error::make("write standard output failed");
  std::fill(text.begin(), text.end(), '\0');
  return err ? fail(err) : 0;
}

int runKeyCheck(const Args& a) {
  needPositional(a, 0);
  Result<vq::SecretBytes> key = vq::readRecoveryKeyFile(keyFileOption(a));
  if (!key) return fail(key.error());
  std::printf("%s\n", vq::keyCheck(*key).c_str());
  return std::fflush(stdout) == 0 ? 0 : fail(Error::make("write standard output failed"));
}

int runEncrypt(const Args& a) {
  needPositional(a, 2);
  const std::string& keyFile = keyFileOption(a);
  const std::string& in = a.positional[0];
  const std::string& out = a.positional[1];
  if (in == "-") throw UsageError{"encrypt reads a file, not standard input"};
  std::optional<int64_t> mtime;
  if (const auto it = a.options.find("mtime"); it != a.options.end()) {
    size_t used = 0;
    try {
      mtime = std::stoll(it->second, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != it->second.size()) {
      throw UsageError{"--mtime takes whole seconds since 1970"};
    }
  }

  Result<vq::SecretBytes> key = vq::readRecoveryKeyFile(keyFile);
  if (!key) return fail(key.error());

  Result<vq::platform::OpenFile> file = vq::platform::openRegularFile(in);
  if (!file) return fail(file.error());
  vq::FileReader src(file->stream, in);
  Result<vq::platform::FileInfo> info = vq::platform::fileInfo(in);
  if (!info) return fail(info.error());

  vq::FileMeta meta;
  meta.Name = a.options.count("name") ? a.options.at("name") : vq::platform::baseName(in);
  meta.Path = a.options.count("path") ? a.options.at("path") : meta.Name;
  meta.MTime = mtime ? *mtime : info->modTime.unixSeconds();
  meta.Size = file->size;

  Result<Output> dst = Output::open(out);
  if (!dst) return fail(dst.error());
  if (Error err = vq::encryptStream(dst->writer(), src, meta, *key)) return fail(err);
  if (Error err = dst->commit()) return fail(err);
  return 0;
}

int runDecrypt(const Args& a) {
  needPositional(a, 2);
  const std::string& keyFile = keyFileOption(a);
  const std::string& in = a.positional[0];
  const std::string& out = a.positional[1];
  if (in == "-" && keyFile == "-") {
    throw UsageError{"the key file and the container can't both come from standard input"};
  }

  Result<vq::SecretBytes> key = vq::readRecoveryKeyFile(keyFile);
  if (!key) return fail(key.error());
  Result<std::unique_ptr<vq::Reader>> src = openInput(in);
  if (!src) return fail(src.error());

  // The output is created only once the metadata has verified, so a wrong
  // key leaves nothing behind.
  std::optional<Output> dst;
  vq::DecryptResult r =
      vq::decryptStream(**src, *key, [&](const vq::FileMeta&) -> Result<vq::Writer*> {
        Result<Output> o = Output::open(out);
        if (!o) return o.error();
        dst.emplace(std::move(*o));
        return &dst->writer();
      });
  if (r.err) return fail(r.err);
  if (Error err = dst->commit()) return fail(err);
  const std::string json = vq::fileMetaJSON(r.meta) + "\n";
  std::FILE* report = out == "-" ? stderr : stdout;
  std::fputs(json.c_str(), report);
  return std::fflush(report) == 0 ? 0 : fail(Error::make("write standard output failed"));
}

// What `restore` takes of the folder; absent when every container goes.
std::optional<vq::Selection> selectionOf(const Args& a) {
  const auto day = a.options.find("as-of");
  if (a.paths.empty() && !a.newest && day == a.options.end()) return std::nullopt;
  vq::Selection selection;
  selection.paths = a.paths;
  selection.newestOnly = a.newest;
  if (day != a.options.end()) {
    Result<int64_t> before = vq::endOfLocalDay(day->second);
    if (!before) throw UsageError{before.error().message()};
    selection.before = *before;
  }
  return selection;
}

// The paths of the files of the folder `in`, in name order.
std::vector<std::string> filesIn(const std::string& in, bool& listed) {
  std::vector<std::string> out;
  const std::vector<vq::platform::DirEntry> entries =
      vq::platform::listDirectory(in, [&](const std::string&, const Error& err) {
        listed = false;
        std::fprintf(stderr, "%s\n", err.message().c_str());
      });
  for (const auto& entry : entries) {
    if (entry.kind == vq::platform::EntryKind::file)
      out.push_back(vq::platform::joinPath(in, entry.name));
  }
  return out;
}

// Those of `files` that `selection` takes, in the order they are placed:
// each file's head read as a catalogue entry whose identifier is its path.
std::vector<std::string> chosenFiles(const std::vector<std::string>& files,
                                     std::span<const uint8_t> key, const vq::Selection& selection) {
  std::vector<vq::CatalogueEntry> entries;
  for (const std::string& path : files) {
    vq::CatalogueEntry e;
    e.listed.ID = path;
    e.listed.Encrypted = true;
    e.position = entries.size();
    Result<vq::platform::OpenFile> file = vq::platform::openRegularFile(path);
    Error err = file ? Error() : file.error();
    if (file) {
      vq::FileReader src(file->stream, path);
      err = vq::readHead(src, key, e);
    }
    if (err) {
      e.state = vq::EntryState::unreadable;
      e.problem = err.message();
    }
    entries.push_back(std::move(e));
  }
  std::vector<std::string> out;
  for (const vq::RemoteFile& f : vq::restoreOrder(entries, selection)) out.push_back(f.ID);
  return out;
}

// Tells from a folder's first containers whether the key is another
// account's: each of them refused by its metadata's authentication, as
// under a key that opens none of them, and none that opened (or failed in
// another way, such as damage). Files that are not containers don't count.
class KeyProbe {
 public:
  enum Verdict { undecided, goOn, notTheKey };
  static constexpr int containers = 3;

  // Takes the outcome of one file; the verdict so far.
  Verdict saw(const Error& err) {
    if (verdict_ != undecided || err.is(vq::errNotContainer)) return verdict_;
    if (!err.is(vq::errBadKey)) {
      verdict_ = goOn;
    } else if (++refused_ == containers) {
      verdict_ = notTheKey;
    }
    return verdict_;
  }
  // At the end of the folder, where fewer containers, all refused, count too.
  Verdict verdict() const { return verdict_ == undecided && refused_ > 0 ? notTheKey : verdict_; }

 private:
  Verdict verdict_ = undecided;
  int refused_ = 0;
};

// The containers of the folder `in` (those the filters choose), each
// restored under `out`.
int runRestore(const Args& a) {
  needPositional(a, 2);
  const std::string& keyFile = keyFileOption(a);
  const std::string& in = a.positional[0];
  if (in == "-") throw UsageError{"restore reads a folder of containers, not standard input"};
  const std::optional<vq::Selection> selection = selectionOf(a);
  Result<vq::SecretBytes> key = vq::readRecoveryKeyFile(keyFile);
  if (!key) return fail(key.error());
  auto out = vq::restoreFolder(a.positional[1]);
  if (!out) return fail(out.error());

  bool listed = true;
  std::vector<std::string> chosen = filesIn(in, listed);
  if (selection) chosen = chosenFiles(chosen, key->span(), *selection);
  int restored = 0, skipped = 0;
  KeyProbe probe;
  for (const std::string& path : chosen) {
    Result<vq::platform::OpenFile> file = vq::platform::openRegularFile(path);
    Error err;
    if (!file) {
      err = file.error();
    } else {
      vq::FileReader src(file->stream, path);
      vq::CountingReader counted(src, {});
      // Files the user downloaded: two copies of one container are theirs.
      err = vq::restoreContainer(counted, key->span(), **out, "");
    }
    if (err) {
      ++skipped;
      std::fprintf(stderr, "skipped %s: %s\n", path.c_str(), err.message().c_str());
    } else {
      ++restored;
    }
    if (file && probe.saw(err) == KeyProbe::notTheKey) break;
  }
  if (probe.verdict() == KeyProbe::notTheKey) {
    std::fprintf(stderr, "%s\n", vq::errKeyNotOfAccount.message().c_str());
    return exitNotTheKey;
  }
  std::printf("%d container(s) restored into %s, %d skipped\n", restored, (*out)->path().c_str(),
              skipped);
  std::fflush(stdout);
  return listed && skipped == 0 ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  // Asked for by name: what the tool is, on standard output.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usageText, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("vqs %s\n", std::string(vq::programVersion()).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const Args a = parseArgs(args);
  if (a.command == "new-key") return runNewKey(a);
  if (a.command == "keycheck") return runKeyCheck(a);
  if (a.command == "encrypt") return runEncrypt(a);
  if (a.command == "restore") return runRestore(a);
  return runDecrypt(a);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe shows up as a write error, not a silent death.
  vq::platform::ignoreBrokenPipes();
  vq::platform::binaryStandardStreams();
  removePendingTempOnQuit();
  try {
    return run(vq::platform::commandLineArguments(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vqs: %s\n%s", e.why.c_str(), usageText);
    return 2;
  }
}
