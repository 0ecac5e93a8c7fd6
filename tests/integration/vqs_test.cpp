// The vqs tool through the real binary: outputs, exact messages, exit
// statuses and what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <map>

#include "crypto.h"
#include "testutil.h"
#include "timeutil.h"
#include "version.h"

namespace {

using vqtest::TempDir;

// The key 00 01 … 1f, as the user saved it, and its key check.
constexpr char kRecovery[] =
    "AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PV5YL-UGE";
// Written out rather than computed with vq::keyCheck, so a change to the derivation fails here
// even if the tool and the library change together.
constexpr char kKeyCheck[] = "33370512c514754f770b66b3fc69d3638febf5c659ab2618b79c3dc7cdf4b153";
// Ends in a newline because the tests compare the whole of standard error, not a part of it.
constexpr char kBadKey[] = "this file wasn't encrypted with your recovery key\n";

// Repeatable bytes that look random. The generator starts from the same seed on each call, so
// equal lengths give equal content and a shorter result is the beginning of a longer one. The seed
// must not be 0, or every byte would be 0.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 88172645u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Every check goes through a child process: a test prepares files in its own temporary folder,
// runs the tool with vqs(), then looks at the exit status, both output streams and the files left
// behind.
class Vqs : public ::testing::Test {
 protected:
  vqtest::RunResult vqs(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{vqtest::binPath("vqs")};
    argv.insert(argv.end(), args.begin(), args.end());
    vqtest::RunOptions opts;
    opts.stdinData = input;
    return vqtest::run(argv, opts);
  }
  // Sets the access and the modification time to the same whole second. A failed ASSERT here
  // leaves this helper only, and the calling test goes on, marked as failed.
  void setMTime(const std::string& path, time_t t) {
    const struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  // Saved the way a user might: lower case, blanks, two lines.
  std::string keyFile() {
    std::string k = kRecovery;
    for (char& c : k)
      c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Six groups of five with their five dashes fill positions 0 to 34, so the line break falls
    // right after the sixth group, and the second line begins with the blank that was a dash.
    k.insert(35, "\n");
    vqtest::writeFile(dir / "key.txt", k + "\n");
    return dir / "key.txt";
  }
  // A real key with a valid checksum, just not the one the containers were made with. A refusal
  // then comes from the decryption, not from reading the key file.
  std::string otherKeyFile() {
    const auto r = vqs({"new-key"});
    vqtest::writeFile(dir / "other.txt", r.out);
    return dir / "other.txt";
  }

  TempDir dir;
};

TEST_F(Vqs, NewKeyPrintsAFreshRecoveryKey) {
  const auto a = vqs({"new-key"});
  const auto b = vqs({"new-key"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  // Eleven groups of five characters and one of three make 58; eleven dashes and the final newline
  // bring it to 70.
  ASSERT_EQ(a.out.size(), 70u);
  EXPECT_EQ(a.out.back(), '\n');
  EXPECT_NE(a.out, b.out);
  EXPECT_TRUE(vq::parseRecoveryKey(a.out).ok());
}

TEST_F(Vqs, KeyCheckFromFileOrStandardInput) {
  auto r = vqs({"keycheck", "--key-file", keyFile()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kKeyCheck) + "\n");
  // Covers two more forms at once: the value joined with an equals sign, and "-" for standard
  // input. The key arrives here without a newline at its end.
  r = vqs({"keycheck", "--key-file=-"}, kRecovery);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kKeyCheck) + "\n");
  // The file the page saves: a title, the key and a line of advice.
  vqtest::writeFile(dir / "velquin-recovery-key.txt",
                    "Velquin Stoweld recovery key\n\n" + std::string(kRecovery) +
                        "\n\nKeep this somewhere safe. Without it, your backups can't be opened "
                        "by anyone.\n");
  // The key has to be found between other lines of text, so the title and the advice must not be
  // taken for part of it.
  r = vqs({"keycheck", "--key-file", dir / "velquin-recovery-key.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kKeyCheck) + "\n");
}

TEST_F(Vqs, EncryptThenDecryptWithDefaults) {
  // One byte more than a chunk, so the content needs a second chunk holding a single byte, where a
  // mistake at the boundary would show.
  const std::string content = pattern(vq::chunkSize + 1);
  vqtest::writeFile(dir / "photo 1.jpg", content);
  // A fixed time that cannot be mistaken for the time of the test run, as it has to come back in
  // the metadata below.
  setMTime(dir / "photo 1.jpg", 1700000123);

  auto r = vqs({"encrypt", "--key-file", keyFile(), dir / "photo 1.jpg", dir / "photo.vqs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string container = vqtest::readFile(dir / "photo.vqs");
  EXPECT_EQ(container.substr(0, 4), "VQS1");
  // encryptedSize is checked as an upper limit, so a container may be smaller than it says but not
  // larger.
  EXPECT_LE(static_cast<int64_t>(container.size()),
            vq::encryptedSize(static_cast<int64_t>(content.size())));

  r = vqs({"decrypt", "--key-file", keyFile(), dir / "photo.vqs", dir / "back.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --name and --path, both are the file's own name: the folder it was read from does not
  // get into the container. The time is the one set on the file above.
  EXPECT_EQ(r.out, R"({"name":"photo 1.jpg","path":"photo 1.jpg","mtime":1700000123,"size":)" +
                       std::to_string(content.size()) + "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(vqtest::readFile(dir / "back.jpg") == content);
  // The whole folder is compared, so any additional file fails the test. key.txt is there because
  // keyFile() writes it.
  EXPECT_EQ(vqtest::listDir(dir.path()),
            (std::vector<std::string>{"back.jpg", "key.txt", "photo 1.jpg", "photo.vqs"}))
      << "no temporary file left";
}

TEST_F(Vqs, ChosenMetadataAndStandardStreams) {
  vqtest::writeFile(dir / "in", "<tiny & plain>");
  // Mixes "--path=value" with separate values, and gives a time before 1970 whose leading minus
  // sign must not make it look like an option.
  auto r = vqs({"encrypt", "--key-file", keyFile(), "--name", "a<b>.txt", "--path=Top/a<b>.txt",
                "--mtime", "-42", dir / "in", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  vqtest::writeFile(dir / "c.vqs", r.out);

  // Container from standard input, content to standard output: the
  // metadata goes to standard error then.
  r = vqs({"decrypt", "--key-file", keyFile(), "-", "-"}, r.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<tiny & plain>");
  EXPECT_EQ(r.err,
            "{\"name\":\"a\\u003cb\\u003e.txt\",\"path\":\"Top/a\\u003cb\\u003e.txt\","
            "\"mtime\":-42,\"size\":14}\n");
}

// A container written by an independent implementation of the format.
TEST_F(Vqs, DecryptsAContainerWrittenElsewhere) {
  // Fixed bytes guard the format itself: if encrypt and decrypt changed in the same way, the round
  // trips in the other tests would still pass, but this container would no longer open.
  const std::string hex =
      "56515331a0a1a2a3a4a5a6a7a8a9aaabacadaeaf00000057c18805175592c59470acc9e7f5527f9f6a74a027a848"
      "b1e65d2f16d2c03e8645af527e7b162077636d2e7475367220cd71c6c3f057d88fbf51652aaf48c238d51a5382"
      "981ecc0a182631088e9e317ed2258e3115e9587400000021b2fd237f381d03076c1aec45322225dab0bd26b727"
      "018250aaa7c98c2d731f1393";
  std::string bytes;
  // Two hex digits make one byte, so "a0" becomes 160 before the cast stores it in a char.
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  vqtest::writeFile(dir / "note.vqs", bytes);
  const auto r = vqs({"decrypt", "--key-file", keyFile(), dir / "note.vqs", dir / "note.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"name":"note.txt","path":"Docs/note.txt","mtime":1700000000,"size":17})"
                   "\n");
  EXPECT_EQ(vqtest::readFile(dir / "note.txt"), "hello, container\n");
}

// A failed decryption never replaces OUT and leaves no temporary file.
TEST_F(Vqs, FailedDecryptionLeavesOutputUntouched) {
  // Longer than one chunk, so in the cut container the first chunk is still whole and the damage
  // lies near the end, after content has already been decrypted.
  vqtest::writeFile(dir / "in", pattern(vq::chunkSize + 100));
  ASSERT_EQ(vqs({"encrypt", "--key-file", keyFile(), dir / "in", dir / "good.vqs"}).status, 0);
  const std::string good = vqtest::readFile(dir / "good.vqs");
  vqtest::writeFile(dir / "cut.vqs", good.substr(0, good.size() - 10));
  // Twelve bytes still begin with the right four letters but are too few for a container, so the
  // message is the one for a foreign file, not the one for damage.
  vqtest::writeFile(dir / "short.vqs", good.substr(0, 12));
  vqtest::writeFile(dir / "plain.vqs", "just some text that is long enough");

  // Building this table also writes key.txt and other.txt, so it has to come before the folder is
  // listed below; otherwise the two files would look like leftovers.
  struct Case {
    std::string container, key, message;
  } cases[] = {
      {"good.vqs", otherKeyFile(), kBadKey},
      {"cut.vqs", keyFile(), "a backup is damaged or incomplete, so it was skipped\n"},
      {"short.vqs", keyFile(), "this isn't an encrypted Velquin backup\n"},
      {"plain.vqs", keyFile(), "this isn't an encrypted Velquin backup\n"},
      {"missing.vqs", keyFile(), "open " + (dir / "missing.vqs") + ": No such file or directory\n"},
  };
  vqtest::writeFile(dir / "out", "previous content");
  const auto before = vqtest::listDir(dir.path());
  // All the cases write to the same "out", so its earlier content has to survive each of them in
  // turn.
  for (const auto& c : cases) {
    const auto r = vqs({"decrypt", "--key-file", c.key, dir / c.container, dir / "out"});
    EXPECT_EQ(r.status, 1) << c.container;
    EXPECT_EQ(r.err, c.message) << c.container;
    EXPECT_EQ(r.out, "") << c.container;
    EXPECT_EQ(vqtest::readFile(dir / "out"), "previous content") << c.container;
    EXPECT_EQ(vqtest::listDir(dir.path()), before) << c.container;
  }
}

TEST_F(Vqs, KeyFileProblems) {
  vqtest::writeFile(dir / "in", "x");
  std::string typo = kRecovery;
  // B is as valid a character as the A it replaces, so only the checksum can reveal the mistake.
  typo[0] = 'B';
  vqtest::writeFile(dir / "typo.txt", typo);
  // 60 of the 69 characters: too few for a key, which is reported differently from a mistyped one.
  vqtest::writeFile(dir / "short.txt", std::string(kRecovery).substr(0, 60));
  // Made of valid key characters, so the refusal is for its size and not for what it contains.
  vqtest::writeFile(dir / "huge.txt", std::string(100000, 'A'));
  struct Case {
    std::string keyFile, message;
  } cases[] = {
      {dir / "typo.txt",
       dir / "typo.txt" + ": the key's checksum does not match: a character is mistyped\n"},
      {dir / "short.txt", dir / "short.txt" + ": this file holds no recovery key\n"},
      {dir / "huge.txt", dir / "huge.txt" + " is too large to hold a recovery key\n"},
      {dir / "none.txt", "open " + (dir / "none.txt") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Both commands read the key file, and encrypt has an output besides: with a bad key it must
    // not create out.vqs.
    for (const char* cmd : {"keycheck", "encrypt"}) {
      std::vector<std::string> args{cmd, "--key-file", c.keyFile};
      if (std::string(cmd) == "encrypt") {
        args.push_back(dir / "in");
        args.push_back(dir / "out.vqs");
      }
      const auto r = vqs(args);
      EXPECT_EQ(r.status, 1) << cmd << " " << c.keyFile;
      EXPECT_EQ(r.err, c.message) << cmd;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(vqtest::exists(dir / "out.vqs"));
    }
  }
}

// Status 2 is for a command line that makes no sense, while 1 is for a sound one that failed, so a
// script can tell them apart.
TEST_F(Vqs, WrongUsageExitsTwo) {
  const std::string k = keyFile();
  // The key file is real, but the test creates none of the files named "a", "b" or "in". Opening a
  // missing file would give status 1, so a 2 shows that the arguments were refused first. Where
  // both key and container are "-", two inputs would have to share standard input.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help-me"},
      {"new-key", "extra"},
      {"keycheck"},
      {"keycheck", "--key-file"},
      {"keycheck", "--key", k},
      {"keycheck", "--key-file", k, "--key-file", k},
      {"encrypt", "--key-file", k, "in"},
      {"encrypt", "--key-file", k, "a", "b", "c"},
      {"encrypt", "--key-file", k, "--mtime", "soon", "a", "b"},
      {"encrypt", "--key-file", k, "--mtime", "12x", "a", "b"},
      {"encrypt", "--key-file", k, "-", "b"},
      {"decrypt", "--key-file", k, "--name", "n", "a", "b"},
      {"decrypt", "--key-file", "-", "-", "b"},
      {"decrypt", "a", "b"},
      {"restore", "--key-file", k, "in"},
      {"restore", "--key-file", k, "-", "out"},
      {"restore", "in", "out"},
      {"restore", "--key-file", k, "--as-of", "2026-02-30", "in", "out"},
      {"restore", "--key-file", k, "--as-of", "in", "out"},
      {"restore", "--key-file", k, "--newest=yes", "in", "out"},
      {"restore", "--key-file", k, "--path", "", "in", "out"},
      {"--frobnicate"},
      {"-x", "new-key"},
  };
  for (const auto& args : cases) {
    const auto r = vqs(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << shown;
    // Usage shown because of a mistake goes to standard error, so a caller that reads the output
    // does not take it for a result.
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(Vqs, HelpAndVersionPrintOnStandardOutput) {
  for (const char* ask : {"--help", "-h"}) {
    const auto r = vqs({ask});
    EXPECT_EQ(r.status, 0) << ask;
    EXPECT_EQ(r.err, "") << ask;
    // rfind with position 0 can match only at the start, so nothing may come before the usage
    // text.
    EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u) << ask << r.out;
    for (const char* command : {"new-key", "keycheck", "encrypt", "decrypt", "restore"}) {
      EXPECT_NE(r.out.find("vqs " + std::string(command)), std::string::npos) << command;
    }
  }
  const auto r = vqs({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vqs " + std::string(vq::programVersion()) + "\n");
  EXPECT_EQ(r.err, "");
}

// The offline kit: containers downloaded by hand under any names, a folder
// given as the tree their metadata describes.
TEST_F(Vqs, RestoreTurnsAFolderOfContainersIntoTheTree) {
  const std::string k = keyFile();
  struct Stored {
    std::string file;  // the name it was downloaded under
    std::string path;  // the stored path
    std::string content;
    time_t mtime;
  };
  // One plain file, one of a byte over 1 MiB in nested folders, a name with characters some file
  // systems refuse, and an absolute path. The download names have nothing to do with the stored
  // paths, so the tree can come only from the metadata.
  const Stored stored[] = {
      {"download (1)", "Tree/plain.txt", "plain\n", 1500000000},
      {"x.bin", "Tree/a/b/deep.bin", pattern(1048577), 1500003600},
      {"quote", "Tree/quo\"te: yes?.txt", "kept", 1500007200},
      {"abs", "/etc/abs.txt", "absolute lands inside", 1500010800},
  };
  TempDir in, out;
  for (const auto& s : stored) {
    // The same source file is rewritten for each entry; path and time are given as options, so its
    // own do not matter.
    vqtest::writeFile(dir / "plain", s.content);
    const auto r = vqs({"encrypt", "--key-file", k, "--path", s.path, "--mtime",
                        std::to_string(s.mtime), dir / "plain", in / s.file});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A crafted path that climbs out, a damaged container, and a stray file.
  vqtest::writeFile(dir / "plain", "escaped");
  // encrypt stores the path as given and must succeed here; refusing to leave the output folder is
  // up to restore.
  ASSERT_EQ(
      vqs({"encrypt", "--key-file", k, "--path", "../../escaped.txt", dir / "plain", in / "climb"})
          .status,
      0);
  std::string damaged = vqtest::readFile(in / "x.bin");
  // One flipped bit in the middle leaves the beginning intact, so the file is still recognised as
  // a container and reported as damaged. x.bin itself stays good.
  damaged[damaged.size() / 2] ^= 1;
  vqtest::writeFile(in / "x damaged.bin", damaged);
  vqtest::writeFile(in / "notes.txt", "not a backup");

  const auto r = vqs({"restore", "--key-file=-", in.path(), out.path()}, kRecovery);
  // Skipped files make the status 1 even though the rest was restored: of the seven files in the
  // folder, four are placed and three skipped.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "4 container(s) restored into " + out.path() + ", 3 skipped\n");
  // The messages come in the order of the file names, which makes the whole text comparable.
  EXPECT_EQ(r.err, "skipped " + in / "climb" + ": unsafe path in backup\n" +  //
                       "skipped " + in / "notes.txt" +
                       ": this isn't an encrypted Velquin backup\n" + "skipped " +
                       in / "x damaged.bin" +
                       ": a backup is damaged or incomplete, so it was skipped\n");
  for (const auto& s : stored) {
    // An absolute path is placed below the output folder without its first slash: "/etc/abs.txt"
    // becomes "etc/abs.txt" there.
    const std::string rel = s.path.front() == '/' ? s.path.substr(1) : s.path;
    EXPECT_TRUE(vqtest::readFile(out / rel) == s.content) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((out / rel).c_str(), &st), 0) << rel;
    // The file gets its stored time back, not the time of the restore.
    EXPECT_EQ(st.st_mtim.tv_sec, s.mtime) << rel;
  }
  EXPECT_EQ(vqtest::listDir(out.path()), (std::vector<std::string>{"Tree", "etc"}));
  EXPECT_EQ(vqtest::listDir(out / "Tree"),
            (std::vector<std::string>{"a", "plain.txt", "quo\"te: yes?.txt"}));
  EXPECT_FALSE(vqtest::exists(out / "../escaped.txt"));
  EXPECT_FALSE(vqtest::exists(in / "../escaped.txt"));

  // Another account's key: the first containers all refuse it, so the run
  // stops there and says why.
  TempDir elsewhere;
  const auto wrong = vqs({"restore", "--key-file", otherKeyFile(), in.path(), elsewhere.path()});
  EXPECT_EQ(wrong.status, 4) << wrong.err;
  EXPECT_EQ(wrong.out, "");
  // The first three names in order are listed, then the run ends without reaching notes.txt.
  // "climb" now fails on the key rather than its path, because the path cannot be read until the
  // container opens.
  EXPECT_EQ(wrong.err, "skipped " + in / "abs" + ": " + kBadKey + "skipped " + in / "climb" + ": " +
                           kBadKey + "skipped " + in / "download (1)" + ": " + kBadKey +
                           "This recovery key does not belong to this account\n");
  EXPECT_TRUE(vqtest::listDir(elsewhere.path()).empty());

  // Again: nothing replaced, a tagged copy beside each file.
  const auto again = vqs({"restore", "--key-file", k, in.path(), out.path()});
  // Still 1, as the same three files are skipped again; the copies made beside existing files do
  // not count as failures.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(vqtest::readFile(out / "Tree/plain (restored).txt"), "plain\n");
  EXPECT_EQ(vqtest::readFile(out / "Tree/plain.txt"), "plain\n");
}

// The same filters as the agent's restore: folders, a day, the newest only;
// the versions of a path placed newest first.
TEST_F(Vqs, RestoreTakesTheAgentsFilters) {
  const std::string k = keyFile();
  // Downloaded under names whose order is not the versions' order.
  struct Stored {
    std::string file, path, content;
    int64_t mtime;
  };
  // In name order the versions come as two, three, one. Placing them in that order would give
  // "version two" the plain name, so the expected results hold only if the stored times decide.
  const Stored stored[] = {
      {"a", "Docs/report.txt", "version two", 1700000000 + 2 * 86400},
      {"b", "Docs/report.txt", "version three", 1700000000 + 3 * 86400},
      {"c", "Docs/report.txt", "version one", 1700000000 + 86400},
      {"d", "Photos/p.jpg", "photo", 1700000000},
  };
  TempDir in;
  for (const auto& s : stored) {
    vqtest::writeFile(dir / "plain", s.content);
    ASSERT_EQ(vqs({"encrypt", "--key-file", k, "--path", s.path, "--mtime", std::to_string(s.mtime),
                   dir / "plain", in / s.file})
                  .status,
              0);
  }
  vqtest::writeFile(in / "notes.txt", "not a backup");
  // Turns a time into the day that --as-of takes: the first ten characters of the program's own
  // log stamp, with dashes for slashes. Using that formatter avoids a fixed date that might be off
  // by one in another time zone.
  const auto dayOf = [](int64_t t) {
    std::string d = vq::formatLogStamp(vq::Time::fromUnix(t, 0)).substr(0, 10);
    std::replace(d.begin(), d.end(), '/', '-');
    return d;
  };
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> filters;
    Files want;
    int status;
  };
  // With --path the stray notes.txt is no failure and the status is 0; without it the file is
  // reported and the status is 1. The --as-of day counts as a whole: version two, changed on that
  // day, is taken, and version three, a day later, is not. On the first day no report existed yet,
  // which leaves the photo.
  const std::vector<Case> cases = {
      {{"--newest"}, {{"Docs/report.txt", "version three"}, {"Photos/p.jpg", "photo"}}, 1},
      {{"--path", "Docs"},
       {{"Docs/report.txt", "version three"},
        {"Docs/report (restored).txt", "version two"},
        {"Docs/report (restored 2).txt", "version one"}},
       0},
      {{"--path", "Docs/report.txt", "--as-of", dayOf(1700000000 + 2 * 86400)},
       {{"Docs/report.txt", "version two"}},
       0},
      {{"--as-of", dayOf(1700000000)}, {{"Photos/p.jpg", "photo"}}, 1},
  };
  for (const auto& c : cases) {
    // A new output folder for each case, so a "(restored)" name comes from several versions in one
    // run and not from files of the case before.
    TempDir out;
    std::vector<std::string> args = {"restore", "--key-file", k};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    args.push_back(in.path());
    args.push_back(out.path());
    const auto r = vqs(args);
    EXPECT_EQ(r.status, c.status) << c.filters[0] << r.err;
    // Compares names and contents of the whole tree, so a version placed under the wrong name
    // fails as surely as a missing one.
    EXPECT_EQ(vqtest::filesUnder(out.path()), c.want) << c.filters[0];
    // Without a path, what does not open is named as before.
    if (c.status == 1) {
      EXPECT_NE(r.err.find("skipped " + in / "notes.txt"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
