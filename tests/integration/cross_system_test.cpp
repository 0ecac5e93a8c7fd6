// A tree backed up by the Linux agent comes back through the Windows agent
// and the other way round: two computers of one account on the reference
// server, one of each system. Runs when the harness has the Windows agent
// (under Wine); the Linux agent is the program built beside the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "crypto.h"
#include "devserver.h"
#include "testutil.h"

namespace {

using vqtest::TempDir;

class CrossSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vqtest::agentUnderWine()) GTEST_SKIP() << "needs the Windows agent under Wine";
    auto key = vq::randomSecret(32);
    ASSERT_TRUE(key);
    master = std::move(*key);
    ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(master)}).status, 0);
  }

  vqtest::RunResult onLinux(const std::string& home, const std::vector<std::string>& args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home);
    std::vector<std::string> argv{vqtest::binPath("velquin-backup")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vqtest::run(argv, opts);
  }
  vqtest::RunResult onWindows(const std::string& home, const std::vector<std::string>& args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home);
    return vqtest::run(vqtest::agentCommand(args), opts);
  }

  // Each restored file's content and time, by the name it came back under.
  // With `alsoTagged`, the originals are checked among other files.
  void expectRestored(const std::string& dir, const std::map<std::string, std::string>& tree,
                      const std::map<std::string, int64_t>& mtimes,
                      const std::map<std::string, std::string>& renamed = {},
                      bool alsoTagged = false) const {
    std::map<std::string, std::string> want;
    for (const auto& [rel, content] : tree) {
      const auto r = renamed.find(rel);
      want[r == renamed.end() ? rel : r->second] = content;
    }
    auto found = vqtest::filesUnder(dir);
    if (alsoTagged) std::erase_if(found, [&](const auto& f) { return !want.count(f.first); });
    EXPECT_EQ(found, want);
    for (const auto& [rel, stamp] : mtimes) {
      const auto r = renamed.find(rel);
      EXPECT_EQ(vqtest::mtimeOf(dir + "/" + (r == renamed.end() ? rel : r->second)), stamp) << rel;
    }
  }

  vqtest::DevServer server;
  vq::SecretBytes master;
  TempDir work, into, linuxHome, windowsHome;
};

