// A folder run keeps several small uploads in flight. In-process against a
// recording server that holds the first uploads back until enough of them
// wait together (concurrency proven by a latch, not by timing): refusals
// arriving while others are in flight, large files going alone, a folder
// removed meanwhile; files that change size while they are sent. Then many
// files through the real agent and the reference server, checked one by one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent_process.h"
#include "app.h"
#include "client.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "fake_server.h"
#include "memory_streams.h"
#include "sync.h"
#include "testutil.h"
#include "upload.h"

namespace vq {
namespace {

using vqtest::RecordedRequest;
using vqtest::Reply;

// Long enough never to be reached unless the agent is at fault.
constexpr auto failSafe = std::chrono::seconds(30);

// Holds each request that arrives until `width` of them wait together, or
// the fail-safe passes (`broken` tells).
class Latch {
 public:
  explicit Latch(int width) : width_(width) {}

  void arriveAndWait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, failSafe, [&] { return arrived_ >= width_; })) broken_ = true;
  }
  bool broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  const int width_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool broken_ = false;
};

bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + failSafe;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One folder run in-process; uploads go through the server (no direct way).
class InFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(90 + i);
    server.on("GET", "/api/stoweld/ping", Reply::json(200, R"({"username":"ann"})"));
    server.on("POST", "/api/stoweld/direct-upload-token", Reply::json(404, "{}"));
    std::lock_guard lock(cfgMu);
    app.cfg = Config{};
    app.cfg.master = key.clone();
    app.cfg.KeyConfirmed = true;
    app.client = NewClient(server.url(), "dev");
  }
  void TearDown() override {
    openUploadSource = savedOpen;
    std::lock_guard lock(cfgMu);
    app.cfg = Config{};
    app.client.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }

  // A watched folder holding `files` (name and size), the only one.
  std::string watch(const std::string& name, const std::map<std::string, size_t>& files) {
    const std::string dir = data / name;
    for (const auto& [file, size] : files)
      vqtest::writeFile(dir + "/" + file, std::string(size, 'v'));
    WatchedFolder f;
    f.Path = dir;
    f.IntervalDays = 1;
    std::lock_guard lock(cfgMu);
    app.cfg.Folders.emplace({f});
    return dir;
  }

  // The run, its log and the status counters after it.
  struct Run {
    FolderRunResult result;
    std::string log;
    int64_t uploaded = 0, failed = 0;
  };
  Run runFolder(const std::string& dir) {
    std::optional<PassBinding> pass;
    {
      std::lock_guard lock(cfgMu);
      pass = currentBinding();
    }
    EXPECT_TRUE(pass);
    EXPECT_TRUE(status.begin());
    testing::internal::CaptureStderr();
    Run r;
    r.result = syncFolder(*pass, dir);
    r.log = testing::internal::GetCapturedStderr();
    const Json s = status.snapshot();
    r.uploaded = s["uploaded"].get<int64_t>();
    r.failed = s["failed"].get<int64_t>();
    status.end();
    return r;
  }

  // The names of the files stamped in the first watched folder.
  static std::set<std::string> stamped(const std::string& dir) {
    std::lock_guard lock(cfgMu);
    std::set<std::string> out;
    if (!app.cfg.Folders || app.cfg.Folders->empty()) return out;
    for (const auto& [path, stamp] : app.cfg.Folders->front().FileState) {
      EXPECT_EQ(stamp.Size, static_cast<int64_t>(vqtest::readFile(path).size())) << path;
      out.insert(path.substr(dir.size() + 1));
    }
    return out;
  }

  std::string nameIn(const RecordedRequest& req) const {
    const auto* file = req.part("file");
    return file != nullptr ? vqtest::openContainer(file->content, key).meta.Name : "";
  }

  vqtest::TempDir home, data;
  vqtest::FakeServer server;
  SecretBytes key{32};
  decltype(openUploadSource) savedOpen = openUploadSource;
};

