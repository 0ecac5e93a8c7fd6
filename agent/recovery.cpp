#include "recovery.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "app.h"
#include "catalogue.h"
#include "client.h"
#include "config.h"
#include "crypto.h"
#include "exit_status.h"
#include "history.h"
#include "key_file.h"
#include "log.h"
#include "plain_error.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "progress_line.h"
#include "restore.h"
#include "timeutil.h"

namespace vq {

namespace {

// Not paired, no key, no folder to restore into.
constexpr int exitFailed = exitNotReady;

// What both runs need: the paired account and its key.
struct Account {
  std::shared_ptr<const Client> client;
  SecretBytes master;
};

// The paired account, with the key of `keyFile` when one is given (a new
// computer restoring with the saved file), else the one this computer holds.
Result<Account> loadAccount(const std::optional<std::string>& keyFile = std::nullopt) {
  auto cfg = loadConfig();
  if (!cfg) return Error::prefixed("could not load config", cfg.error());
  if (!cfg->isConfigured()) {
    return Error::make(
        "not configured yet — run the app normally once to pair it with your Velquin account");
  }
  applyBandwidthLimits(*cfg);
  if (keyFile) {
    Result<SecretBytes> key = readRecoveryKeyFile(*keyFile);
    if (!key) return key.error();
    return Account{NewClient(cfg->ServerURL, cfg->DeviceToken), std::move(*key)};
  }
  cfg->loadKey();
  if (cfg->keyErr.is(platform::errStoreUnreachable)) {
    return Error::make("the key store that holds the recovery key could not be reached (" +
                       cfg->keyErr.message() +
                       ") — run this inside your desktop session, or set DBUS_SESSION_BUS_ADDRESS");
  }
  std::optional<SecretBytes> master = cfg->masterKey();
  if (!cfg->encryptionReady() || !master) {
    return Error::make(
        "no recovery key on this computer yet — open the app and enter your recovery key first");
  }
  return Account{NewClient(cfg->ServerURL, cfg->DeviceToken), std::move(*master)};
}

// The counts of a run, shared with the progress line's ticker.
class RunRecord {
 public:
  void start(const std::vector<RemoteFile>& files) {
    std::lock_guard lock(mu_);
    figures_.filesTotal = static_cast<int64_t>(files.size());
    for (const RemoteFile& f : files) figures_.bytesTotal += f.SizeBytes;
  }
  void current(const std::string& name) {
    std::lock_guard lock(mu_);
    figures_.current = name;
  }
  void read(int64_t n) {
    std::lock_guard lock(mu_);
    figures_.bytesDone += n;
  }
  void known(size_t done, size_t total) {
    std::lock_guard lock(mu_);
    figures_.filesDone = static_cast<int64_t>(done);
    figures_.filesTotal = static_cast<int64_t>(total);
  }
  void fileDone() {
    std::lock_guard lock(mu_);
    ++figures_.filesDone;
  }
  ProgressFigures figures(const char* what) {
    std::lock_guard lock(mu_);
    ProgressFigures f = figures_;
    f.what = what;
    return f;
  }

