// The headless backup pass through the real binary: real folders, a
// recording server on 127.0.0.1, and the configuration file afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "agent_process.h"
#include "config.h"
#include "crypto.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "sync.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vq::Config;
using vq::FileMeta;
using vq::WatchedFolder;
using vqtest::FakeServer;
using vqtest::Reply;

// One upload as the server saw it, already decrypted. batch stays empty when the request carried
// no such part, so a missing id and an empty one look alike here.
struct Received {
  FileMeta meta;
  std::string content;
  std::string batch;
};

// Shared ground for the tests: a temporary home holding the configuration, a temporary data tree,
// a fake server and one fixed key. Tests write files and a configuration, run the agent as a child
// process, then judge it by its output, the recorded requests and the configuration it saved.
class SyncOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed pattern (1, 8, 15, up to 218 for the last of the 32 bytes) gives every run the same
    // key. It must be filled before pingWith, which puts the key's check value into the reply text
    // at once.
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    pingWith(0);
    // With this endpoint answering 404, the containers arrive at the plain upload endpoint, which
    // is where the tests count and open them.
    server.on("POST", "/api/stoweld/direct-upload-token", Reply::json(404, "{}"));
    server.on("POST", "/api/stoweld/upload", Reply::json(201, "{}"));
    server.on("POST", "/api/stoweld/report", Reply::json(200, "{}"));
  }

  // Sets the reply to the account query. A test may call it again after SetUp to put a size limit
  // in force; the limit test relies on the later reply replacing the one set here with 0.
  void pingWith(int64_t maxFileBytes) {
    server.on(
        "GET", "/api/stoweld/ping",
        Reply::json(200, R"({"username":"ann","premium":true,"key_check":")" + vq::keyCheck(key) +
                             R"(","max_file_bytes":)" + std::to_string(maxFileBytes) + "}"));
  }

  std::string configFile() const { return home / ".config/velquin-stoweld/config.json"; }

  // Starts from a fresh Config each time, so stamps and run times from an earlier pass are gone
  // unless the given folders carry them. Tests that need the stamps kept edit savedConfig() and
  // write that back instead.
  void writeConfig(std::vector<WatchedFolder> folders) {
    Config c;
    // The extra slash is deliberate: joined carelessly with "/api/..." it would give "//api/...",
    // which the first test looks for in every request.
    c.ServerURL = server.url() + "/";
    c.DeviceToken = "device-code";
    c.MasterKey = vq::base64Encode(key.span());
    c.KeyConfirmed = true;
    c.Folders = std::move(folders);
    vqtest::writeFile(configFile(), vq::encodeConfig(c));
  }

  // A folder made here has no last run, so it is due at once; the default of two days is the 48
  // hours that the test of the next due time counts with.
  static WatchedFolder watched(const std::string& path, int days = 2) {
    WatchedFolder f;
    f.Path = path;
    f.IntervalDays = days;
    return f;
  }

  // A function that returns a value cannot use the ASSERT macros, so a configuration that fails to
  // decode is reported as a failure and an empty one is returned.
  Config savedConfig() const {
    auto c = vq::decodeConfig(vqtest::readFile(configFile()));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Config{};
  }

  // Runs one complete pass and returns its exit status and both output streams. Tests that need
  // another option or environment variable build the same call by hand.
  vqtest::RunResult syncOnce() {
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = server.url();
    return vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  }

  // Every container the server received, opened with the key, in order of
  // their paths (small files upload several at once, in no fixed order).
  std::vector<Received> received() const {
    std::vector<Received> out;
    for (const auto& req : server.requests("/api/stoweld/upload")) {
      const auto* file = req.part("file");
      EXPECT_NE(file, nullptr);
      // Skips the entry after the failure is noted, since the lines below read through this
      // pointer.
      if (file == nullptr) continue;
      // File name and title are the same for every upload: the real name and path travel only
      // inside the encrypted container, and are read from its metadata below.
      EXPECT_EQ(file->filename, "backup.vqs");
      EXPECT_EQ(req.part("title")->content, "Encrypted file");
      EXPECT_EQ(req.part("encrypted")->content, "1");
      const auto opened = vqtest::openContainer(file->content, key);
      EXPECT_FALSE(opened.err) << opened.err.message();
      const auto* batch = req.part("batch");
      out.push_back({opened.meta, opened.content, batch ? batch->content : ""});
    }
    // The order is by bytes, so capitals come before small letters: "Docs/Z" sorts ahead of
    // "Docs/a". Expected lists in the tests must follow this.
    std::sort(out.begin(), out.end(),
              [](const Received& a, const Received& b) { return a.meta.Path < b.meta.Path; });
    return out;
  }

  // Tests compare this with the whole of standard output, so one extra line printed there by the
  // agent fails them.
  std::string summary(int uploaded, int failed) const {
    return "sync complete — " + std::to_string(uploaded) + " file(s) uploaded, " +
           std::to_string(failed) + " failed\n";
  }

  // Uses lstat, so for a symbolic link it gives the time of the link itself. To check a stamp
  // taken through a link, pass the path of the target.
  static vq::Time modTimeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return vq::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  }

  vqtest::TempDir home, data;
  FakeServer server;
  vq::SecretBytes key{32};
};