// Twice as many small files as go at once: the first `uploadsInFlight` go
// up together and wait; then the third is refused. The others answer only once the
// refusal has been counted, so any upload the run started after it would
// show at the server.
TEST_F(InFlight, RefusalWhileOthersAreInFlight) {
  struct Case {
    int status;
    const char* message;
    bool final;
  };
  const Case cases[] = {
      {401, "this computer was disconnected — reconnect it with a new device code", true},
      {402, "Stoweld isn't active on your account — add it to a storage plan on the website", true},
      {507, "your Velquin storage is full — free some space or get a bigger plan", true},
      {500, "the server refused a file (error 500)", false},
  };
  const int total = 2 * uploadsInFlight;
  // Three digits, so that walk order is number order.
  const auto nameOf = [](int i) {
    const std::string n = std::to_string(i);
    return "f" + std::string(3 - n.size(), '0') + n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::map<std::string, size_t> files;
    for (int i = 0; i < total; ++i) files[nameOf(i)] = 10 + i;
    const std::string dir = watch("case" + std::to_string(c.status), files);
    // Met by the walk, which counts what is due before the first upload
    // starts: the refusal ends the uploads, not a walk already done.
    std::filesystem::create_symlink("nowhere", dir + "/z-dangling");
    server.clear();
    Latch latch(uploadsInFlight);
    std::atomic<int> arrivals = 0;
    server.on("POST", "/api/stoweld/upload", [&](const RecordedRequest& req) {
      if (arrivals++ >= uploadsInFlight) return Reply::json(201, "{}");
      latch.arriveAndWait();
      if (nameIn(req) == nameOf(2)) return Reply::json(c.status, "{}");
      EXPECT_TRUE(waitFor([] { return status.snapshot()["failed"] == 1; }));
      return Reply::json(201, "{}");
    });

    const Run r = runFolder(dir);
    EXPECT_FALSE(latch.broken()) << "never " << uploadsInFlight << " uploads in flight";
    const int started = c.final ? uploadsInFlight : total;
    EXPECT_EQ(server.count("/api/stoweld/upload"), static_cast<size_t>(started));
    EXPECT_EQ(server.count("/api/stoweld/direct-upload-token"), static_cast<size_t>(started));
    std::set<std::string> want;
    for (int i = 0; i < started; ++i) want.insert(nameOf(i));
    want.erase(nameOf(2));
    EXPECT_EQ(stamped(dir), want);
    EXPECT_EQ(r.result.uploaded, static_cast<int>(want.size()));
    EXPECT_EQ(r.result.failed, 1);
    EXPECT_EQ(r.result.aborted, c.final);
    EXPECT_EQ(r.uploaded, r.result.uploaded);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(occurrences(r.log, "stoweld: upload failed for "), 1u) << r.log;
    EXPECT_EQ(occurrences(r.log, "stoweld: upload failed for " + dir + "/" + nameOf(2) + ": " +
                                     c.message + "\n"),
              1u)
        << r.log;
    EXPECT_EQ(occurrences(r.log, "stoweld: skipping " + dir + "/z-dangling: "), 1u) << r.log;
  }
}

// Counts the files open for upload at once: an upload holds its file open
// from its first request to its answer.
struct OpenFiles {
  std::mutex mu;
  int open = 0, largeOpen = 0, largeOpened = 0;
  int mostBesideLarge = 0, mostLarge = 0;
};

class CountedSource : public Reader {
 public:
  CountedSource(std::unique_ptr<Reader> inner, OpenFiles& files, bool large)
      : inner_(std::move(inner)), files_(files), large_(large) {
    std::lock_guard lock(files_.mu);
    ++files_.open;
    if (large_) {
      ++files_.largeOpen;
      ++files_.largeOpened;
      files_.mostLarge = std::max(files_.mostLarge, files_.largeOpen);
    }
    if (files_.largeOpen > 0)
      files_.mostBesideLarge = std::max(files_.mostBesideLarge, files_.open - 1);
  }
  ~CountedSource() override {
    std::lock_guard lock(files_.mu);
    --files_.open;
    if (large_) --files_.largeOpen;
  }
  CountedSource(const CountedSource&) = delete;
  CountedSource& operator=(const CountedSource&) = delete;
  Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }

 private:
  std::unique_ptr<Reader> inner_;
  OpenFiles& files_;
  bool large_;
};

