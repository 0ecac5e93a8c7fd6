// vqs: the stand-alone container tool. Lets a user open a backup without the
// agent and a developer inspect one.
//
//   vqs new-key                      print a new recovery key
//   vqs keycheck --key-file F        print the key check of the key in F
//   vqs encrypt --key-file F [--name N] [--path P] [--mtime S] IN OUT
//   vqs decrypt --key-file F IN OUT
//   vqs restore --key-file F IN OUT
//
// restore is the offline kit: every container in the folder IN (downloaded
// by hand, under any names) is restored under the folder OUT by the path
// its metadata holds, with the agent's own restore rules (nothing outside
// OUT, nothing replaced, times kept); what does not open is named and
// skipped, and the exit status is then 1.
//
// F holds a recovery key as the user saved it; "-" reads it from standard
// input, so the key never stands on the command line. OUT is written to a
// temporary file beside it and renamed at the end, so it is never
// half-written; "-" is standard output. Errors print the system's sentence
// on standard error and exit 1; wrong usage exits 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "encoding.h"
#include "json.h"
#include "platform/files.h"
#include "restore.h"

namespace {

using vq::Error;
using vq::Result;

constexpr char usageText[] =
    "usage:\n"
    "  vqs new-key\n"
    "  vqs keycheck --key-file F\n"
    "  vqs encrypt --key-file F [--name N] [--path P] [--mtime S] IN OUT\n"
    "  vqs decrypt --key-file F IN OUT\n"
    "  vqs restore --key-file F IN OUT   (IN, OUT: folders)\n"
    "F holds a recovery key (\"-\": standard input); OUT \"-\" is standard output;\n"
    "IN of decrypt \"-\" is standard input.\n";

// A recovery key file is a few lines; anything much larger is not one.
constexpr size_t maxKeyFileSize = 64 * 1024;

struct UsageError {
  std::string why;
};

Error systemError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::strerror(err));
}

class FdReader : public vq::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return systemError("read", name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
};