TEST_F(SyncOnce, UploadsEveryFileOnceThenNothing) {
  const std::string docs = data / "Docs";
  vqtest::writeFile(docs + "/b", "bee");
  vqtest::writeFile(docs + "/a", "");
  vqtest::writeFile(docs + "/Z", "zed");
  // One byte more than 1 MiB (1024 * 1024 + 1), next to an empty file and two tiny ones, so that
  // very different sizes go through the same pass.
  vqtest::writeFile(docs + "/sub/c", std::string(1048577, 'c'));
  writeConfig({watched(docs)});

  auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(4, 0));

  const auto got = received();
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Docs/Z", "Z"}, {"Docs/a", "a"}, {"Docs/b", "b"}, {"Docs/sub/c", "c"}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].meta.Path, expected[i].first);
    EXPECT_EQ(got[i].meta.Name, expected[i].second);
    const std::string file = data / expected[i].first;
    EXPECT_EQ(got[i].content, vqtest::readFile(file));
    EXPECT_EQ(got[i].meta.Size, static_cast<int64_t>(got[i].content.size()));
    // The container carries whole seconds only, while the stamp in the configuration is checked
    // further down with its nanoseconds.
    EXPECT_EQ(got[i].meta.MTime, modTimeOf(file).unixSeconds());
    EXPECT_EQ(got[i].batch, got[0].batch) << "one batch for the whole pass";
  }
  EXPECT_EQ(got[0].batch.size(), 16u);
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer device-code") << req.path;
    EXPECT_EQ(req.target.find("//"), std::string::npos) << "trailing / of the address dropped";
  }

  Config cfg = savedConfig();
  const WatchedFolder& f = cfg.Folders->at(0);
  ASSERT_EQ(f.FileState.size(), 4u);
  for (const auto& [rel, _] : expected) {
    const std::string path = data / rel;
    ASSERT_TRUE(f.FileState.count(path)) << path;
    EXPECT_EQ(f.FileState.at(path).Size, static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(f.FileState.at(path).ModTime, modTimeOf(path)) << "to the nanosecond";
  }
  EXPECT_FALSE(f.LastSyncAt.isZero());
  EXPECT_TRUE(f.RetryAt.isZero());
  EXPECT_EQ(server.count("/api/stoweld/report"), 0u) << "the headless pass sends no report";

  // Due again only after its interval: force it by clearing the last run.
  cfg.Folders->at(0).LastSyncAt = vq::Time();
  vqtest::writeFile(configFile(), vq::encodeConfig(cfg));
  // Drops the recorded requests, so the counts below belong to the second pass alone. The replies
  // that were set up stay in force.
  server.clear();
  r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0));
  // The folder was due and was walked, but each file still matched the size and time in its stamp,
  // so nothing was sent.
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
}

