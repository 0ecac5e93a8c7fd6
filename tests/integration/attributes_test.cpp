// Permission bits go with a backup and come back with a restore, through
// the real binary and the reference server; setuid never does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "crypto.h"
#include "devserver.h"
#include "testutil.h"

namespace {

using vqtest::TempDir;

// The mask keeps setuid, setgid and sticky beside the nine permission bits, so a restored 04755
// would not pass for 0755. A failed stat is reported and gives 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Attributes, PermissionBitsComeBackWithoutSetuid) {
  if (vqtest::agentUnderWine()) GTEST_SKIP() << "modes are the Linux agent's";
  vqtest::DevServer server;
  auto key = vq::randomSecret(32);
  ASSERT_TRUE(key);
  ASSERT_EQ(server.command("account", {"--key-check", vq::keyCheck(*key)}).status, 0);
  TempDir work, home, into;
  // `mode` is set on the source and `restored` is expected after the restore; they differ only for
  // Tree/setuid, 04755 against 0755.
  struct Case {
    std::string rel;
    unsigned mode, restored;
  } cases[] = {
      {"Tree/private.txt", 0640, 0640},   {"Tree/run.sh", 0755, 0755},
      {"Tree/setuid", 04755, 0755},       {"Tree/read only.txt", 0444, 0444},
      {"Tree/sub/group.txt", 0660, 0660},
  };
  std::map<std::string, std::string> tree;
  for (const auto& c : cases) tree[c.rel] = "content of " + c.rel;
  vqtest::plantTree(work.path(), tree);
  // Done after the contents are written: chmod sets the exact bits whatever the umask, and a 0444
  // file could not be opened for writing by an ordinary user.
  for (const auto& c : cases) ASSERT_EQ(::chmod((work / c.rel).c_str(), c.mode), 0) << c.rel;

  vqtest::pairComputer(home.path(), server.base(), server.addDevice("linux"), *key, work / "Tree");
  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(home.path());
  const auto pass = vqtest::run({vqtest::binPath("velquin-backup"), "--sync-once"}, opts);
  ASSERT_EQ(pass.status, 0) << pass.err;
  const auto back =
      vqtest::run({vqtest::binPath("velquin-backup"), "--restore", into.path()}, opts);
  ASSERT_EQ(back.status, 0) << back.out << back.err;

  // Compares whole maps of path to content, so a missing, extra or altered file fails, before the
  // modes are checked.
  EXPECT_EQ(vqtest::filesUnder(into.path()), tree);
  for (const auto& c : cases) EXPECT_EQ(modeOf(into / c.rel), c.restored) << c.rel;
}

}  // namespace
