// The headless backup pass through the real binary: real folders, a
// recording server on 127.0.0.1, and the configuration file afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "config.h"
#include "crypto.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vq::Config;
using vq::FileMeta;
using vq::WatchedFolder;
using vqtest::FakeServer;
using vqtest::Reply;

struct Received {
  FileMeta meta;
  std::string content;
  std::string batch;
};

class SyncOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    pingWith(0);
    server.on("POST", "/api/stoweld/direct-upload-token", Reply::json(404, "{}"));
    server.on("POST", "/api/stoweld/upload", Reply::json(201, "{}"));
    server.on("POST", "/api/stoweld/report", Reply::json(200, "{}"));
  }

  void pingWith(int64_t maxFileBytes) {
    server.on(
        "GET", "/api/stoweld/ping",
        Reply::json(200, R"({"username":"ann","premium":true,"key_check":")" + vq::keyCheck(key) +
                             R"(","max_file_bytes":)" + std::to_string(maxFileBytes) + "}"));
  }

  std::string configFile() const { return home / ".config/velquin-stoweld/config.json"; }

  void writeConfig(std::vector<WatchedFolder> folders) {
    Config c;
    c.ServerURL = server.url() + "/";
    c.DeviceToken = "device-code";
    c.MasterKey = vq::base64Encode(key.span());
    c.KeyConfirmed = true;
    c.Folders = std::move(folders);
    vqtest::writeFile(configFile(), vq::encodeConfig(c));
  }

  static WatchedFolder watched(const std::string& path, int days = 2) {
    WatchedFolder f;
    f.Path = path;
    f.IntervalDays = days;
    return f;
  }

  Config savedConfig() const {
    auto c = vq::decodeConfig(vqtest::readFile(configFile()));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Config{};
  }

  vqtest::RunResult syncOnce() {
    vqtest::RunOptions opts;
    opts.env = vqtest::agentEnv(home.path());
    opts.setEnv["VELQUIN_PIXELDRAIN_URL"] = server.url();
    return vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"}, opts);
  }

  // Every container the server received, opened with the key.
  std::vector<Received> received() const {
    std::vector<Received> out;
    for (const auto& req : server.requests("/api/stoweld/upload")) {
      const auto* file = req.part("file");
      EXPECT_NE(file, nullptr);
      if (file == nullptr) continue;
      EXPECT_EQ(file->filename, "backup.vqs");
      EXPECT_EQ(req.part("title")->content, "Encrypted file");
      EXPECT_EQ(req.part("encrypted")->content, "1");
      vqtest::MemoryReader src(file->content);
      vqtest::StringWriter sink;
      auto r = vq::decryptStream(src, key, [&](const FileMeta&) -> vq::Result<vq::Writer*> {
        return static_cast<vq::Writer*>(&sink);
      });
      EXPECT_FALSE(r.err) << r.err.message();
      const auto* batch = req.part("batch");
      out.push_back({r.meta, sink.data, batch ? batch->content : ""});
    }
    return out;
  }

  std::string summary(int uploaded, int failed) const {
    return "sync complete — " + std::to_string(uploaded) + " file(s) uploaded, " +
           std::to_string(failed) + " failed\n";
  }

  static vq::Time modTimeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return vq::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  }

  vqtest::TempDir home, data;
  FakeServer server;
  vq::SecretBytes key{32};
};

TEST_F(SyncOnce, UploadsEveryFileInNameOrderOnceThenNothing) {
  const std::string docs = data / "Docs";
  vqtest::writeFile(docs + "/b", "bee");
  vqtest::writeFile(docs + "/a", "");
  vqtest::writeFile(docs + "/Z", "zed");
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
  server.clear();
  r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0));
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
}