TEST_F(SyncOnce, ChangedFilesGoAgainAndDeletedFilesKeepTheirStamp) {
  const std::string dir = data / "D";
  for (const char* name : {"same", "touched", "resized", "deleted"}) {
    vqtest::writeFile(dir + "/" + name, "1234");
  }
  writeConfig({watched(dir)});
  ASSERT_EQ(syncOnce().status, 0);

  // Leaves the access time alone and keeps the modification time in the same second, changing only
  // its nanoseconds to 1. The size stays 4 as well, so a comparison by whole seconds would miss
  // this change.
  const timespec later[2] = {{0, UTIME_OMIT}, {modTimeOf(dir + "/touched").unixSeconds(), 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/touched").c_str(), later, 0), 0);
  vqtest::writeFile(dir + "/resized", "123456");
  fs::remove(dir + "/deleted");
  // Edits the configuration the agent saved rather than writing a new one: without the stamps in
  // it, all three remaining files would upload instead of two.
  Config cfg = savedConfig();
  cfg.Folders->at(0).LastSyncAt = vq::Time();
  vqtest::writeFile(configFile(), vq::encodeConfig(cfg));
  server.clear();

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  // Only "touched" and "resized" count. The deleted file is neither an upload nor a failure,
  // because the walk no longer meets it.
  EXPECT_EQ(r.out, summary(2, 0));
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta.Name, "resized");
  EXPECT_EQ(got[1].meta.Name, "touched");

  const auto state = savedConfig().Folders->at(0).FileState;
  EXPECT_EQ(state.size(), 4u) << "the deleted file's stamp stays";
  EXPECT_EQ(state.at(dir + "/resized").Size, 6);
  EXPECT_EQ(state.at(dir + "/touched").ModTime, modTimeOf(dir + "/touched"));
}

TEST_F(SyncOnce, FilesOverTheAccountLimitAreSkippedEveryTime) {
  const std::string dir = data / "Big";
  // Both files are smaller than the limit of 10485760 bytes, by 8760 and 7760 bytes. Only the
  // first may pass, so the agent has to allow for what the container adds; comparing plain sizes
  // would let both through.
  vqtest::writeFile(dir + "/fits", std::string(10477000, 'x'));
  vqtest::writeFile(dir + "/too-big", std::string(10478000, 'y'));
  writeConfig({watched(dir)});
  pingWith(10485760);

  // The first round uploads "fits" and skips "too-big". The second finds "fits" stamped and skips
  // "too-big" again with the same message, since a skipped file leaves no stamp. That makes one
  // upload over both rounds.
  for (int run = 0; run < 2; ++run) {
    const auto r = syncOnce();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary(run == 0 ? 1 : 0, 0));
    EXPECT_NE(r.err.find("stoweld: skipping " + dir +
                         "/too-big — larger than the server's 10 MB "
                         "limit\n"),
              std::string::npos)
        << r.err;
    const auto state = savedConfig().Folders->at(0).FileState;
    EXPECT_EQ(state.count(dir + "/fits"), 1u);
    EXPECT_EQ(state.count(dir + "/too-big"), 0u) << "never recorded";
    EXPECT_TRUE(savedConfig().Folders->at(0).RetryAt.isZero()) << "a skip is not a failure";
    Config cfg = savedConfig();
    cfg.Folders->at(0).LastSyncAt = vq::Time();
    vqtest::writeFile(configFile(), vq::encodeConfig(cfg));
  }
  EXPECT_EQ(server.count("/api/stoweld/upload"), 1u);
}