// A file of exactly the small-file size still goes with the others (the
// latch needs the four before the first large one to open); larger ones
// never have company.
TEST_F(InFlight, LargeFilesUploadAlone) {
  const auto small = static_cast<size_t>(smallFileBytes);
  const std::string dir = watch("Mixed", {{"a", 1},
                                          {"b", 2000},
                                          {"c", 0},
                                          {"d-edge", small},
                                          {"e-large", small + 1},
                                          {"f", 3},
                                          {"g", 4},
                                          {"h", 5},
                                          {"i-large", 3 * small},
                                          {"j", 6}});
  OpenFiles files;
  openUploadSource = [&](const std::string& path) -> Result<UploadSource> {
    auto src = savedOpen(path);
    if (!src) return src;
    const bool large = src->size > smallFileBytes;
    return UploadSource{std::make_unique<CountedSource>(std::move(src->reader), files, large),
                        src->size};
  };
  server.keepBodies(false);
  Latch latch(4);
  std::atomic<int> arrivals = 0;
  server.on("POST", "/api/stoweld/upload", [&](const RecordedRequest&) {
    if (arrivals++ < 4) latch.arriveAndWait();
    return Reply::json(201, "{}");
  });

  const Run r = runFolder(dir);
  EXPECT_FALSE(latch.broken()) << "a, b, c and d-edge were never in flight together";
  EXPECT_EQ(r.result.uploaded, 10);
  EXPECT_EQ(r.result.failed, 0);
  EXPECT_EQ(stamped(dir).size(), 10u);
  std::lock_guard lock(files.mu);
  EXPECT_GE(files.largeOpened, 2);
  EXPECT_EQ(files.mostBesideLarge, 0);
}

// Small files whose containers are sent whole go `uploadsInFlight` at a
// time; those streamed (100 KiB here) take no more than `streamsInFlight` of
// the places.
TEST_F(InFlight, StreamedContainersTakeFewerPlaces) {
  std::map<std::string, size_t> files;
  for (int i = 0; i < streamsInFlight + 2; ++i) files["s" + std::to_string(i)] = 100 * 1024;
  for (int i = 0; i < uploadsInFlight + 2; ++i) files["t" + std::to_string(i)] = 10;
  const std::string dir = watch("Kinds", files);
  OpenFiles open;
  openUploadSource = [&](const std::string& path) -> Result<UploadSource> {
    auto src = savedOpen(path);
    if (!src) return src;
    const bool streamed = src->size > 64 * 1024;
    return UploadSource{std::make_unique<CountedSource>(std::move(src->reader), open, streamed),
                        src->size};
  };
  Latch streams(streamsInFlight), wholes(uploadsInFlight);
  std::atomic<int> streamArrivals = 0, wholeArrivals = 0;
  server.on("POST", "/api/stoweld/upload", [&](const RecordedRequest& req) {
    if (nameIn(req).starts_with("s")) {
      if (streamArrivals++ < streamsInFlight) streams.arriveAndWait();
    } else if (wholeArrivals++ < uploadsInFlight) {
      wholes.arriveAndWait();
    }
    return Reply::json(201, "{}");
  });

  const Run r = runFolder(dir);
  EXPECT_FALSE(streams.broken()) << "never " << streamsInFlight << " streamed uploads together";
  EXPECT_FALSE(wholes.broken()) << "never " << uploadsInFlight << " whole uploads together";
  EXPECT_EQ(r.result.uploaded, static_cast<int>(files.size()));
  EXPECT_EQ(r.result.failed, 0);
  std::lock_guard lock(open.mu);
  EXPECT_EQ(open.mostLarge, streamsInFlight);
}

