// A tree backed up by the Linux agent comes back through the Windows agent
// and the other way round: two computers of one account on the reference
// server, one of each system. Runs when the harness has the Windows agent
// (under Wine); the Linux agent is the program built beside the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "crypto.h"
#include "devserver.h"
#include "testutil.h"

namespace {

using vqtest::TempDir;

// Moves files between two agents through one server: one system backs up a planted tree, the other
// restores it, and names, contents, times or attributes are compared. The order is fixed: plant
// the tree, pair the source computer with its folder, run --sync-once, pair the other computer
// without a folder, then run --restore into an empty folder. Both computers are paired with the
// same master key, which the account was created to match. Server, key and folders are plain
// members, so googletest builds them anew for each test and nothing carries over.
class CrossSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp also keeps the test body from running, so the tests can
    // count on Wine, a key and an account.
    if (!vqtest::agentUnderWine()) GTEST_SKIP() << "needs the Windows agent under Wine";
    auto key = vq::randomSecret(32);
    ASSERT_TRUE(key);
    master = std::move(*key);
    ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(master)}).status, 0);
  }

  // Names the Linux program directly, because agentCommand stands for the Windows agent whenever
  // these tests run. Paths are passed as the host knows them.
  vqtest::RunResult onLinux(const std::string& home, const std::vector<std::string>& args) const {
    vqtest::RunOptions opts;
    opts.env = server.agentEnvFor(home);
    std::vector<std::string> argv{vqtest::binPath("velquin-backup")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vqtest::run(argv, opts);
  }
  // The arguments go through unchanged, so the caller must turn paths into their Windows form with
  // agentPath first.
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
    // The expected files under their restored names: with the first test's list, the content of
    // "Tree/what?*.txt" is filed under "Tree/what__.txt". Names not in the list stay as they are.
    std::map<std::string, std::string> want;
    for (const auto& [rel, content] : tree) {
      const auto r = renamed.find(rel);
      want[r == renamed.end() ? rel : r->second] = content;
    }
    auto found = vqtest::filesUnder(dir);
    // Removes only files that were not expected. A missing or changed original still makes the
    // comparison fail, because the expected side is left whole.
    if (alsoTagged) std::erase_if(found, [&](const auto& f) { return !want.count(f.first); });
    EXPECT_EQ(found, want);
    // Runs over the times, not the tree, so a caller that passes an empty map skips this check.
    for (const auto& [rel, stamp] : mtimes) {
      const auto r = renamed.find(rel);
      EXPECT_EQ(vqtest::mtimeOf(dir + "/" + (r == renamed.end() ? rel : r->second)), stamp) << rel;
    }
  }

  // Runs the attribute tool under Wine on `paths` (host paths), after
  // `set` (hex) when given; the attributes it read, by path.
  static std::map<std::string, unsigned long> windowsAttributes(
      const std::vector<std::string>& paths, const std::string& set = "") {
    // Both variables must be set: a std::string cannot be built from a null pointer.
    std::vector<std::string> argv{std::getenv("VQ_WINE_RUN"), std::getenv("VQ_FILE_ATTRIBUTES")};
    // The equals sign marks the value to set and keeps it apart from the paths; "6" is passed as
    // "=6".
    if (!set.empty()) argv.push_back("=" + set);
    for (const auto& p : paths) argv.push_back(vqtest::agentPath(p));
    const auto r = vqtest::run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, unsigned long> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // A Windows program may end its lines with CRLF, and getline removes only the line feed. A
      // leftover carriage return would keep the path from matching.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line is the hexadecimal value, a space and the path. Splitting at the first space leaves
      // spaces within the path alone.
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      for (const auto& p : paths) {
        // Compared in the Windows form but stored under the host path, so callers look results up
        // by the path they passed. A path without a line is absent from the map, and at() then
        // throws.
        if (line.substr(space + 1) == vqtest::agentPath(p)) {
          out[p] = std::stoul(line.substr(0, space), nullptr, 16);
        }
      }
    }
    return out;
  }

  vqtest::DevServer server;
  vq::SecretBytes master;
  // The two homes keep the computers apart, one for each agent. The planted tree goes into work,
  // the restored one into the other folder.
  TempDir work, into, linuxHome, windowsHome;
};