TEST_F(SyncOnce, RefusedUploadsFailTheFileAndFinalRefusalsStopThePass) {
  // uploaded, failed and requests describe the first folder only; where the second folder runs,
  // its single file adds one to the uploads and one to the requests.
  struct Case {
    int status;
    const char* message;
    int uploaded, failed;
    size_t requests;
    bool secondFolderRuns;
    int exitStatus;
    const char* told;  // the plain sentence on standard error
  };
  // A 500 costs one file: the other two still go, and the exit status is 3. A 507 or 401 would
  // meet every later file too, so the pass ends after one request with status 4, and the files
  // never tried are not counted as failed.
  const Case cases[] = {
      {500, "the server refused a file (error 500)", 2, 1, 3, true, 3,
       ": The server answered with an error (500).\n"},
      {507, "your Velquin storage is full — free some space or get a bigger plan", 0, 1, 1, false,
       4, "the pass could not be carried out: Your Velquin storage is full.\n"},
      {401, "this computer was disconnected — reconnect it with a new device code", 0, 1, 1, false,
       4, "the pass could not be carried out: This computer was disconnected from your account.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Separate folders for each case, so files left by an earlier one cannot change the counts.
    const std::string first = data / ("first" + std::to_string(c.status));
    const std::string second = data / ("second" + std::to_string(c.status));
    // The first file is large: it uploads alone, before the others start.
    vqtest::writeFile(first + "/1", std::string(vq::smallFileBytes + 1, '1'));
    for (const char* name : {"2", "3"}) vqtest::writeFile(first + "/" + name, name);
    vqtest::writeFile(second + "/x", "x");
    writeConfig({watched(first), watched(second)});
    server.clear();
    // The first upload gets the refusal and each later one the 201, as the last reply repeats. In
    // the 500 case that covers four requests: one refused, three accepted. It hits file "1" only
    // because that file uploads alone.
    server.onSequence("POST", "/api/stoweld/upload",
                      {Reply::json(c.status, "{}"), Reply::json(201, "{}")});

    // Taken before the run, so the retry time can't come out under three hours from here; the
    // minute of slack below is for the run itself.
    const vq::Time before = vq::Time::now();
    const auto r = syncOnce();
    ASSERT_EQ(r.status, c.exitStatus) << r.err;
    // For 500 this is 2 + 1 = 3 uploaded and 1 failed; for 507 and 401 it is 0 uploaded and 1
    // failed.
    EXPECT_EQ(r.out, summary(c.uploaded + (c.secondFolderRuns ? 1 : 0), c.failed));
    EXPECT_NE(r.err.find("failed: " + first + "/1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stoweld: upload failed for " + first + "/1: " + c.message),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.count("/api/stoweld/upload"), c.requests + (c.secondFolderRuns ? 1 : 0));

    const Config cfg = savedConfig();
    const WatchedFolder& f = cfg.Folders->at(0);
    const auto retryIn = f.RetryAt.since(before);
    EXPECT_GE(retryIn, std::chrono::hours(3));
    EXPECT_LT(retryIn, std::chrono::hours(3) + std::chrono::minutes(1));
    // Only files the server accepted are stamped, so the retry sends the refused one and any that
    // were never tried.
    EXPECT_EQ(f.FileState.size(), static_cast<size_t>(c.uploaded));
    // When the pass stops early, the second folder keeps its empty last run and so is still due
    // next time.
    EXPECT_EQ(cfg.Folders->at(1).LastSyncAt.isZero(), !c.secondFolderRuns);
  }
}

// A server that takes the whole upload and never answers fails that file
// once the idle limit (shortened here) has passed; the pass goes on.
TEST_F(SyncOnce, AnUploadTheServerNeverAnswersFailsThatFileOnly) {
  const std::string dir = data / "stall";
  // The first file is large: it uploads alone, before the others start.
  vqtest::writeFile(dir + "/1", std::string(vq::smallFileBytes + 1, '1'));
  for (const char* name : {"2", "3"}) vqtest::writeFile(dir + "/" + name, name);
  writeConfig({watched(dir)});
  Reply silent = Reply::json(201, "{}");
  // Far longer than both the idle limit of 1000 ms and the 20 seconds allowed below, so a quick
  // end can only mean that the agent gave up waiting, not that the reply came.
  silent.delay = std::chrono::minutes(5);
  server.onSequence("POST", "/api/stoweld/upload", {silent, Reply::json(201, "{}")});

  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = server.url();
  opts.setEnv["VELQUIN_TEST_TRANSFER_IDLE_MS"] = "1000";
  const auto start = std::chrono::steady_clock::now();
  const auto r = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The server was reached for the other files: some failed, the pass ran.
  ASSERT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, summary(2, 1));
  EXPECT_NE(r.err.find("failed: " + dir + "/1: The connection to the Velquin server timed out.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("stoweld: upload failed for " + dir + "/1: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the server stopped answering"), std::string::npos) << r.err;
  // Files "2" and "3" are stamped; the stalled one is not, although the server had taken all its
  // bytes.
  EXPECT_EQ(savedConfig().Folders->at(0).FileState.size(), 2u);
}

// A missing folder counts as a run that was carried out: the last run is set and no retry is
// planned, so it is next looked at after its normal interval.
TEST_F(SyncOnce, MissingFolderIsOneSkipAndNoFailure) {
  const std::string missing = data / "gone";
  writeConfig({watched(missing)});
  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0));
  EXPECT_NE(r.err.find("stoweld: skipping " + missing + ": lstat " + missing +
                       ": No such file or directory\n"),
            std::string::npos)
      << r.err;
  const WatchedFolder f = savedConfig().Folders->at(0);
  EXPECT_FALSE(f.LastSyncAt.isZero());
  EXPECT_TRUE(f.RetryAt.isZero());
}