// The folder leaves the configuration while the uploads in flight wait: they
// end, nothing more starts, nothing is stamped.
TEST_F(InFlight, FolderRemovedDuringItsRunUploadsNothingMore) {
  std::map<std::string, size_t> files;
  for (int i = 0; i < 2 * uploadsInFlight; ++i) files["f" + std::to_string(i)] = 1;
  const std::string dir = watch("Leaving", files);
  Latch latch(uploadsInFlight);
  std::atomic<int> arrivals = 0;
  server.on("POST", "/api/stoweld/upload", [&](const RecordedRequest&) {
    if (++arrivals == uploadsInFlight) {
      std::lock_guard lock(cfgMu);
      app.cfg.Folders->clear();
    }
    latch.arriveAndWait();
    return Reply::json(201, "{}");
  });

  const Run r = runFolder(dir);
  EXPECT_FALSE(latch.broken());
  EXPECT_EQ(server.count("/api/stoweld/upload"), static_cast<size_t>(uploadsInFlight));
  EXPECT_EQ(r.result.uploaded, uploadsInFlight);
  EXPECT_EQ(r.result.failed, 0);
  EXPECT_TRUE(stamped(dir).empty());
}

// Files that grow or shrink while they are sent (right after their size was
// taken, on every opening). One that shrinks fails alone, both ways, without
// a body of its declared length ever completing; one that grows is stored
// with its bytes up to the size the walk saw, the growth logged, and the
// folder is due again as after a failure. The others of the run are stored
// and stamped. The next run, with the files at rest, stores the rest.
TEST_F(InFlight, FileChangingSizeWhileSentGoesNextRun) {
  const auto small = static_cast<size_t>(smallFileBytes);
  const std::map<std::string, size_t> sizes = {{"a", 10},
                                               {"grows-large", 2 * small + 3},
                                               {"grows-small", 5000},
                                               {"m-large", small + 500},
                                               {"shrinks-large", small + 7},
                                               {"shrinks-small", 900},
                                               {"z", 0}};
  const std::string dir = watch("Changing", sizes);
  const std::set<std::string> grows = {"grows-large", "grows-small"};
  const std::set<std::string> shrinks = {"shrinks-large", "shrinks-small"};
  server.on("POST", "/api/stoweld/direct-upload-token", Reply::json(200, R"({"token":"t"})"));
  server.on("POST", "/api/agent/direct-upload-key", Reply::json(200, R"({"api_key":"k"})"));
  server.on("POST", "/api/files/direct-upload-complete", Reply::json(201, "{}"));
  server.on("POST", "/api/stoweld/upload", Reply::json(201, "{}"));
  vqtest::FakeServer& store = vqtest::storageFake();
  store.clear();
  store.on("PUT", "/api/file/backup.vqs", Reply::json(201, R"({"id":"pd-1"})"));
  const std::map<std::string, std::string> atWalk = [&] {
    std::map<std::string, std::string> m;
    for (const auto& [name, size] : sizes) m[name] = vqtest::readFile(dir + "/" + name);
    return m;
  }();
  openUploadSource = [&](const std::string& path) -> Result<UploadSource> {
    auto src = savedOpen(path);
    const std::string name = std::filesystem::path(path).filename();
    if (src && name.starts_with("grows")) {
      vqtest::writeFile(path, vqtest::readFile(path) + "+");
    } else if (src && name.starts_with("shrinks")) {
      std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    }
    return src;
  };

  Run r = runFolder(dir);
  EXPECT_EQ(r.result.uploaded, 5);
  EXPECT_EQ(r.result.failed, 2);
  EXPECT_FALSE(r.result.aborted);
  EXPECT_TRUE(r.result.grew);
  EXPECT_EQ(r.failed, 2);
  {
    // Stamped with the sizes the walk saw.
    std::lock_guard lock(cfgMu);
    std::map<std::string, int64_t> stamps;
    for (const auto& [path, stamp] : app.cfg.Folders->front().FileState) {
      stamps[path.substr(dir.size() + 1)] = stamp.Size;
    }
    EXPECT_EQ(stamps, (std::map<std::string, int64_t>{{"a", 10},
                                                      {"grows-large", 2 * small + 3},
                                                      {"grows-small", 5000},
                                                      {"m-large", small + 500},
                                                      {"z", 0}}));
  }
  const std::string changed = "the file changed size while it was being sent";
  for (const auto& name : shrinks) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    // A small file's container is made before any request, so its change
    // is found before the storage API is asked.
    const std::string put =
        name.ends_with("-small") ? "" : "Put \"" + store.url() + "/api/file/backup.vqs\": ";
    EXPECT_EQ(occurrences(r.log, "stoweld: direct upload of " + path + " failed (" + put + changed +
                                     ") — sending through the server instead\n"),
              1u)
        << r.log;
    // Shorter than the walk saw when the server way opens it again: it
    // fails before anything is sent.
    EXPECT_EQ(occurrences(r.log, "stoweld: upload failed for " + path + ": " + changed + "\n"), 1u)
        << r.log;
  }
  for (const auto& name : grows) {
    EXPECT_EQ(
        occurrences(r.log, "stoweld: " + dir + "/" + name + " grew while it was read; its first " +
                               std::to_string(sizes.at(name)) +
                               " bytes are stored, the rest goes next pass\n"),
        1u)
        << r.log;
  }
  // The files at rest were stored whole, the growing ones as the walk saw
  // them; each reported once.
  std::multiset<std::string> stored;
  for (const auto& put : store.requests("/api/file/backup.vqs")) {
    if (!put.bodyComplete) continue;
    const auto opened = vqtest::openContainer(put.body, key);
    EXPECT_TRUE(opened.content == atWalk.at(opened.meta.Name)) << opened.meta.Name;
    stored.insert(opened.meta.Name);
  }
  EXPECT_EQ(stored,
            (std::multiset<std::string>{"a", "grows-large", "grows-small", "m-large", "z"}));
  EXPECT_EQ(server.count("/api/files/direct-upload-complete"), 5u);
  EXPECT_EQ(server.count("/api/stoweld/upload"), 0u);
  {
    std::lock_guard lock(cfgMu);
    EXPECT_FALSE(app.cfg.Folders->front().RetryAt.isZero());
  }

  // At rest now: the next run stores what failed or grew, as it is on disk.
  openUploadSource = savedOpen;
  store.clear();
  r = runFolder(dir);
  EXPECT_EQ(r.result.uploaded, 4);
  EXPECT_EQ(r.result.failed, 0);
  EXPECT_FALSE(r.result.grew);
  EXPECT_EQ(stamped(dir).size(), 7u);
  std::set<std::string> storedNow;
  for (const auto& put : store.requests("/api/file/backup.vqs")) {
    ASSERT_TRUE(put.bodyComplete);
    const auto opened = vqtest::openContainer(put.body, key);
    EXPECT_FALSE(opened.err) << opened.err.message();
    EXPECT_TRUE(opened.content == vqtest::readFile(dir + "/" + opened.meta.Name));
    storedNow.insert(opened.meta.Name);
  }
  std::set<std::string> changing = grows;
  changing.insert(shrinks.begin(), shrinks.end());
  EXPECT_EQ(storedNow, changing);
}