class FdWriter : public vq::Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError("write", name_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// The temporary file of the output, removed on failure and on SIGINT/SIGTERM.
char pendingTemp[4096];

void removePendingTemp(int sig) {
  if (pendingTemp[0] != '\0') ::unlink(pendingTemp);
  ::_exit(128 + sig);
}

// OUT, written through a temporary file in the same folder that `commit`
// renames into place; "-" writes to standard output.
class Output {
 public:
  static Result<Output> open(const std::string& path) {
    Output out;
    if (path == "-") {
      out.fd_ = STDOUT_FILENO;
      out.name_ = "standard output";
      return out;
    }
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    Result<std::vector<uint8_t>> rnd = vq::randomBytes(6);
    if (!rnd) return rnd.error();
    std::string tempName = ".";
    tempName += target.filename().string();
    tempName += ".vqs-";
    tempName += vq::hexEncode(*rnd);
    out.temp_ = (dir / tempName).string();
    out.final_ = path;
    out.name_ = path;
    if (out.temp_.size() >= sizeof pendingTemp) return Error::make("output path too long");
    // Blocked signals keep the handler from seeing a half-copied name.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    out.fd_ = ::open(out.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int err = errno;
    if (out.fd_ >= 0) std::memcpy(pendingTemp, out.temp_.c_str(), out.temp_.size() + 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (out.fd_ < 0) return systemError("create", out.temp_, err);
    return out;
  }

  Output(Output&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        temp_(std::move(o.temp_)),
        final_(std::move(o.final_)),
        name_(std::move(o.name_)) {}
  Output& operator=(Output&&) = delete;
  ~Output() { discard(); }

  FdWriter writer() const { return FdWriter(fd_, name_); }

  Error commit() {
    if (temp_.empty()) return {};
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return systemError("sync", temp_, err);
    }
    if (::close(fd) != 0) return systemError("close", temp_, errno);
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return systemError("rename", temp_, errno);
    temp_.clear();
    pendingTemp[0] = '\0';
    return {};
  }

 private:
  Output() = default;
  void discard() {
    if (temp_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    ::unlink(temp_.c_str());
    temp_.clear();
    pendingTemp[0] = '\0';
  }

  int fd_ = -1;
  std::string temp_, final_, name_;
};

Result<vq::SecretBytes> readKeyFile(const std::string& path) {
  const bool fromStdin = path == "-";
  const std::string name = fromStdin ? "standard input" : path;
  const int fd = fromStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  vq::SecretBytes buf(maxKeyFileSize + 1);
  FdReader reader(fd, name);
  size_t got = 0;
  Error err;
  while (got < buf.size()) {
    Result<size_t> n = reader.read({buf.data() + got, buf.size() - got});
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (!fromStdin) ::close(fd);
  if (err) return err;
  if (got > maxKeyFileSize) return Error::make(name + " is too large to hold a recovery key");
  return vq::parseRecoveryKey(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
}

struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

Args parseArgs(int argc, char** argv) {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"new-key", {}},
      {"keycheck", {"key-file"}},
      {"encrypt", {"key-file", "name", "path", "mtime"}},
      {"decrypt", {"key-file"}},
      {"restore", {"key-file"}},
  };
  if (argc < 2) throw UsageError{"missing command"};
  Args a;
  a.command = argv[1];
  const auto cmd = allowed.find(a.command);
  if (cmd == allowed.end()) throw UsageError{"unknown command " + vq::quoted(a.command)};
  bool optionsDone = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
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
    if (!value) {
      if (i + 1 >= argc) throw UsageError{"option --" + name + " needs a value"};
      value = argv[++i];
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
  FdWriter out(STDOUT_FILENO, "standard output");
  const Error err = out.write(vq::bytesOf(text));
  std::fill(text.begin(), text.end(), '\0');
  return err ? fail(err) : 0;
}

int runKeyCheck(const Args& a) {
  needPositional(a, 0);
  Result<vq::SecretBytes> key = readKeyFile(keyFileOption(a));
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

  Result<vq::SecretBytes> key = readKeyFile(keyFile);
  if (!key) return fail(key.error());

  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", in, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", in, errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::make("read " + in + ": is a directory"));

  vq::FileMeta meta;
  meta.Name = a.options.count("name") ? a.options.at("name")
                                      : std::filesystem::path(in).filename().string();
  meta.Path = a.options.count("path") ? a.options.at("path") : meta.Name;
  meta.MTime = mtime ? *mtime : static_cast<int64_t>(st.st_mtim.tv_sec);
  meta.Size = static_cast<int64_t>(st.st_size);

  Result<Output> dst = Output::open(out);
  if (!dst) return fail(dst.error());
  FdReader src(fd, in);
  FdWriter sink = dst->writer();
  if (Error err = vq::encryptStream(sink, src, meta, *key)) return fail(err);
  ::close(fd);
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

  Result<vq::SecretBytes> key = readKeyFile(keyFile);
  if (!key) return fail(key.error());
  const int fd = in == "-" ? STDIN_FILENO : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", in, errno));
  FdReader src(fd, in == "-" ? "standard input" : in);

  // The output is created only once the metadata has verified, so a wrong
  // key leaves nothing behind.
  std::optional<Output> dst;
  std::optional<FdWriter> sink;
  vq::DecryptResult r =
      vq::decryptStream(src, *key, [&](const vq::FileMeta&) -> Result<vq::Writer*> {
        Result<Output> o = Output::open(out);
        if (!o) return o.error();
        dst.emplace(std::move(*o));
        sink.emplace(dst->writer());
        return &*sink;
      });
  if (r.err) return fail(r.err);
  if (Error err = dst->commit()) return fail(err);
  const std::string json = vq::fileMetaJSON(r.meta) + "\n";
  std::FILE* report = out == "-" ? stderr : stdout;
  std::fputs(json.c_str(), report);
  return std::fflush(report) == 0 ? 0 : fail(Error::make("write standard output failed"));
}

// The containers of the folder `in`, each restored under `out`.
int runRestore(const Args& a) {
  needPositional(a, 2);
  const std::string& keyFile = keyFileOption(a);
  const std::string& in = a.positional[0];
  if (in == "-") throw UsageError{"restore reads a folder of containers, not standard input"};
  Result<vq::SecretBytes> key = readKeyFile(keyFile);
  if (!key) return fail(key.error());
  Result<std::string> out = vq::restoreFolder(a.positional[1]);
  if (!out) return fail(out.error());

  bool listed = true;
  const std::vector<vq::platform::DirEntry> entries =
      vq::platform::listDirectory(in, [&](const std::string&, const Error& err) {
        listed = false;
        std::fprintf(stderr, "%s\n", err.message().c_str());
      });
  int restored = 0, skipped = 0;
  for (const auto& entry : entries) {
    if (entry.kind != vq::platform::EntryKind::file) continue;
    const std::string path = vq::platform::joinPath(in, entry.name);
    Result<vq::platform::OpenFile> file = vq::platform::openRegularFile(path);
    Error err;
    if (!file) {
      err = file.error();
    } else {
      vq::FileReader src(file->stream, path);
      err = vq::restoreContainer(src, key->span(), *out);
    }
    if (err) {
      ++skipped;
      std::fprintf(stderr, "skipped %s: %s\n", path.c_str(), err.message().c_str());
    } else {
      ++restored;
    }
  }
  std::printf("%d container(s) restored into %s, %d skipped\n", restored, out->c_str(), skipped);
  std::fflush(stdout);
  return listed && skipped == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
  const Args a = parseArgs(argc, argv);
  if (a.command == "new-key") return runNewKey(a);
  if (a.command == "keycheck") return runKeyCheck(a);
  if (a.command == "encrypt") return runEncrypt(a);
  if (a.command == "restore") return runRestore(a);
  return runDecrypt(a);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe shows up as a write error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, removePendingTemp);
  std::signal(SIGTERM, removePendingTemp);
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vqs: %s\n%s", e.why.c_str(), usageText);
    return 2;
  }
}