TEST_F(SyncOnce, ChangedFilesGoAgainAndDeletedFilesKeepTheirStamp) {
  const std::string dir = data / "D";
  for (const char* name : {"same", "touched", "resized", "deleted"}) {
    vqtest::writeFile(dir + "/" + name, "1234");
  }
  writeConfig({watched(dir)});
  ASSERT_EQ(syncOnce().status, 0);

  const timespec later[2] = {{0, UTIME_OMIT}, {modTimeOf(dir + "/touched").unixSeconds(), 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/touched").c_str(), later, 0), 0);
  vqtest::writeFile(dir + "/resized", "123456");
  fs::remove(dir + "/deleted");
  Config cfg = savedConfig();
  cfg.Folders->at(0).LastSyncAt = vq::Time();
  vqtest::writeFile(configFile(), vq::encodeConfig(cfg));
  server.clear();

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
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
  vqtest::writeFile(dir + "/fits", std::string(10477000, 'x'));
  vqtest::writeFile(dir + "/too-big", std::string(10478000, 'y'));
  writeConfig({watched(dir)});
  pingWith(10485760);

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
  struct Case {
    int status;
    const char* message;
    int uploaded, failed;
    size_t requests;
    bool secondFolderRuns;
  };
  const Case cases[] = {
      {500, "the server refused a file (error 500)", 2, 1, 3, true},
      {507, "your Velquin storage is full — free some space or get a bigger plan", 0, 1, 1, false},
      {401, "this computer was disconnected — reconnect it with a new device code", 0, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string first = data / ("first" + std::to_string(c.status));
    const std::string second = data / ("second" + std::to_string(c.status));
    for (const char* name : {"1", "2", "3"}) vqtest::writeFile(first + "/" + name, name);
    vqtest::writeFile(second + "/x", "x");
    writeConfig({watched(first), watched(second)});
    server.clear();
    server.onSequence("POST", "/api/stoweld/upload",
                      {Reply::json(c.status, "{}"), Reply::json(201, "{}")});

    const vq::Time before = vq::Time::now();
    const auto r = syncOnce();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, summary(c.uploaded + (c.secondFolderRuns ? 1 : 0), c.failed));
    EXPECT_NE(r.err.find("stoweld: upload failed for " + first + "/1: " + c.message),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.count("/api/stoweld/upload"), c.requests + (c.secondFolderRuns ? 1 : 0));

    const Config cfg = savedConfig();
    const WatchedFolder& f = cfg.Folders->at(0);
    const auto retryIn = f.RetryAt.since(before);
    EXPECT_GE(retryIn, std::chrono::hours(3));
    EXPECT_LT(retryIn, std::chrono::hours(3) + std::chrono::minutes(1));
    EXPECT_EQ(f.FileState.size(), static_cast<size_t>(c.uploaded));
    EXPECT_EQ(cfg.Folders->at(1).LastSyncAt.isZero(), !c.secondFolderRuns);
  }
}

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
  f.LastSyncAt = vq::Time::now().add(-std::chrono::hours(47));
  writeConfig({f});
  // An unknown key disappears only if the file is written again.
  std::string text = vqtest::readFile(configFile());
  text.insert(1, "\n  \"someday\": 1,");
  vqtest::writeFile(configFile(), text);

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(0, 0));
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
  EXPECT_EQ(vqtest::readFile(configFile()).find("someday"), std::string::npos);
}

TEST_F(SyncOnce, ContainerOpensWithTheStandAloneTool) {
  vqtest::writeFile(data / "Notes/plan.txt", "the plan & more <text>");
  writeConfig({watched(data / "Notes")});
  ASSERT_EQ(syncOnce().status, 0);
  const auto uploads = server.requests("/api/stoweld/upload");
  ASSERT_EQ(uploads.size(), 1u);
  vqtest::writeFile(home / "backup.vqs", uploads[0].part("file")->content);
  vqtest::writeFile(home / "key.txt", vq::formatRecoveryKey(key.span()) + "\n");

  const auto r = vqtest::run({vqtest::binPath("vqs"), "decrypt", "--key-file", home / "key.txt",
                              home / "backup.vqs", home / "out.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vqtest::readFile(home / "out.txt"), "the plan & more <text>");
  EXPECT_NE(r.out.find("\"path\":\"Notes/plan.txt\""), std::string::npos) << r.out;
}

TEST_F(SyncOnce, AwkwardTreesNeverStopThePass) {
  const std::string dir = data / "Odd";
  vqtest::writeFile(dir + "/plain", "p");
  vqtest::writeFile(dir + "/name with\nnew line", "n");
  vqtest::writeFile(dir + "/bytes-\xff\xfe", "b");
  vqtest::writeFile(dir + "/.hidden", "h");
  fs::create_symlink(".", dir + "/loop");                 // a link to a folder is not entered
  fs::create_symlink("nowhere", dir + "/dangling");       // cannot be opened
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // must not block the pass
  std::string deep = dir + "/deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  vqtest::writeFile(deep + "/bottom", "bottom");
  writeConfig({watched(dir)});

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = received();
  std::set<std::string> names;
  for (const auto& g : got) names.insert(g.meta.Name);
  for (const char* name : {"plain", "name with\nnew line", ".hidden", "bottom"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // The links and the pipe are files that cannot be read: counted as failed.
  EXPECT_EQ(r.out, summary(5, 3));
  EXPECT_NE(r.err.find("stoweld: upload failed for " + dir + "/dangling: "), std::string::npos);
  EXPECT_FALSE(savedConfig().Folders->at(0).RetryAt.isZero());
}

TEST_F(SyncOnce, FilesThatVanishOrChangeDuringThePass) {
  const std::string dir = data / "Live";
  vqtest::writeFile(dir + "/1-first", "first");
  vqtest::writeFile(dir + "/2-vanishes", "soon gone");
  vqtest::writeFile(dir + "/3-grows", "small");
  writeConfig({watched(dir)});
  bool once = false;
  server.on("POST", "/api/stoweld/upload", [&](const vqtest::RecordedRequest&) {
    if (!once) {
      once = true;
      fs::remove(dir + "/2-vanishes");
      vqtest::writeFile(dir + "/3-grows", "much bigger now");
    }
    return Reply::json(201, "{}");
  });

  const auto r = syncOnce();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary(2, 1));
  EXPECT_NE(r.err.find("stoweld: upload failed for " + dir + "/2-vanishes: "), std::string::npos)
      << r.err;
}

}  // namespace