TEST_F(CrossSystem, LinuxBackupRestoresOnWindowsWithTheReplacedCharacters) {
  // Besides the names, the sizes matter: an empty file, and one of 1048577 bytes, a single byte
  // over 1 MiB.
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

  // No folder is given, as this computer only restores. The same master key goes to both.
  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master);
  const auto restore = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  expectRestored(into.path(), tree, mtimes, renamed);

  // Again into the same folder: nothing is replaced, a tagged copy lands
  // beside each file.
  const auto again = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const auto twice = vqtest::filesUnder(into.path());
  // Seven files from the first restore and seven tagged copies make 14. A replaced file would
  // leave fewer.
  EXPECT_EQ(twice.size(), 2 * tree.size());
  // The tag goes before the extension, or at the end where there is none, and after the characters
  // have been replaced: "what?*.txt" becomes "what__ (restored).txt".
  for (const auto& [tagged, from] :
       std::map<std::string, std::string>{{"Tree/plain (restored).txt", "Tree/plain.txt"},
                                          {"Tree/what__ (restored).txt", "Tree/what?*.txt"},
                                          {"Tree/empty (restored)", "Tree/empty"}}) {
    ASSERT_EQ(twice.count(tagged), 1u) << tagged;
    EXPECT_EQ(twice.at(tagged), tree.at(from)) << tagged;
    EXPECT_EQ(vqtest::mtimeOf(into / tagged), mtimes.at(from)) << tagged;
  }
  // Checks that the files of the first restore kept their content and times, leaving the copies
  // out.
  expectRestored(into.path(), tree, mtimes, renamed, /*alsoTagged=*/true);
}

TEST_F(CrossSystem, NamesWindowsCannotOpenComeBackAsNamesItCan) {
  // Windows reserves CON, AUX, NUL and LPT1 in any case and even with an extension, drops a dot or
  // space at the end of a name, reads a backslash as a separator, and normally takes "Notes" and
  // "notes" for one name.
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
  // For device names the underscore goes before the first dot, so "nul.tar.gz" becomes
  // "nul_.tar.gz"; folders are treated alike. The file "Notes" keeps its name and the folder
  // "notes" gets the tag. Not const, since two entries are added once the result is known.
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
  // Without a list of renamed files, names must match exactly, and times are compared as well.
  expectRestored(onLinuxToo.path(), tree, mtimes);

  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master);
  const auto restore = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  // "trail." and "trail " both become "trail_": the second of the list
  // takes the free name beside the first.
  auto found = vqtest::filesUnder(into.path());
  // The content tells which of the two came first. If the name is missing, the lookup adds an
  // empty entry and yields false; that does no harm, as expectRestored reads the folder again.
  const bool dotFirst = found["Tree/trail_"] == tree.at("Tree/trail.");
  renamed["Tree/trail."] = dotFirst ? "Tree/trail_" : "Tree/trail_ (restored)";
  renamed["Tree/trail "] = dotFirst ? "Tree/trail_ (restored)" : "Tree/trail_";
  // The empty map leaves times out of this comparison.
  expectRestored(into.path(), tree, {}, renamed);

  // An everyday program opens each through an ordinary path.
  std::vector<std::string> open{std::getenv("VQ_WINE_RUN"), std::getenv("VQ_OPEN_PLAIN")};
  // The same lookup as in expectRestored, so the program is handed the names really on disk, in
  // their Windows form.
  for (const auto& [rel, content] : tree) {
    const auto r = renamed.find(rel);
    open.push_back(vqtest::agentPath(into / (r == renamed.end() ? rel : r->second)));
  }
  const auto opened = vqtest::run(open);
  EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
}