TEST_F(CrossSystem, LinuxBackupRestoresOnWindowsWithTheReplacedCharacters) {
  const std::map<std::string, std::string> tree = {
      {"Tree/plain.txt", "remember the milk\n"},
      {"Tree/empty", ""},
      {"Tree/with space/é accent/中文 名字.txt", "unicode\n"},
      {"Tree/a/one more byte.bin", vqtest::randomData(1048577, 2)},
      {"Tree/time: 10:30.txt", "colons"},
      {"Tree/what?*.txt", "wildcards"},
      {"Tree/<angle> \"quoted\" |pipe|.txt", "the rest"},
  };
  // What Windows cannot hold in a name comes back as "_".
  const std::map<std::string, std::string> renamed = {
      {"Tree/time: 10:30.txt", "Tree/time_ 10_30.txt"},
      {"Tree/what?*.txt", "Tree/what__.txt"},
      {"Tree/<angle> \"quoted\" |pipe|.txt", "Tree/_angle_ _quoted_ _pipe_.txt"},
  };
  const auto mtimes = vqtest::plantTree(work.path(), tree);
  vqtest::pairComputer(linuxHome.path(), server.base(), server.addDevice("linux"), master,
                       work / "Tree");
  const auto pass = onLinux(linuxHome.path(), {"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;

  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master);
  const auto restore = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  expectRestored(into.path(), tree, mtimes, renamed);

  // Again into the same folder: nothing is replaced, a tagged copy lands
  // beside each file.
  const auto again = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto twice = vqtest::filesUnder(into.path());
  EXPECT_EQ(twice.size(), 2 * tree.size());
  for (const auto& [tagged, from] :
       std::map<std::string, std::string>{{"Tree/plain (restored).txt", "Tree/plain.txt"},
                                          {"Tree/what__ (restored).txt", "Tree/what?*.txt"},
                                          {"Tree/empty (restored)", "Tree/empty"}}) {
    ASSERT_EQ(twice.count(tagged), 1u) << tagged;
    EXPECT_EQ(twice.at(tagged), tree.at(from)) << tagged;
    EXPECT_EQ(vqtest::mtimeOf(into / tagged), mtimes.at(from)) << tagged;
  }
  expectRestored(into.path(), tree, mtimes, renamed, /*alsoTagged=*/true);
}

TEST_F(CrossSystem, NamesWindowsCannotOpenComeBackAsNamesItCan) {
  const std::map<std::string, std::string> tree = {
      {"Tree/CON", "device"},
      {"Tree/aux.txt", "device with an extension"},
      {"Tree/nul.tar.gz", "two extensions"},
      {"Tree/trail.", "a dot"},
      {"Tree/trail ", "a space"},
      {"Tree/back\\slash.txt", "one name"},
      {"Tree/Notes", "a file"},
      {"Tree/notes/todo.txt", "in a folder of almost the same name"},
      {"Tree/lpt1/x.txt", "below a device folder"},
  };
  std::map<std::string, std::string> renamed = {
      {"Tree/CON", "Tree/CON_"},
      {"Tree/aux.txt", "Tree/aux_.txt"},
      {"Tree/nul.tar.gz", "Tree/nul_.tar.gz"},
      {"Tree/back\\slash.txt", "Tree/back_slash.txt"},
      {"Tree/notes/todo.txt", "Tree/notes (restored)/todo.txt"},
      {"Tree/lpt1/x.txt", "Tree/lpt1_/x.txt"},
  };
  const auto mtimes = vqtest::plantTree(work.path(), tree);
  vqtest::pairComputer(linuxHome.path(), server.base(), server.addDevice("linux"), master,
                       work / "Tree");
  const auto pass = onLinux(linuxHome.path(), {"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;

  // On Linux every name is kept, the backslash one as one file.
  TempDir onLinuxToo;
  const auto back = onLinux(linuxHome.path(), {"--restore", onLinuxToo.path()});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  expectRestored(onLinuxToo.path(), tree, mtimes);

  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master);
  const auto restore = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  // "trail." and "trail " both become "trail_": the second of the list
  // takes the free name beside the first.
  auto found = vqtest::filesUnder(into.path());
  const bool dotFirst = found["Tree/trail_"] == tree.at("Tree/trail.");
  renamed["Tree/trail."] = dotFirst ? "Tree/trail_" : "Tree/trail_ (restored)";
  renamed["Tree/trail "] = dotFirst ? "Tree/trail_ (restored)" : "Tree/trail_";
  expectRestored(into.path(), tree, {}, renamed);

  // An everyday program opens each through an ordinary path.
  std::vector<std::string> open{std::getenv("VQ_WINE_RUN"), std::getenv("VQ_OPEN_PLAIN")};
  for (const auto& [rel, content] : tree) {
    const auto r = renamed.find(rel);
    open.push_back(vqtest::agentPath(into / (r == renamed.end() ? rel : r->second)));
  }
  const auto opened = vqtest::run(open);
  EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
}

TEST_F(CrossSystem, WindowsBackupRestoresOnLinuxWhole) {
  std::map<std::string, std::string> tree = {
      {"Tree/plain.txt", "remember the milk\n"},
      {"Tree/empty", ""},
      {"Tree/with space/é accent/中文 名字.txt", "unicode\n"},
      {"Tree/a/exactly 1 MiB.bin", vqtest::randomData(1048576, 1)},
  };
  // Past the 260 characters of a plain Windows path.
  std::string deep = "Tree";
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
  tree[deep + "/long path.txt"] = "far down";
  const auto mtimes = vqtest::plantTree(work.path(), tree);
  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master,
                       vqtest::agentPath(work / "Tree"));
  const auto pass = onWindows(windowsHome.path(), {"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;

  vqtest::pairComputer(linuxHome.path(), server.base(), server.addDevice("linux"), master);
  const auto restore = onLinux(linuxHome.path(), {"--restore", into.path()});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  expectRestored(into.path(), tree, mtimes);
}

}  // namespace
