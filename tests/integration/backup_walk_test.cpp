// What a backup pass of the real agent, paired with the reference server,
// notices and leaves alone: files rewritten with their size and time kept,
// files being appended to while they are read, links, bind mounts and
// placeholders of files kept online, what the user's rules leave out; and,
// with many uploads in flight over a slow link, a final refusal, a
// completion report that fails and a server that is busy for a while.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "history.h"
#include "json.h"
#include "memory_streams.h"
#include "platform/files.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vq::Json;
using vqtest::DevServer;
using vqtest::TempDir;
using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class BackupWalk : public ::testing::Test {
 protected:
  BackupWalk() = default;
  // The reference server started with `serveArgs` (faults asked of it).
  explicit BackupWalk(std::vector<std::string> serveArgs) : server(std::move(serveArgs)) {}

  void SetUp() override {
    ASSERT_EQ(server.command("account", {"--direct-upload", "yes"}).status, 0);
    code = server.addDevice("laptop");
    for (size_t i = 0; i < master.size(); ++i) master.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(master)}).status, 0);
    vqtest::pairComputer(home.path(), server.base(), code, master, vqtest::agentPath(folder()));
  }

  std::string folder() const { return work / "Documents"; }

  // A pass over the folder, due at once whatever its schedule says.
  vqtest::RunResult pass(const std::map<std::string, std::string>& extraEnv = {}) {
    makeDue();
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home.path());
    if (!url.empty()) {
      (*opts.env)["VELQUIN_BACKUP_SERVER"] = url;
      (*opts.env)["VELQUIN_PIXELDRAIN_URL"] = url;
    }
    for (const auto& [k, v] : extraEnv) (*opts.env)[k] = v;
    return vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  }

  void makeDue() const {
    const std::string file = home / ".config/velquin-stoweld/config.json";
    auto cfg = vq::parseJSON(vqtest::readFile(file));
    ASSERT_TRUE(cfg);
    for (auto& f : (*cfg)["folders"]) {
      f["last_sync_at"] = "0001-01-01T00:00:00Z";
      f["retry_at"] = "0001-01-01T00:00:00Z";
    }
    vqtest::writeFile(file, vq::writeJSONIndented(*cfg));
  }

  std::string retryAt() const {
    auto cfg = vq::parseJSON(vqtest::readFile(home / ".config/velquin-stoweld/config.json"));
    return cfg ? (*cfg)["folders"][0]["retry_at"].get<std::string>() : "";
  }

  static std::string summary(int uploaded, int failed) {
    return "sync complete — " + std::to_string(uploaded) + " file(s) uploaded, " +
           std::to_string(failed) + " failed\n";
  }

  // The stored containers' contents by stored path, newest last.
  std::multimap<std::string, std::string> stored() {
    httplib::Client c(server.base());
    auto list = c.Get("/api/stoweld/files", {{"Authorization", "Bearer " + code}});
    std::multimap<std::string, std::string> out;
    if (!list || list->status != 200) return out;
    auto j = vq::parseJSON(list->body);
    if (!j) return out;
    for (const auto& f : *j) {
      const std::string id = f["id"];
      auto r = c.Get(("/api/stoweld/files/" + id + "/download").c_str(),
                     {{"Authorization", "Bearer " + code}});
      if (!r || r->status != 200) continue;
      const auto opened = vqtest::openContainer(r->body, master);
      out.emplace(opened.meta.Path, opened.content);
    }
    return out;
  }

  // Pairs the computer again through a proxy that holds each byte `ms`
  // milliseconds each way.
  void throughDelay(int ms) {
    const std::string port = server.base().substr(server.base().rfind(':') + 1);
    proxy = std::make_unique<vqtest::BackgroundProcess>(std::vector<std::string>{
        std::string(VQ_TEST_TOOLS_DIR) + "/delay-proxy", port, std::to_string(ms)});
    url = proxy->firstLine();
    ASSERT_FALSE(url.empty());
    vqtest::pairComputer(home.path(), url, code, master, vqtest::agentPath(folder()));
  }

  // The stamped files' paths as the containers record them.
  std::set<std::string> stampedPaths() const {
    auto cfg = vq::parseJSON(vqtest::readFile(home / ".config/velquin-stoweld/config.json"));
    std::set<std::string> out;
    if (!cfg || !(*cfg)["folders"][0].contains("file_state")) return out;
    for (const auto& [path, stamp] : (*cfg)["folders"][0]["file_state"].items()) {
      std::string below = path.substr(vqtest::agentPath(folder()).size() + 1);
      // The Windows agent's keys have its own separator.
      if (vqtest::agentUnderWine()) std::replace(below.begin(), below.end(), '\\', '/');
      out.insert("Documents/" + below);
    }
    return out;
  }

  // Gives the first folder these leave-out choices and adds `other`, a
  // folder without any.
  void leaveOut(const Json& rules, bool caches, int largerThanMB, const std::string& other) const {
    const std::string file = home / ".config/velquin-stoweld/config.json";
    auto cfg = vq::parseJSON(vqtest::readFile(file));
    ASSERT_TRUE(cfg);
    Json& f = (*cfg)["folders"][0];
    f["leave_out"] = rules;
    f["leave_out_caches"] = caches;
    f["leave_out_larger_than_mb"] = largerThanMB;
    if ((*cfg)["folders"].size() == 1) {
      (*cfg)["folders"].push_back(vqtest::neverSyncedFolder(vqtest::agentPath(other)));
    }
    vqtest::writeFile(file, vq::writeJSONIndented(*cfg));
  }

  std::string identityFile() const {
    return vqtest::agentStateDir(home.path()) + "/velquin-stoweld/stamp-identities";
  }

  DevServer server;
  std::unique_ptr<vqtest::BackgroundProcess> proxy;
  std::string url;
  TempDir home, work;
  std::string code;
  vq::SecretBytes master{32};
};