TEST_F(CrossSystem, WindowsBackupRestoresOnLinuxWhole) {
  // The binary file is exactly 1 MiB here, the counterpart of the one with a byte more in the
  // first test.
  std::map<std::string, std::string> tree = {
      {"Tree/plain.txt", "remember the milk\n"},
      {"Tree/empty", ""},
      {"Tree/with space/é accent/中文 名字.txt", "unicode\n"},
      {"Tree/a/exactly 1 MiB.bin", vqtest::randomData(1048576, 1)},
  };
  // Past the 260 characters of a plain Windows path.
  std::string deep = "Tree";
  // Six folders of 60 letters, each with its slash, add 366 characters to "Tree": 370 before the
  // file name and without the path of the work folder.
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
  // Linux can hold these names as they are, so no renaming is expected, not even in the deep path.
  expectRestored(into.path(), tree, mtimes);
}

// Read-only, hidden and system (a folder's desktop.ini has both of the
// last) come back on Windows; on Linux read-only is a file nobody may write.
TEST_F(CrossSystem, WindowsAttributesComeBack) {
  const std::map<std::string, std::string> tree = {
      {"Tree/desktop.ini", "[.ShellClassInfo]\r\n"},
      {"Tree/locked.txt", "read only"},
      {"Tree/plain.txt", "nothing special"},
  };
  // Together these bits make the mask 0x7 used below, which leaves out others such as the archive
  // bit that Windows may set by itself.
  constexpr unsigned long readOnly = 0x1, hidden = 0x2, system = 0x4;
  vqtest::plantTree(work.path(), tree);
  // 6 is 0x2 | 0x4, hidden and system; the 1 on the next line is read-only.
  windowsAttributes({work / "Tree/desktop.ini"}, "6");
  windowsAttributes({work / "Tree/locked.txt"}, "1");
  // Read back before the backup, so a Wine setup that cannot hold these attributes fails here and
  // is not taken for a fault of the restore.
  const auto planted = windowsAttributes({work / "Tree/desktop.ini", work / "Tree/locked.txt"});
  ASSERT_EQ(planted.at(work / "Tree/desktop.ini") & 0x7, hidden | system) << "Wine keeps no hidden";
  ASSERT_EQ(planted.at(work / "Tree/locked.txt") & 0x7, readOnly);

  vqtest::pairComputer(windowsHome.path(), server.base(), server.addDevice("windows"), master,
                       vqtest::agentPath(work / "Tree"));
  const auto pass = onWindows(windowsHome.path(), {"--sync-once"});
  ASSERT_EQ(pass.status, 0) << pass.err;
  const auto restore = onWindows(windowsHome.path(), {"--restore", vqtest::agentPath(into.path())});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(vqtest::filesUnder(into.path()), tree);
  const auto got = windowsAttributes(
      {into / "Tree/desktop.ini", into / "Tree/locked.txt", into / "Tree/plain.txt"});
  EXPECT_EQ(got.at(into / "Tree/desktop.ini") & 0x7, hidden | system);
  EXPECT_EQ(got.at(into / "Tree/locked.txt") & 0x7, readOnly);
  // The file planted without attributes must come back without them, so those of its neighbours do
  // not spread.
  EXPECT_EQ(got.at(into / "Tree/plain.txt") & 0x7, 0u);

  TempDir onLinuxToo;
  vqtest::pairComputer(linuxHome.path(), server.base(), server.addDevice("linux"), master);
  const auto back = onLinux(linuxHome.path(), {"--restore", onLinuxToo.path()});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  // Linux has no mode bits for hidden and system, so of that file only the name and content are
  // compared.
  EXPECT_EQ(vqtest::filesUnder(onLinuxToo.path()), tree);
  struct stat st {};
  ASSERT_EQ(::stat((onLinuxToo / "Tree/locked.txt").c_str(), &st), 0);
  // 0222 is the write bit of owner, group and others, and all three must be off.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(::stat((onLinuxToo / "Tree/plain.txt").c_str(), &st), 0);
  // Only the owner's write bit is asked for, since the umask may remove the other two.
  EXPECT_NE(st.st_mode & 0200, 0u);
}

}  // namespace
