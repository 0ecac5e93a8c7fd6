// Where restored files land, through the real `vqs restore`: never through
// a link planted in the destination (also one swapped in while the restore
// runs), never into a destination that is a file, with the modes the umask
// allows, and with the hidden files of interrupted restores swept away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vqtest::TempDir;

// Containers are made with this key and restored with it, both times read from work/key.txt, so a
// changed text must still be a key that the program accepts.
constexpr char kRecovery[] =
    "AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PV5YL-UGE";

// Containers are built from a scratch file in work, collected in the folder in, and restored into
// out; outside stands for a place that no restore may touch. The tests judge the program by its
// exit status, its printed text and what is on disk afterwards.
class Placement : public ::testing::Test {
 protected:
  void SetUp() override { vqtest::writeFile(work / "key.txt", std::string(kRecovery) + "\n"); }

  // Without a umask the program is started directly. With one, sh sets the mask and then replaces
  // itself with the program, so the mask never reaches the test process. For "077" the command is
  // sh -c 'umask 077 && exec "$@"' sh vqs ...; the second sh only fills $0, and "$@" hands the
  // arguments on unsplit, spaces included.
  vqtest::RunResult vqs(const std::vector<std::string>& args, const std::string& umask = "") {
    std::vector<std::string> argv{vqtest::binPath("vqs")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!umask.empty()) {
      argv.insert(argv.begin(), {"/bin/sh", "-c", "umask " + umask + " && exec \"$@\"", "sh"});
    }
    return vqtest::run(argv);
  }
  // A container in `in` named `file` holding `content` under the stored path.
  void container(const std::string& file, const std::string& path, const std::string& content) {
    vqtest::writeFile(work / "plain", content);
    const auto r = vqs({"encrypt", "--key-file", work / "key.txt", "--path", path, "--mtime",
                        "1500000000", work / "plain", in / file});
    // A failed ASSERT returns from this helper only, so the calling test still goes on after the
    // failure is recorded.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  vqtest::RunResult restoreInto(const std::string& dest, const std::string& umask = "") {
    return vqs({"restore", "--key-file", work / "key.txt", in.path(), dest}, umask);
  }

  TempDir work, in, out, outside;
};

