// Files the account holds already are not sent again, and a restore can put
// files back where they were: through the real binary and the reference
// server, one computer that backed up and a new one that gets them back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::TempDir;

class BackInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = vq::randomSecret(32);
    ASSERT_TRUE(key);
    master = std::move(*key);
    ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(master)}).status, 0);
    // The first computer backs up its Docs, a second one its Photos.
    backUp(docs, "Docs");
    backUp(photos, "Photos");
    ASSERT_EQ(storedFiles(), docs.size() + photos.size());
  }

  void backUp(const std::map<std::string, std::string>& tree, const std::string& root) {
    TempDir oldHome;
    vqtest::plantTree(old.path(), tree);
    vqtest::pairComputer(oldHome.path(), server.base(), server.addDevice("old " + root), master,
                         old / root);
    const auto r = onComputer(oldHome.path(), {"--sync-once"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  vqtest::RunResult onComputer(const std::string& computer, const std::vector<std::string>& args) {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(computer);
    std::vector<std::string> argv{vqtest::binPath("velquin-backup")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vqtest::run(argv, opts);
  }

  // Backups the account holds: each upload adds one.
  size_t storedFiles() const {
    auto shown = vq::parseJSON(server.command("show").out);
    return shown ? (*shown)["files"].size() : 0;
  }

  // The new computer, watching `folder` (none when empty).
  void pairNew(const std::string& folder = "") {
    vqtest::pairComputer(home.path(), server.base(), server.addDevice("new"), master, folder);
  }

  static Json waitForRestore(const vqtest::ControlClient& api, const Json& body) {
    const auto started = api.post("/api/restore", body);
    EXPECT_EQ(started.status, 200) << started.text;
    return api.waitFor([](const Json& st) { return st["restore"]["finished"] == true; })["restore"];
  }

  const std::map<std::string, std::string> docs = {
      {"Docs/a.txt", "alpha"},
      {"Docs/note.txt", "the note as backed up"},
      {"Docs/sub/deep.txt", "below"},
  };
  const std::map<std::string, std::string> photos = {{"Photos/p1.jpg", "photo one"}};
  vqtest::DevServer server;
  vq::SecretBytes master;
  TempDir old, home, mine;
};

TEST_F(BackInPlace, RestoredIntoAWatchedFolderIsNotSentAgain) {
  pairNew(mine / "Docs");
  {
    vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
    const vqtest::ControlClient api(agent);
    // The parent of the watched folder: the files land in it at their own paths.
    const Json r = waitForRestore(api, {{"path", mine.path()}, {"paths", {"Docs"}}});
    EXPECT_EQ(r["done"], 3) << r["last_error"];
  }
  EXPECT_EQ(vqtest::filesUnder(mine / "Docs").size(), 3u);

  auto pass = onComputer(home.path(), {"--sync-once", "--force"});
  ASSERT_EQ(pass.status, 0) << pass.out << pass.err;
  EXPECT_EQ(storedFiles(), 4u) << pass.out;

  // A file changed since goes up, alone.
  vqtest::writeFile(mine / "Docs/note.txt", "changed after the restore");
  pass = onComputer(home.path(), {"--sync-once", "--force"});
  ASSERT_EQ(pass.status, 0) << pass.out << pass.err;
  EXPECT_EQ(storedFiles(), 5u) << pass.out;
}

TEST_F(BackInPlace, RestoredFromTheCommandLineIsNotSentAgain) {
  // Into the watched folder's parent, with each kind of choice; a day to
  // come takes the newest versions.
  const std::vector<std::vector<std::string>> choices = {
      {}, {"--path", "Docs"}, {"--path", "Docs/sub"}, {"--newest"}, {"--as-of", "2099-12-31"}};
  for (const auto& choice : choices) {
    const std::string shown = ::testing::PrintToString(choice);
    TempDir computer, folders;
    vqtest::pairComputer(computer.path(), server.base(), server.addDevice("new " + shown), master,
                         folders / "Docs");
    std::vector<std::string> args{"--restore", folders.path()};
    args.insert(args.end(), choice.begin(), choice.end());
    auto r = onComputer(computer.path(), args);
    ASSERT_EQ(r.status, 0) << shown << r.out << r.err;
    ASSERT_FALSE(vqtest::filesUnder(folders / "Docs").empty()) << shown;

    const size_t stored = storedFiles();
    r = onComputer(computer.path(), {"--sync-once", "--force"});
    ASSERT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(storedFiles(), stored) << shown << r.out;
    // Last, as its new version would be the next case's newest.
    if (&choice != &choices.back()) continue;

    // A file changed since goes up, alone.
    vqtest::writeFile(folders / "Docs/sub/deep.txt", "changed after the restore");
    r = onComputer(computer.path(), {"--sync-once", "--force"});
    ASSERT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(storedFiles(), stored + 1) << shown << r.out;
  }
}

TEST_F(BackInPlace, AFolderAddedWithTheAccountsFilesSendsOnlyTheRest) {
  // The same files with the same times (copied from the old computer), one
  // changed and one new.
  vqtest::plantTree(mine.path(), docs);
  vqtest::writeFile(mine / "Docs/note.txt", "edited on the new computer");
  vqtest::writeFile(mine / "Docs/new.txt", "never backed up");
  pairNew();
  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(agent);
  const auto added = api.post("/api/folders", {{"path", mine / "Docs"}, {"interval_days", 2}});
  ASSERT_EQ(added.status, 200) << added.text;
  const Json st = api.waitFor([](const Json& s) {
    return s["sync"]["running"] == false && !s["sync"]["last_run_at"].get<std::string>().empty();
  });
  EXPECT_EQ(st["sync"]["uploaded"], 2) << st["sync"];
  EXPECT_EQ(storedFiles(), 6u);
}

TEST_F(BackInPlace, WhereTheyWereLeavesWhatIsThereAndOverwritesNothing) {
  // One file as it was backed up, one changed since; the folder of the
  // other computer's Photos goes where the caller says.
  vqtest::plantTree(mine.path(), {{"Docs/a.txt", "alpha"}});
  vqtest::writeFile(mine / "Docs/note.txt", "the note as it is now");
  TempDir elsewhere;
  pairNew();
  vqtest::AgentProcess agent(home.path(), server.agentEnvFor(home.path()), vqtest::freePort());
  const vqtest::ControlClient api(agent);
  // Watched, with its first backup later: no pass sends anything meanwhile.
  const auto added = api.post(
      "/api/folders", {{"path", mine / "Docs"}, {"interval_days", 2}, {"start_now", false}});
  ASSERT_EQ(added.status, 200) << added.text;

  // A root with no place is refused before anything starts.
  const std::string noPlace =
      R"({"error":"Choose a folder for each backed-up folder that isn't on this computer."})"
      "\n";
  const auto refused = api.post("/api/restore", {{"where_they_were", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text, noPlace);
  for (const Json& bad :
       {Json{{"where_they_were", true}, {"places", {{"Photos", (mine / "none")}}}},
        Json{{"where_they_were", true}, {"places", {{"Photos", 5}}}},
        Json{{"where_they_were", true}, {"places", "Photos"}}}) {
    EXPECT_EQ(api.post("/api/restore", bad).status, 400) << bad.dump();
  }
  // Only the chosen folder's roots count.
  Json r = waitForRestore(api, {{"where_they_were", true}, {"paths", {"Docs/sub"}}});
  EXPECT_EQ(r["done"], 1) << r["last_error"];
  EXPECT_EQ(vqtest::readFile(mine / "Docs/sub/deep.txt"), "below");

  r = waitForRestore(api, {{"where_they_were", true}, {"places", {{"Photos", elsewhere.path()}}}});
  EXPECT_EQ(r["last_error"], "");
  EXPECT_EQ(r["unchanged"], 2);  // a.txt, and deep.txt from the restore before
  EXPECT_EQ(r["done"], 2);       // the note beside the changed one, the photo
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(vqtest::filesUnder(mine / "Docs"),
            (std::map<std::string, std::string>{{"a.txt", "alpha"},
                                                {"note.txt", "the note as it is now"},
                                                {"note (restored).txt", "the note as backed up"},
                                                {"sub/deep.txt", "below"}}));
  EXPECT_EQ(vqtest::filesUnder(elsewhere.path()),
            (std::map<std::string, std::string>{{"p1.jpg", "photo one"}}));
}

}  // namespace