 private:
  std::mutex mu_;
  ProgressFigures figures_;
};

// A listed file as a person knows it: its stored path once its metadata was
// read, else the server's identifier.
std::string nameOf(const RemoteFile& file, const std::optional<FileMeta>& meta) {
  // Metadata without a path falls back to its bare name. A file that failed before its metadata
  // was read shows as "backup " and its identifier.
  if (meta) return meta->Path.empty() ? meta->Name : meta->Path;
  return "backup " + file.ID;
}

void printError(const Error& err) { printMessage(stderr, personSentence(err)); }

void printListFailure(const Error& err) {
  printMessage(stderr, errNoBackupList + personSentence(err));
}

// What `open` makes of the account's catalogue, its reading shown on the
// progress line.
template <typename Open>
auto readCatalogue(const Open& open) {
  RunRecord record;
  ProgressTicker ticker([&] { return record.figures("Reading your backups"); });
  CatalogueOptions options;
  options.progress = [&](size_t known, size_t total) { record.known(known, total); };
  auto result = open(options);
  ticker.stop();
  return result;
}

// Goes through the backups of `list` while the progress line shows `what`
// runs, `go` handing each its record; the number of backups, or nothing
// (the reason printed) when the list couldn't be had.
using GoThrough = std::function<void(const std::vector<RemoteFile>&, RunRecord&, ProgressTicker&)>;

std::optional<size_t> forEveryBackup(const Result<std::vector<RemoteFile>>& list, const char* what,
                                     const GoThrough& go) {
  if (!list) {
    printListFailure(list.error());
    return std::nullopt;
  }
  RunRecord record;
  record.start(*list);
  ProgressTicker ticker([&] { return record.figures(what); });
  go(*list, record, ticker);
  record.current("");
  ticker.stop();
  return list->size();
}

// ---------------------------------------------------------------------------
// --restore

struct Failure {
  std::string name;
  Error err;
};

int restoreAll(const Account& account, RestoreTarget& dest, const Selection& selection) {
  const Time start = Time::now();
  std::vector<Failure> failures;
  // Kept for the stamps at the end.
  std::vector<CatalogueEntry> catalogue;
  const auto total = forEveryBackup(
      readCatalogue([&](const CatalogueOptions& options) -> Result<std::vector<RemoteFile>> {
        auto entries = openCatalogue(*account.client, account.master.span(), options);
        if (!entries) return entries.error();
        catalogue = std::move(*entries);
        return restoreOrder(catalogue, selection);
      }),
      "Restoring", [&](const std::vector<RemoteFile>& list, RunRecord& record, ProgressTicker&) {
        // Each file's metadata, once read, names it.
        std::vector<std::optional<FileMeta>> metas(list.size());
        restoreInTurn(
            *account.client, account.master.span(), dest, list,
            [&](size_t i, RestoreWatch& watch) {
              watch.opened = [&, i](const FileMeta& m) {
                metas[i] = m;
                record.current(nameOf(list[i], metas[i]));
              };
              watch.read = [&](int64_t n) { record.read(n); };
            },
            [&](size_t i, const Error& e) {
              if (e) failures.push_back({nameOf(list[i], metas[i]), e});
              record.fileDone();
            });
      });
  if (!total) return exitCouldNotRun;
  HistoryRun run = restoreRun("restore_once", start, dest.path());
  run.uploaded = static_cast<int64_t>(*total - failures.size());
  for (const Failure& f : failures) run.addFailed(f.name, f.err);
  run.finish();
  recordRun(run);

  printMessage(stdout, "restore complete — " + std::to_string(*total - failures.size()) + " of " +
                           std::to_string(*total) + " file(s) restored into " + dest.path() + ", " +
                           std::to_string(failures.size()) + " failed");
  for (const Failure& f : failures) {
    printMessage(stderr, "failed: " + f.name + ": " + personSentence(f.err));
  }
  // What came back into a watched folder is not sent again.
  stampAfterHeadlessRestore(dest.path(), catalogue, account.master);
  return failures.empty() ? exitOK : exitSomeFailed;
}

// ---------------------------------------------------------------------------
// --verify

enum class Verdict { opens, damaged, missing, unreadable, suspect };

const char* verdictWord(Verdict v) {
  switch (v) {
    case Verdict::opens:
      return "opens";
    case Verdict::damaged:
      return "damaged";
    case Verdict::missing:
      return "missing";
    case Verdict::unreadable:
      return "unreadable";
    case Verdict::suspect:
      return "suspect";
  }
  return "";
}

// A sink that keeps nothing.
class Discard final : public Writer {
 public:
  Error write(std::span<const uint8_t>) override { return {}; }
};

struct Check {
  // Starts as a success; checkOne changes it only when something fails.
  Verdict verdict = Verdict::opens;
  std::optional<FileMeta> meta;
  Error err;
};

// Reads a backup to its end without keeping any of it: a container through
// every frame and its final marker with the key, a file from before
// encryption to the end of its transfer. A container that came for an
// earlier entry too is suspect.
Check checkOne(const Account& account, const RemoteFile& file, size_t order, RunRecord& record,
               ContainersSeen& seen, const WaitTurn& waitTurn) {
  Check c;
  auto body = account.client->DownloadFile(file.ID);
  if (!body) {
    // An answer without the bytes: the server no longer has them.
    const bool refused = body.error().message().starts_with("the server answered ");
    c.verdict = refused ? Verdict::missing : Verdict::unreadable;
    c.err = body.error();
    return c;
  }
  CountingReader counted(**body, [&](int64_t n) { record.read(n); });
  DecryptResult res;
  if (file.Encrypted) {
    res = decryptStream(
        counted, account.master.span(),
        [&](const FileMeta& m) -> Result<Writer*> {
          c.meta = m;
          record.current(nameOf(file, c.meta));
          if (Error e = seen.note(counted.header(), entryName(file), order)) {
            c.verdict = Verdict::suspect;
            return e;
          }
          return nullptr;
        },
        file.SizeBytes);
  } else {
    c.meta = FileMeta{file.Title, std::string(legacyFolder) + "/" + file.Title, 0, 0};
    Discard nowhere;
    res.err = copyListedSize(counted, nowhere, file.SizeBytes);
  }
  waitTurn();
  // Every entry before this one has noted its container by now; one that
  // came for an earlier entry is suspect however its transfer went on.
  if (c.meta && file.Encrypted && c.verdict != Verdict::suspect) {
    if (Error e = seen.note(counted.header(), entryName(file), order)) {
      c.verdict = Verdict::suspect;
      res.err = e;
    }
  }
  if (c.verdict == Verdict::suspect) {
    c.err = res.err;
  } else if (counted.failure()) {
    c.verdict = Verdict::unreadable;
    c.err = counted.failure();
  } else if (res.err) {
    const bool damaged = res.err.is(errBadKey) || res.err.is(errTruncated) ||
                         res.err.is(errNotContainer) || res.err.is(errLongerThanListed);
    c.verdict = damaged ? Verdict::damaged : Verdict::unreadable;
    c.err = res.err;
  }
  return c;
}

int verifyAll(const Account& account) {
  int64_t counts[5] = {};
  ContainersSeen seen;
  const auto total = forEveryBackup(
      account.client->ListFiles(), "Checking",
      [&](const std::vector<RemoteFile>& list, RunRecord& record, ProgressTicker& ticker) {
        // Nothing is kept, so every file is checked as soon as it can be;
        // the lines and counts come in list order.
        forEachInTurn(
            list.size(), restoreInFlight, restoreBytesInFlight,
            [&](size_t i) { return restoreBytesHeld(list[i]); },
            [&](size_t i, const WaitTurn& waitTurn) {
              const Check c = checkOne(account, list[i], i, record, seen, waitTurn);
              waitTurn();
              ++counts[static_cast<int>(c.verdict)];
              std::string line =
                  std::string(verdictWord(c.verdict)) + ": " + nameOf(list[i], c.meta);
              if (c.err) line += ": " + personSentence(c.err);
              ticker.note(stdout, line);
              record.fileDone();
            });
      });
  if (!total) return exitCouldNotRun;

  std::string summary = "verify complete — " + std::to_string(counts[0]) + " of " +
                        std::to_string(*total) + " backup(s) open, " + std::to_string(counts[1]) +
                        " damaged, " + std::to_string(counts[2]) + " missing";
  if (counts[3] > 0) summary += ", " + std::to_string(counts[3]) + " unreadable";
  if (counts[4] > 0) summary += ", " + std::to_string(counts[4]) + " suspect";
  printMessage(stdout, summary);
  return counts[0] == static_cast<int64_t>(*total) ? exitOK : exitSomeFailed;
}

int usage(const char* text) {
  printMessage(stderr, text);
  return exitUsage;
}

// ---------------------------------------------------------------------------
// The arguments of --restore

const char* restoreUsage =
    "usage: velquin-backup --restore DIR [--path PATH]... [--as-of YYYY-MM-DD] [--newest] "
    "[--key-file F]";
const char* verifyUsage = "usage: velquin-backup --verify [--key-file F]";

// Takes "--key-file F" or "--key-file=F" at `args[i]` (F: the saved
// recovery key, "-" for standard input), moving `i` to F: false when that is
// another argument, an error when F is missing, empty or given twice.
Result<bool> keyFileArgument(const std::vector<std::string>& args, size_t& i,
                             std::optional<std::string>& keyFile) {
  constexpr std::string_view option = "--key-file";
  std::string value;
  if (args[i] == option && i + 1 < args.size()) {
    value = args[++i];
  } else if (args[i].starts_with(option) && args[i].size() > option.size() &&
             args[i][option.size()] == '=') {
    value = args[i].substr(option.size() + 1);
  } else if (args[i] == option) {
    return Error::make("no key file");
  } else {
    return false;
  }
  if (keyFile || value.empty()) return Error::make("one key file");
  keyFile = std::move(value);
  return true;
}

struct RestoreArguments {
  std::string dest;
  Selection selection;
  std::optional<std::string> keyFile;
};

// The folder and the choice; the error's text is what to print.
Result<RestoreArguments> restoreArguments(const std::vector<std::string>& args) {
  const Error wrong = Error::make(restoreUsage);
  RestoreArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    auto isKeyFile = keyFileArgument(args, i, out.keyFile);
    if (!isKeyFile) return wrong;
    if (*isKeyFile) continue;
    const std::string& a = args[i];
    const bool takesValue = a == "--path" || a == "--as-of";
    if (takesValue && (i + 1 == args.size() || args[i + 1].empty())) return wrong;
    if (a == "--path") {
      out.selection.paths.push_back(args[++i]);
    } else if (a == "--as-of") {
      auto before = endOfLocalDay(args[++i]);
      if (!before) return Error::make(before.error().message() + "\n" + restoreUsage);
      out.selection.before = *before;
    } else if (a == "--newest") {
      out.selection.newestOnly = true;
    } else if (a.starts_with("--") || !out.dest.empty() || a.empty()) {
      return wrong;
    } else {
      out.dest = a;
    }
  }
  if (out.dest.empty()) return wrong;
  return out;
}

// ---------------------------------------------------------------------------
// --list

const char* listUsage = "usage: velquin-backup --list [PATH] [--versions]";

std::string versionLine(const CatalogueEntry& e) {
  const std::string when =
      e.mtime > 0 ? formatLogStamp(Time::fromUnix(e.mtime, 0)) : "time unknown";
  return formatBytes(e.size) + ", " + when;
}

const char* problemWord(EntryState s) {
  switch (s) {
    case EntryState::damaged:
      return "damaged";
    case EntryState::otherKey:
      return "other key";
    default:
      return "unreadable";
  }
}

int listCatalogue(const Account& account, const std::string& under, bool versions) {
  auto entries = readCatalogue([&](const CatalogueOptions& options) {
    return openCatalogue(*account.client, account.master.span(), options);
  });
  if (!entries) {
    printListFailure(entries.error());
    return exitFailed;
  }
  size_t paths = 0;
  for (const PathVersions& pv : versionsByPath(*entries)) {
    if (!pathUnder(pv.path, under)) continue;
    ++paths;
    const size_t n = pv.versions.size();
    printMessage(stdout, pv.path + " — " + versionLine(pv.newest()) + ", " + std::to_string(n) +
                             (n == 1 ? " version" : " versions"));
    if (!versions) continue;
    for (const CatalogueEntry* v : pv.versions) {
      printMessage(stdout, "    " + versionLine(*v) + " (backup " + v->listed.ID + ")");
    }
  }
  size_t unopened = 0;
  for (const CatalogueEntry& e : *entries) {
    if (e.restorable()) continue;
    ++unopened;
    printMessage(stdout,
                 std::string(problemWord(e.state)) + ": backup " + e.listed.ID + ": " + e.problem);
  }
  printMessage(stdout, std::to_string(paths) + " path(s) in " + std::to_string(entries->size()) +
                           " backup(s), " + std::to_string(unopened) + " could not be opened");
  return 0;
}

// The account and key of a run whose key was compared with the account's
// before anything is listed or downloaded; or the exit status when it can't
// run.
std::variant<Account, int> readyAccount(const std::optional<std::string>& keyFile) {
  auto account = loadAccount(keyFile);
  if (!account) {
    printError(account.error());
    return exitFailed;
  }
  if (Error err = checkAccountKey(*account->client, account->master.span())) {
    printError(err);
    return exitCouldNotRun;
  }
  return std::move(*account);
}

}  // namespace