unsigned modeOf(const std::string& path) {
  // Looked up with lstat, so a link reports its own mode and not its target's. If the lookup
  // fails, the zeroed struct makes the result 0.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Placement, APlantedLinkIsNeverFollowed) {
  container("1", "Tree/plain.txt", "one");
  container("2", "Tree/a/deep.txt", "two");
  container("3", "Other/sub/ok.txt", "three");
  container("4", "Other/taken.txt", "four");
  // Other is a real folder, so its two containers test only the last piece of the path, while
  // everything under Tree meets a link at the first piece.
  ASSERT_EQ(::mkdir((out / "Other").c_str(), 0755), 0);
  // A folder piece and a file's own name, each a link to somewhere else.
  ASSERT_EQ(::symlink(outside.path().c_str(), (out / "Tree").c_str()), 0);
  vqtest::writeFile(outside / "target.txt", "keep");
  ASSERT_EQ(::symlink((outside / "target.txt").c_str(), (out / "Other/taken.txt").c_str()), 0);

  const auto r = restoreInto(out.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Containers 1 and 2 both stop at the Tree link; 3 and 4 land. Even one skipped container is
  // enough for exit status 1.
  EXPECT_EQ(r.out, "2 container(s) restored into " + out.path() + ", 2 skipped\n");
  const std::string refused =
      ": " + out / "Tree" + " is a link; a restore never writes through one\n";
  EXPECT_EQ(r.err, "skipped " + in / "1" + refused + "skipped " + in / "2" + refused);
  EXPECT_EQ(vqtest::listDir(outside.path()), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(vqtest::readFile(outside / "target.txt"), "keep");
  EXPECT_EQ(vqtest::readFile(out / "Other/sub/ok.txt"), "three");
  // The link at taken.txt counts as a name in use: the content goes to a tagged name beside it and
  // the link's target keeps its "keep".
  EXPECT_EQ(vqtest::readFile(out / "Other/taken (restored).txt"), "four");
}

TEST_F(Placement, ALinkSwappedInWhileRestoringNeverLeadsOutside) {
  for (int i = 0; i < 8; ++i) {
    container("c" + std::to_string(i), "a/b/f" + std::to_string(i) + ".txt", "x");
  }
  // A racing thread turns "a" (and "a/b") into links to the outside folder
  // and back, as fast as it can, while restores run.
  std::atomic<bool> stop{false};
  const std::string a = out / "a";
  std::thread racer([&] {
    const std::string aside = out / "aside";
    while (!stop) {
      std::error_code ec;
      // The real folder must be moved away first, since symlink does not replace an existing name.
      // Removing "a" then deletes only the link, which frees the name for the way back. Errors are
      // ignored on purpose, because the restore changes the same names at the same time.
      fs::rename(a, aside, ec);
      (void)::symlink(outside.path().c_str(), a.c_str());
      (void)::symlink(outside.path().c_str(), (aside + "/b").c_str());
      fs::remove(a, ec);
      fs::rename(aside, a, ec);
      fs::remove(a + "/b", ec);
    }
  });
  int restored = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const auto r = restoreInto(out.path());
    // Runs may fail when they meet a link, so clean ones are counted for the failure message only.
    // The one requirement is that outside stays empty.
    restored += r.status == 0;
  }
  stop = true;
  racer.join();
  EXPECT_EQ(vqtest::listDir(outside.path()), std::vector<std::string>{})
      << "after " << restored << " clean runs";
}

TEST_F(Placement, ADestinationThatIsAFileIsRefusedUntouched) {
  container("1", "Tree/plain.txt", "one");
  vqtest::writeFile(outside / "file", "mine");
  ASSERT_EQ(::chmod((outside / "file").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((outside / "file").c_str(), (out / "link").c_str()), 0);
  for (const std::string& dest : {outside / "file", out / "link"}) {
    const auto r = restoreInto(dest);
    EXPECT_EQ(r.status, 1) << dest;
    EXPECT_EQ(r.err, "That is a file, not a folder\n") << dest;
    EXPECT_EQ(r.out, "") << dest;
    EXPECT_EQ(modeOf(outside / "file"), 0600u) << dest;
    EXPECT_EQ(vqtest::readFile(outside / "file"), "mine");
  }
}

TEST_F(Placement, ModesFollowTheUmask) {
  container("1", "Tree/private/secret.txt", "s");
  struct Case {
    std::string umask;
    unsigned file, folder;
  };
  // The expected modes are 0666 for files and 0777 for folders less the umask: 022 leaves 0644 and
  // 0755, 002 leaves 0664 and 0775.
  for (const Case& c :
       {Case{"077", 0600, 0700}, Case{"022", 0644, 0755}, Case{"002", 0664, 0775}}) {
    TempDir dest;
    const auto r = restoreInto(dest / "new", c.umask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(dest / "new"), c.folder) << c.umask;
    EXPECT_EQ(modeOf(dest / "new/Tree"), c.folder) << c.umask;
    EXPECT_EQ(modeOf(dest / "new/Tree/private"), c.folder) << c.umask;
    EXPECT_EQ(modeOf(dest / "new/Tree/private/secret.txt"), c.file) << c.umask;
  }
}

TEST_F(Placement, StaleHiddenFilesOfEarlierRestoresAreSwept) {
  container("1", "Tree/plain.txt", "one");
  ASSERT_EQ(::mkdir((out / "Tree").c_str(), 0755), 0);
  const std::string stale = out / "Tree/.velquin-restore-stale1";
  const std::string held = out / "Tree/.velquin-restore-held01";
  // This name parts from the hidden files' prefix at ".velquin-restor", so a sweep that matched
  // too short a prefix would delete it.
  const std::string other = out / "Tree/.velquin-restoration-notes";
  for (const auto& p : {stale, held, other}) {
    vqtest::writeFile(p, "left over");
    // All three get the same old time, so age cannot be what spares the held file or the notes.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  // A restore that still runs holds its hidden file locked.
  const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor, so it must stay open until the restore has returned;
  // closing it would let the sweep take the held file too.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  const auto r = restoreInto(out.path());
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(vqtest::exists(stale));
  EXPECT_TRUE(vqtest::exists(held));
  EXPECT_TRUE(vqtest::exists(other));
  EXPECT_EQ(vqtest::readFile(out / "Tree/plain.txt"), "one");
}

}  // namespace