// `cp -p` over a file of the same size, or an archive unpacked over it:
// size and modification time stay, the inode change time does not.
TEST_F(BackupWalk, RewriteKeepingSizeAndTimeIsBackedUpAgain) {
  vqtest::writeFile(folder() + "/a.txt", "first");
  vqtest::writeFile(folder() + "/b.txt", "other");
  auto r = pass();
  ASSERT_EQ(r.out, summary(2, 0)) << r.err;

  const auto kept = fs::last_write_time(folder() + "/a.txt");
  vqtest::writeFile(folder() + "/a.txt", "FIRST");
  fs::last_write_time(folder() + "/a.txt", kept);
  r = pass();
  EXPECT_EQ(r.out, summary(1, 0)) << r.err;
  const auto copies = stored();
  EXPECT_EQ(copies.count("Documents/a.txt"), 2u);
  EXPECT_EQ(copies.count("Documents/b.txt"), 1u);
  bool newest = false;
  for (auto [it, end] = copies.equal_range("Documents/a.txt"); it != end; ++it) {
    newest = newest || it->second == "FIRST";
  }
  EXPECT_TRUE(newest);
  // Nothing changed since: nothing goes.
  EXPECT_EQ(pass().out, summary(0, 0));

  if (!vqtest::agentUnderWine()) {
    struct stat st {};
    ASSERT_EQ(::stat(identityFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(identityFile()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_NE(vqtest::readFile(identityFile()).find("a.txt"), std::string::npos);
}

// Stamps recorded before identities were kept (no identity file) compare by
// size and time alone: the upgrade uploads nothing again, and each stamp
// gains its identity at its next upload.
TEST_F(BackupWalk, StampsWithoutIdentityCompareAsBeforeUntilTheirNextUpload) {
  vqtest::writeFile(folder() + "/a.txt", "first");
  vqtest::writeFile(folder() + "/b.txt", "other");
  ASSERT_EQ(pass().out, summary(2, 0));
  fs::remove(identityFile());

  EXPECT_EQ(pass().out, summary(0, 0)) << "the upgrade sends nothing again";
  // b is sent once more for a new time; a keeps its old stamp.
  fs::last_write_time(folder() + "/b.txt", fs::last_write_time(folder() + "/b.txt") + 5s);
  EXPECT_EQ(pass().out, summary(1, 0));
  const std::string ids = vqtest::readFile(identityFile());
  EXPECT_NE(ids.find("b.txt"), std::string::npos) << ids;
  EXPECT_EQ(ids.find("a.txt"), std::string::npos) << ids;

  // Now b's same-size rewrite is seen; a's, without an identity, is not yet.
  for (const char* name : {"/a.txt", "/b.txt"}) {
    const auto kept = fs::last_write_time(folder() + name);
    vqtest::writeFile(folder() + name, "XXXXX");
    fs::last_write_time(folder() + name, kept);
  }
  EXPECT_EQ(pass().out, summary(1, 0));
}

// A log being written while the pass reads it: its bytes up to the size the
// walk saw are stored, the growth is logged, and the next pass sends it
// again as it is by then. A file that shrinks fails as before.
TEST_F(BackupWalk, GrowingFileIsStoredUpToItsSizeAtTheWalk) {
  const std::string log = folder() + "/app.log";
  std::string start;
  for (int i = 0; start.size() < 3 * 1048576; ++i) start += "line " + std::to_string(i) + "\n";
  vqtest::writeFile(log, start);
  std::atomic<bool> stop = false;
  std::thread appender([&] {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (int i = 0; !stop && i < 200000; ++i) {
      out << "more " << i << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto r = pass();
  stop = true;
  appender.join();
  EXPECT_EQ(r.out, summary(1, 0)) << r.err;
  EXPECT_EQ(occurrences(r.err, vqtest::agentPath(log) + " grew while it was read; its first "), 1u)
      << r.err;
  const auto first = stored();
  ASSERT_EQ(first.size(), 1u);
  const std::string& body = first.begin()->second;
  const std::string now = vqtest::readFile(log);
  EXPECT_GE(body.size(), start.size());
  EXPECT_LT(body.size(), now.size());
  EXPECT_TRUE(now.compare(0, body.size(), body) == 0) << "a prefix of the file";
  EXPECT_NE(retryAt(), "0001-01-01T00:00:00Z") << "due again soon, as after a failure";

  // At rest now: the next pass sends the whole file.
  EXPECT_EQ(pass().out, summary(1, 0));
  bool whole = false;
  for (const auto& [path, content] : stored()) whole = whole || content == now;
  EXPECT_TRUE(whole);
}

// Unmounts a bind mount when it goes, before the folders it loops through.
struct BindMount {
  std::string at;
  bool mounted = false;
  BindMount(const std::string& from, const std::string& to) : at(to) {
    mounted = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// A link back up the tree (which Wine reports as a reparse point without a
// tag) and a bind mount of the folder inside itself are entered never and
// once; a placeholder of a file kept online is left out, not read.
TEST_F(BackupWalk, LinksBindMountsAndOnlineOnlyFiles) {
  vqtest::writeFile(folder() + "/a.txt", "a");
  vqtest::writeFile(folder() + "/sub/b.txt", "b");
  vqtest::writeFile(folder() + "/sub/cloud.txt", "kept online");
  fs::create_directory_symlink("..", folder() + "/sub/loop");
  fs::create_directory(folder() + "/sub/mnt");
  BindMount bind(folder(), folder() + "/sub/mnt");
  if (!bind.mounted) std::cerr << "bind mounts not permitted here: that part is not shown\n";

  const bool online = vqtest::agentUnderWine();
  // The system cannot make the attribute under Wine: the seam's test hook
  // adds it (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) as a listing would.
  const auto r = pass({{vq::platform::testEntryAttributesVariable, "400000:cloud.txt"}});
  EXPECT_EQ(r.out, summary(online ? 2 : 3, 0)) << r.err;
  std::set<std::string> paths;
  for (const auto& [path, content] : stored()) paths.insert(path);
  std::set<std::string> want = {"Documents/a.txt", "Documents/sub/b.txt"};
  if (!online) want.insert("Documents/sub/cloud.txt");
  EXPECT_EQ(paths, want);
  if (bind.mounted) {
    EXPECT_EQ(occurrences(r.err, "stoweld: skipping " + vqtest::agentPath(folder() + "/sub/mnt") +
                                     ": a folder already visited in this walk\n"),
              1u)
        << r.err;
  }
  if (online) {
    EXPECT_EQ(
        occurrences(r.err, "stoweld: leaving out " +
                               vqtest::agentPath(folder() + "/sub/cloud.txt") + ": online only\n"),
        1u)
        << r.err;
  }
}

// Storage fills up while many uploads are in flight over a 5 ms link: the
// pass ends with the refusal, and every file stamped is one the account
// holds, the stamps as many as the summary's uploads.
TEST_F(BackupWalk, StorageFullAmidManyUploadsInFlightStampsOnlyWhatIsStored) {
  for (int i = 0; i < 300; ++i) {
    vqtest::writeFile(folder() + "/f" + std::to_string(1000 + i), std::string(2000 + i, 'x'));
  }
  ASSERT_EQ(server.command("account", {"--quota", "300000"}).status, 0);
  throughDelay(5);
  const auto r = pass();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(\\d+) file\\(s\\) uploaded, (\\d+) failed")))
      << r.out << r.err;
  const int uploaded = std::stoi(m[1]), failed = std::stoi(m[2]);
  EXPECT_GT(uploaded, 0);
  EXPECT_GE(failed, 1);
  EXPECT_LT(uploaded + failed, 300) << "the pass ended at the refusal";
  EXPECT_NE(r.err.find("your Velquin storage is full"), std::string::npos) << r.err;
  const auto stamps = stampedPaths();
  EXPECT_EQ(stamps.size(), static_cast<size_t>(uploaded));
  std::set<std::string> held;
  for (const auto& [path, content] : stored()) held.insert(path);
  for (const auto& path : stamps) EXPECT_TRUE(held.count(path)) << path << " stamped, not stored";
}

// Forty small files, as many as go at once over a 5 ms link.
void writeSmallFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    vqtest::writeFile(dir + "/f" + std::to_string(1000 + i), std::string(2000 + i, 'x'));
  }
}
constexpr int smallFiles = 40;

// The completion reports of the seventh upload fail however often they are
// repeated, and so does the upload through the server that follows them.
class OneCompletionFails : public BackupWalk {
 protected:
  OneCompletionFails() : BackupWalk({"--fail-complete", "7"}) {}
};

// Among many uploads in flight, the one whose completion report fails is
// the one file left unstamped; the pass goes on with the others, and the
// next pass uploads that file alone.
TEST_F(OneCompletionFails, LeavesThatFileUnstampedAndThePassGoesOn) {
  writeSmallFiles(folder(), smallFiles);
  throughDelay(5);
  const auto r = pass();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, summary(smallFiles - 1, 1)) << r.err;
  EXPECT_EQ(occurrences(r.err, "upload failed for "), 1u) << r.err;
  std::smatch failed;
  ASSERT_TRUE(std::regex_search(
      r.err, failed,
      std::regex(
          "upload failed for .*/Documents/(f\\d+): the server refused a file \\(error 500\\)\n")))
      << r.err;
  EXPECT_EQ(occurrences(r.err, "direct upload of " + folder() + "/" + failed[1].str() + " failed"),
            1u)
      << r.err;
  std::set<std::string> held;
  for (const auto& [path, content] : stored()) held.insert(path);
  EXPECT_EQ(held.size(), static_cast<size_t>(smallFiles - 1));
  EXPECT_EQ(held.count("Documents/" + failed[1].str()), 0u);
  EXPECT_EQ(stampedPaths(), held);

  const auto again = pass();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, summary(1, 0)) << again.err;
  EXPECT_EQ(stampedPaths().size(), static_cast<size_t>(smallFiles));
  EXPECT_EQ(stored().size(), static_cast<size_t>(smallFiles));
}

// Requests 5 to 64 that begin an upload (tokens, uploads through the
// server) are answered 429 with "Retry-After: 1": more than the first
// round of files in flight asks, direct and through the server.
class BusyForAWhile : public BackupWalk {
 protected:
  BusyForAWhile() : BackupWalk({"--busy", "5:60"}) {}
};

// A server busy for a while: the pass waits as it asks and every file is
// uploaded and stamped once, none failed.
TEST_F(BusyForAWhile, EveryFileGoesNoneFails) {
  writeSmallFiles(folder(), smallFiles);
  throughDelay(5);
  const auto started = std::chrono::steady_clock::now();
  const auto r = pass();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(smallFiles, 0)) << r.err;
  EXPECT_NE(r.err.find("the server is busy (429)"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "upload failed"), 0u) << r.err;
  const auto held = stored();
  EXPECT_EQ(held.size(), static_cast<size_t>(smallFiles));
  std::set<std::string> paths;
  for (const auto& [path, content] : held) paths.insert(path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(smallFiles)) << "a file stored twice";
  EXPECT_EQ(stampedPaths(), paths);
}

// The user's rules, a cache folder and a size limit: exactly the other
// files are stored, the left-out ones are counted and never stamped, and
// once the choices are gone the next pass sends them, keeping what was
// stored. A folder without rules beside it sends everything.
TEST_F(BackupWalk, RulesCachesAndSizeLimitLeaveOutExactlyWhatTheySay) {
  const std::string sig = "Signature: 8a477f597d28d172789f06886806bc55";
  const std::string other = work / "Other";
  for (const std::string& root : {folder(), other}) {
    vqtest::writeFile(root + "/a.txt", "a");
    vqtest::writeFile(root + "/notes.tmp", "scratch");
    vqtest::writeFile(root + "/keep.tmp", "kept");
    vqtest::writeFile(root + "/web/app.js", "app");
    vqtest::writeFile(root + "/web/node_modules/lib/x.js", "x");
    vqtest::writeFile(root + "/.cache/CACHEDIR.TAG", sig + "\n# a cache\n");
    vqtest::writeFile(root + "/.cache/blob", "blob");
    vqtest::writeFile(root + "/fake/CACHEDIR.TAG", "Signature: not the one\n");
    vqtest::writeFile(root + "/fake/data", "data");
    vqtest::writeFile(root + "/build/out.o", "o");
    vqtest::writeFile(root + "/src/build/keep.c", "c");
    vqtest::writeFile(root + "/big.bin", std::string(2 * 1048576 + 1, 'b'));
  }
  leaveOut({"*.tmp", "!keep.tmp", "node_modules/", "/build/"}, true, 2, other);

  auto r = pass();
  EXPECT_EQ(r.out, "2 file(s) and 3 folder(s) left out by your rules\n" + summary(6 + 12, 0))
      << r.err;
  std::set<std::string> docs, others;
  for (const auto& [path, content] : stored()) {
    (path.starts_with("Documents/") ? docs : others).insert(path);
  }
  const std::set<std::string> kept = {"Documents/a.txt",      "Documents/keep.tmp",
                                      "Documents/web/app.js", "Documents/fake/CACHEDIR.TAG",
                                      "Documents/fake/data",  "Documents/src/build/keep.c"};
  EXPECT_EQ(docs, kept);
  EXPECT_EQ(others.size(), 12u) << "a folder without rules sends everything";
  EXPECT_EQ(stampedPaths(), kept) << "what is left out is never stamped";
  if (!vqtest::agentUnderWine()) {  // there the history is in the prefix's profile
    const auto runs = vq::loadHistory(home / ".local/state/velquin-stoweld/history.json");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.back().leftOut, 2) << "the run's record counts what the rules left out";
  }
  for (const char* path : {"/notes.tmp", "/big.bin"}) {
    EXPECT_EQ(occurrences(r.err, "stoweld: leaving out " + vqtest::agentPath(folder() + path) +
                                     ": left out by your rules\n"),
              1u)
        << path << r.err;
  }
  for (const char* path : {"/web/node_modules", "/.cache", "/build"}) {
    EXPECT_EQ(
        occurrences(r.err, "stoweld: leaving out the folder " + vqtest::agentPath(folder() + path) +
                               ": left out by your rules\n"),
        1u)
        << path << r.err;
  }

  // Unchanged choices: nothing new goes, the same is left out again.
  r = pass();
  EXPECT_EQ(r.out, "2 file(s) and 3 folder(s) left out by your rules\n" + summary(0, 0)) << r.err;

  // Only the negation gone: keep.tmp is left out from now on, but what was
  // stored stays in the account.
  leaveOut({"*.tmp", "node_modules/", "/build/"}, true, 2, other);
  r = pass();
  EXPECT_EQ(r.out, "3 file(s) and 3 folder(s) left out by your rules\n" + summary(0, 0)) << r.err;
  EXPECT_EQ(stored().count("Documents/keep.tmp"), 1u);

  // No choices left: the rest goes, and nothing is left out.
  leaveOut(Json::array(), false, 0, other);
  r = pass();
  EXPECT_EQ(r.out, summary(6, 0)) << r.err;
  docs.clear();
  for (const auto& [path, content] : stored()) {
    if (path.starts_with("Documents/")) docs.insert(path);
  }
  EXPECT_EQ(docs.size(), 12u);
  EXPECT_EQ(stampedPaths().size(), 12u);
}

}  // namespace