TEST_F(SyncOnce, NoDueFolderStillRewritesTheConfiguration) {
  vqtest::writeFile(data / "D/a", "a");
  WatchedFolder f = watched(data / "D");
  // One hour short of the two-day interval, so the folder is not due yet.
  f.LastSyncAt = vq::Time::now().add(-std::chrono::hours(47));
  writeConfig({f});
  // An unknown key disappears only if the file is written again.
  std::string text = vqtest::readFile(configFile());
  // Position 1 is just after the opening brace, which makes this the first key of the object.
  text.insert(1, "\n  \"someday\": 1,");
  vqtest::writeFile(configFile(), text);

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  // When each folder is next due, then the summary.
  const std::string next = vq::formatLogStamp(f.LastSyncAt.add(std::chrono::hours(48)));
  EXPECT_EQ(r.out, data / "D" + " — next backup " + next +
                       "\nnothing is due — --sync-once --force backs up every folder now\n" +
                       summary(0, 0));
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
  EXPECT_EQ(vqtest::readFile(configFile()).find("someday"), std::string::npos);

  // --force backs the folder up now.
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  const auto forced = vqtest::run(vqtest::agentCommand({"--sync-once", "--force"}), opts);
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The folder still isn't due by its interval. The file goes because --force ignores that and no
  // stamp for it exists yet.
  EXPECT_EQ(forced.out, summary(1, 0));
  EXPECT_EQ(server.count("/api/stoweld/upload"), 1u);
}