int runHeadlessRestore(const std::vector<std::string>& args) {
  auto wanted = restoreArguments(args);
  if (!wanted) return usage(wanted.error().message().c_str());
  auto account = readyAccount(wanted->keyFile);
  if (const int* status = std::get_if<int>(&account)) return *status;
  auto dest = restoreFolder(wanted->dest);
  if (!dest) {
    printError(dest.error());
    return exitFailed;
  }
  return restoreAll(std::get<Account>(account), **dest, wanted->selection);
}

int runHeadlessVerify(const std::vector<std::string>& args) {
  std::optional<std::string> keyFile;
  for (size_t i = 0; i < args.size(); ++i) {
    auto isKeyFile = keyFileArgument(args, i, keyFile);
    if (!isKeyFile || !*isKeyFile) return usage(verifyUsage);
  }
  auto account = readyAccount(keyFile);
  if (const int* status = std::get_if<int>(&account)) return *status;
  return verifyAll(std::get<Account>(account));
}

int runHeadlessList(const std::vector<std::string>& args) {
  std::string under;
  bool versions = false, pathGiven = false;
  for (const std::string& a : args) {
    if (a == "--versions") {
      versions = true;
    } else if (a.starts_with("--") || pathGiven) {
      return usage(listUsage);
    } else {
      under = a;
      pathGiven = true;
    }
  }
  auto account = loadAccount();
  if (!account) {
    printError(account.error());
    return exitFailed;
  }
  return listCatalogue(*account, under, versions);
}

}  // namespace vq