// A server that answers 429 or 503 with "Retry-After: 1" for a while: the
// run slows down and waits instead of failing files, and every file is
// stored and stamped in the end.
TEST_F(InFlight, BusyServerSlowsTheRunDownAndEveryFileGoes) {
  for (const int busy : {429, 503}) {
    SCOPED_TRACE(busy);
    std::map<std::string, size_t> files;
    for (int i = 0; i < 30; ++i) files["b" + std::to_string(100 + i)] = 100 + i;
    const std::string dir = watch("Busy" + std::to_string(busy), files);
    server.clear();
    std::atomic<int> answered = 0;
    server.on("POST", "/api/stoweld/upload", [&](const RecordedRequest&) {
      if (answered++ >= 20) return Reply::json(201, "{}");
      Reply r = Reply::json(busy, "{}");
      r.headers.emplace_back("Retry-After", "1");
      return r;
    });
    const auto started = std::chrono::steady_clock::now();
    const Run r = runFolder(dir);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(r.result.uploaded, 30);
    EXPECT_EQ(r.result.failed, 0);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(stamped(dir).size(), 30u);
    EXPECT_EQ(occurrences(r.log, "stoweld: upload failed for "), 0u) << r.log;
    EXPECT_GE(occurrences(r.log, " goes again in 1 s\n"), 1u) << r.log;
    EXPECT_NE(r.log.find("stoweld: the server is busy (" + std::to_string(busy) + "); "),
              std::string::npos)
        << r.log;
  }
}