// A misspelt --force must not pass for an ordinary run: the agent prints only the usage line,
// sends nothing and exits with 2, apart from the 3 and 4 used for passes with failures.
TEST_F(SyncOnce, UnknownOptionIsAUsageError) {
  writeConfig({watched(data / "D")});
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  const auto r = vqtest::run(vqtest::agentCommand({"--sync-once", "--forse"}), opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: velquin-backup --sync-once [--force]\n");
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
}

// A server that cannot be reached at all: every file fails for that, and
// the run reports that it could not be carried out.
TEST_F(SyncOnce, UnreachableServerExitsFour) {
  for (const char* name : {"a", "b"}) vqtest::writeFile(data / "D" + "/" + name, name);
  writeConfig({watched(data / "D")});
  Config c = savedConfig();
  c.ServerURL = "http://127.0.0.1:" + std::to_string(vqtest::freePort());
  vqtest::writeFile(configFile(), vq::encodeConfig(c));
  vqtest::RunOptions opts;
  opts.env = vqtest::agentEnv(home.path());
  opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = c.ServerURL;
  const auto r = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  EXPECT_EQ(r.status, 4) << r.err;
  // Both files count as failed here, unlike after a 507 or 401, where the pass stops at the first
  // one. The exit status is 4 all the same, because no file got through to a server.
  EXPECT_EQ(r.out, summary(0, 2));
  EXPECT_NE(r.err.find("failed: " + data / "D" +
                       "/a: The Velquin server can't be reached. Check "
                       "your internet connection.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the pass could not be carried out: The Velquin server can't be reached."),
            std::string::npos)
      << r.err;
}

TEST_F(SyncOnce, ContainerOpensWithTheStandAloneTool) {
  vqtest::writeFile(data / "Notes/plan.txt", "the plan & more <text>");
  writeConfig({watched(data / "Notes")});
  ASSERT_EQ(syncOnce().status, 0);
  const auto uploads = server.requests("/api/stoweld/upload");
  ASSERT_EQ(uploads.size(), 1u);
  vqtest::writeFile(home / "backup.vqs", uploads[0].part("file")->content);
  // The tool gets only the uploaded container and the recovery key as text, not the agent's
  // configuration. This shows that the two are enough to get a file back, and that the written
  // form of the key reads back to the same key.
  vqtest::writeFile(home / "key.txt", vq::formatRecoveryKey(key.span()) + "\n");

  const auto r = vqtest::run({vqtest::binPath("vqs"), "decrypt", "--key-file", home / "key.txt",
                              home / "backup.vqs", home / "out.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vqtest::readFile(home / "out.txt"), "the plan & more <text>");
  EXPECT_NE(r.out.find("\"path\":\"Notes/plan.txt\""), std::string::npos) << r.out;
}

// Inside a watched tree: a link to a file is that file, a link to a folder is
// not entered, and entries with nothing to read are skipped with one line
// each, so they never put the folder on the retry schedule.
TEST_F(SyncOnce, LinksAndSpecialEntriesInsideTheTree) {
  const std::string dir = data / "Odd";
  const std::string target = data / "elsewhere/target.txt";
  vqtest::writeFile(target, "the target's bytes");
  // Gives the target a known time far from that of the link made below, so the later checks can
  // tell whose time was recorded.
  const timespec old[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  vqtest::writeFile(dir + "/plain", "p");
  vqtest::writeFile(dir + "/name with\nnew line", "n");
  vqtest::writeFile(dir + "/.hidden", "h");
  fs::create_symlink(target, dir + "/link-to-file");
  // Points at the folder that holds it, so a walk that followed folder links would go round in it.
  fs::create_symlink(".", dir + "/loop");
  fs::create_symlink(data / "elsewhere", dir + "/link-to-folder");
  // The link itself exists but its target doesn't, so the error arises when the link is followed;
  // that is why the expected message says "stat", where the missing watched folder gives "lstat".
  fs::create_symlink("nowhere", dir + "/dangling");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir + "/socket";
  // Strictly less, because the path needs a closing zero byte; the zeroed address supplies it
  // after the copy.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> skipped = {"dangling", "fifo", "socket"};
  // A device node needs the right to make one; show it where that is given.
  if (::mknod((dir + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    skipped.push_back("device");
  }
  std::string deep = dir + "/deep";
  // Three hundred nested folders, with one file at the bottom that must still be found.
  for (int i = 0; i < 300; ++i) deep += "/d";
  vqtest::writeFile(deep + "/bottom", "bottom");
  writeConfig({watched(dir)});

  const auto r = syncOnce();
  ::close(sock);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(5, 0));
  std::map<std::string, Received> byName;
  // Keyed by name, so a file sent twice would collapse into one entry; the summary of exactly five
  // uploads above rules that out.
  for (const auto& g : received()) byName[g.meta.Name] = g;
  EXPECT_EQ(byName.size(), 5u);
  for (const char* name : {"plain", "name with\nnew line", ".hidden", "bottom", "link-to-file"}) {
    EXPECT_EQ(byName.count(name), 1u) << name;
  }
  const Received& linked = byName["link-to-file"];
  EXPECT_EQ(linked.content, "the target's bytes");
  EXPECT_EQ(linked.meta.Path, "Odd/link-to-file");
  // The length of "the target's bytes". The link's own size would be the length of the path it
  // holds.
  EXPECT_EQ(linked.meta.Size, 18);
  EXPECT_EQ(linked.meta.MTime, 1600000000);
  for (const std::string& name : skipped) {
    const std::string line = "stoweld: skipping " + dir + "/" + name + ": ";
    EXPECT_NE(r.err.find(line), std::string::npos) << name << "\n" << r.err;
    // The first and last places where the line starts are the same, so it appears exactly once.
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "one line for " << name;
  }
  EXPECT_NE(r.err.find("stoweld: skipping " + dir + "/dangling: stat " + dir +
                       "/dangling: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("stoweld: skipping " + dir + "/fifo: not a regular file\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("link-to-folder"), std::string::npos) << "passed over in silence";
  EXPECT_EQ(r.err.find("upload failed"), std::string::npos) << r.err;

  const WatchedFolder f = savedConfig().Folders->at(0);
  EXPECT_TRUE(f.RetryAt.isZero()) << "no failure, no retry";
  ASSERT_EQ(f.FileState.count(dir + "/link-to-file"), 1u);
  // The stamp is filed under the link's path but holds the target's time, so an edit to the target
  // shows up as a change on the next pass.
  EXPECT_EQ(f.FileState.at(dir + "/link-to-file").ModTime, modTimeOf(target));
  EXPECT_EQ(f.FileState.count(dir + "/link-to-folder/target.txt"), 0u);
}

// A watched folder that is itself a link to a folder is walked like the
// folder, under the path the user chose.
TEST_F(SyncOnce, WatchedFolderThatIsALink) {
  vqtest::writeFile(data / "real/a", "a");
  vqtest::writeFile(data / "real/sub/b", "bb");
  const std::string linked = data / "Linked";
  // Unlike a folder link met inside a tree, this one is followed, because it is the watched folder
  // itself. Paths and stamps use "Linked" and never "real".
  fs::create_symlink(data / "real", linked);
  writeConfig({watched(linked)});

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(2, 0));
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].meta.Path, "Linked/a");
  EXPECT_EQ(got[1].meta.Path, "Linked/sub/b");
  EXPECT_EQ(got[1].content, "bb");
  const WatchedFolder f = savedConfig().Folders->at(0);
  EXPECT_EQ(f.FileState.count(linked + "/sub/b"), 1u);
  EXPECT_TRUE(f.RetryAt.isZero());
}

// File names are bytes: names that are not UTF-8 keep them in the stamps
// (so the next pass finds them unchanged) and in the containers.
TEST_F(SyncOnce, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string dir = data / "Bytes";
  // Two bytes that can't occur in UTF-8, a lead byte with nothing after it, and a valid two-byte
  // letter that must come through as it is. Each file holds its own name, so content and name can
  // be checked against each other.
  const std::vector<std::string> names = {"\xff\xfe", "lone-\xc3", "caf\xc3\xa9"};
  for (const auto& name : names) vqtest::writeFile(dir + "/" + name, name);
  writeConfig({watched(dir)});

  auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(3, 0));
  std::set<std::string> stored;
  for (const auto& g : received()) {
    stored.insert(g.meta.Name);
    EXPECT_EQ(g.meta.Path, "Bytes/" + g.meta.Name);
    EXPECT_EQ(g.content, g.meta.Name);
  }
  EXPECT_EQ(stored, std::set<std::string>(names.begin(), names.end()));
  std::string text = vqtest::readFile(configFile());
  EXPECT_NE(text.find(R"(/Bytes/\udcff\udcfe": {)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(/Bytes/lone-\udcc3": {)"), std::string::npos) << text;
  EXPECT_EQ(savedConfig().Folders->at(0).FileState.count(dir + "/\xff\xfe"), 1u);

  // Due again at once: the agent's own file, with only the last run cleared.
  const std::string field = "\"last_sync_at\": \"";
  // Start of the value, just past its opening quote; the replacement then runs up to the closing
  // quote. Editing the text leaves the escaped names exactly as the agent wrote them.
  const size_t at = text.find(field) + field.size();
  text.replace(at, text.find('"', at) - at, "0001-01-01T00:00:00Z");
  vqtest::writeFile(configFile(), text);
  server.clear();
  r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0));
  // No upload means that the escaped names were read back to the same bytes and matched the files
  // on disk.
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
}

// A server address without a scheme is https: a plain listener on that
// port sees a TLS handshake and never the device token.
TEST_F(SyncOnce, ServerAddressWithoutSchemeIsNeverPlainText) {
  // Closed on exec, so the agent started below does not inherit the listening socket. The port is
  // left at zero for the system to choose and is read back after listen.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  std::atomic<bool> stop{false};
  // Only the accepting thread touches this until it is joined, so it needs no lock.
  std::vector<std::string> seen;
  std::thread accepter([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // Wakes at least every 100 ms to look at the stop flag, so the join below can't hang when no
      // client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      // Whatever the client says first, then the connection ends.
      std::string got;
      pollfd cp{c, POLLIN, 0};
      char buf[4096];
      while (::poll(&cp, 1, 500) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // The first bytes are enough to tell a handshake from a plain request, so reading ends
        // soon after 64.
        if (got.size() > 64) break;
      }
      ::close(c);
      seen.push_back(got);
    }
  });
  vqtest::writeFile(data / "D/a", "a");
  writeConfig({watched(data / "D")});
  std::string text = vqtest::readFile(configFile());
  const std::string url = server.url() + "/";
  // Swaps the whole address, with its scheme and closing slash, for the bare host and port.
  text.replace(text.find(url), url.size(), hostPort);
  vqtest::writeFile(configFile(), text);

  const auto r = syncOnce();
  stop = true;
  // Must come before the checks: it makes the collected bytes safe to read here, and a failed
  // ASSERT that returned with the thread still joinable would end the whole test program.
  accepter.join();
  ::close(listener);
  ASSERT_FALSE(seen.empty()) << r.err;
  for (const std::string& got : seen) {
    ASSERT_FALSE(got.empty());
    // 0x16 is the record type that opens a TLS handshake; a plain request would start with the
    // letters of its method.
    EXPECT_EQ(got[0], '\x16') << "a TLS handshake";
    EXPECT_EQ(got.find("device-code"), std::string::npos);
    EXPECT_EQ(got.find("HTTP/"), std::string::npos);
  }
}