// Many small files through the real agent and the reference server: every
// file stamped with its exact size and time, and stored whole under its path.
// Uploads go through the server: the fewest round trips per file, to keep
// the test quick.
TEST(InFlightWithDevServer, TwoThousandSmallFiles) {
  vqtest::DevServer server;
  ASSERT_EQ(server.command("account", {"--direct-upload", "no"}).status, 0);
  const std::string code = server.addDevice("laptop");
  SecretBytes master(32);
  for (size_t i = 0; i < master.size(); ++i) master.data()[i] = static_cast<uint8_t>(i * 3 + 5);
  ASSERT_EQ(
      server.command("account", {"--key-check", keyCheck(master), "--key-device", "laptop"}).status,
      0);

  vqtest::TempDir home, work;
  const std::string tree = work / "Tree";
  constexpr int fileCount = 2000;
  std::map<std::string, std::string> want;  // backup path -> content
  for (int i = 0; i < fileCount; ++i) {
    const std::string rel = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    const std::string content =
        vqtest::randomData(static_cast<size_t>(i % 500), static_cast<unsigned>(i));
    vqtest::writeFile(tree + "/" + rel, content);
    const timespec t[2] = {{0, UTIME_OMIT}, {1600000000 + i, i * 1000 + 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/" + rel).c_str(), t, 0), 0);
    want["Tree/" + rel] = content;
  }
  const Json config = {
      {"server_url", server.base()},
      {"device_token", code},
      {"master_key", base64Encode(master.span())},
      {"key_confirmed", true},
      {"folders", vq::Json::array({vqtest::neverSyncedFolder(tree)})},
  };
  const std::string configFile = home / ".config/velquin-stoweld/config.json";
  vqtest::writeFile(configFile, writeJSONIndented(config));
  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(home.path());
  const auto pass = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  ASSERT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(pass.out, "sync complete — 2000 file(s) uploaded, 0 failed\n") << pass.err;

  auto saved = decodeConfig(vqtest::readFile(configFile));
  ASSERT_TRUE(saved) << saved.error().message();
  const auto& state = saved->Folders->at(0).FileState;
  EXPECT_EQ(state.size(), want.size());
  for (const auto& [rel, content] : want) {
    const std::string path = work / rel;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const auto it = state.find(path);
    ASSERT_NE(it, state.end()) << path;
    EXPECT_EQ(it->second.Size, static_cast<int64_t>(content.size())) << path;
    EXPECT_EQ(it->second.ModTime,
              Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)))
        << path;
  }

  httplib::Client http(server.base());
  http.set_keep_alive(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + code}};
  auto list = http.Get("/api/stoweld/files", auth);
  ASSERT_TRUE(list && list->status == 200);
  auto files = parseJSON(list->body);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), want.size());
  std::map<std::string, std::string> stored;
  for (const auto& f : *files) {
    const std::string id = f["id"];
    auto body = http.Get(("/api/stoweld/files/" + id + "/download").c_str(), auth);
    ASSERT_TRUE(body && body->status == 200) << id;
    const auto opened = vqtest::openContainer(body->body, master);
    EXPECT_FALSE(opened.err) << opened.err.message();
    EXPECT_TRUE(stored.emplace(opened.meta.Path, opened.content).second)
        << "stored twice: " << opened.meta.Path;
  }
  EXPECT_TRUE(stored == want) << "the stored files differ from the folder";
}

}  // namespace
}  // namespace vq