TEST_F(SyncOnce, FilesThatVanishOrChangeDuringThePass) {
  const std::string dir = data / "Live";
  // The first file is large: it uploads alone, before the others start.
  vqtest::writeFile(dir + "/1-first", std::string(vq::smallFileBytes + 1, 'f'));
  vqtest::writeFile(dir + "/2-vanishes", "soon gone");
  vqtest::writeFile(dir + "/3-grows", "small");
  writeConfig({watched(dir)});
  // Uploads can arrive several at once, so the flag is swapped atomically: exchange returns the
  // old value, and only the first request sees false and changes the files.
  std::atomic<bool> once = false;
  // The changes are made before the first upload is answered, while the agent is still busy with
  // the large file and has not started on the other two.
  server.on("POST", "/api/stoweld/upload", [&](const vqtest::RecordedRequest&) {
    if (!once.exchange(true)) {
      fs::remove(dir + "/2-vanishes");
      vqtest::writeFile(dir + "/3-grows", "much bigger now");
    }
    return Reply::json(201, "{}");
  });

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 3) << r.err;
  // The first file and the grown one are uploaded. The vanished one counts as failed rather than
  // being passed over, since the pass had already listed it.
  EXPECT_EQ(r.out, summary(2, 1));
  EXPECT_NE(r.err.find("stoweld: upload failed for " + dir + "/2-vanishes: "), std::string::npos)
      << r.err;
}

}  // namespace
