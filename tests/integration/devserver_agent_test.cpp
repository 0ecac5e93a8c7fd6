// End to end: the real agent, paired with the real reference server, backs
// up a folder in one headless pass, and `vqs decrypt` opens what the server
// stored — by the direct way and through the server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <random>

#include "agent_process.h"
#include "crypto.h"
#include "devserver.h"
#include "encoding.h"
#include "json.h"
#include "testutil.h"

namespace {

using vq::Json;
using vqtest::DevServer;
using vqtest::TempDir;

// A fixed seed gives the same bytes on each run; each byte is the low eight bits of one draw.
std::string randomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

// No connection, a status other than 200 and unreadable JSON all come back as a default Json. The
// caller's check of the list size then fails instead of the helper.
Json getJSON(const DevServer& s, const std::string& path, const std::string& code) {
  httplib::Client c(s.base());
  auto r = c.Get(path.c_str(), {{"Authorization", "Bearer " + code}});
  if (!r || r->status != 200) return Json();
  auto j = vq::parseJSON(r->body);
  return j ? *j : Json();
}

// One row of the parameterized test. The account options choose how uploads travel, and the two
// route strings are searched for in the server's log to prove that this way was taken.
struct Way {
  std::string name;
  std::vector<std::string> account;
  std::string usedRoute, unusedRoute;  // as the server logs them
};

class AgentWithDevServer : public ::testing::TestWithParam<Way> {};

// Follows one key and two files through the whole chain: the tool makes the key, the agent
// encrypts and uploads with it, and the tool decrypts what the server hands back. Server and
// folders are created inside the test, so the two ways share nothing.
TEST_P(AgentWithDevServer, SyncOnceBacksUpAFolderThatVqsDecrypts) {
  DevServer server;
  ASSERT_EQ(server.command("account", GetParam().account).status, 0);
  const std::string code = server.addDevice("laptop");

  // The recovery key, made by the tool, registered with the account.
  TempDir work;
  const auto newKey = vqtest::run({vqtest::binPath("vqs"), "new-key"});
  ASSERT_EQ(newKey.status, 0) << newKey.err;
  // The tool's output is used twice: saved as it is for `vqs decrypt`, and parsed into the key
  // bytes that go into the agent's config. Both ends must hold the same key for the decryption to
  // work.
  vqtest::writeFile(work / "key.txt", newKey.out);
  auto master = vq::parseRecoveryKey(newKey.out);
  ASSERT_TRUE(master) << master.error().message();
  // Runs after addDevice because it names the device "laptop". The account is given a check value
  // computed from the key, not the key itself.
  ASSERT_EQ(
      server.command("account", {"--key-check", vq::keyCheck(*master), "--key-device", "laptop"})
          .status,
      0);

  // The folder: a small file and one of several container frames.
  TempDir home;
  const std::string folder = work / "Documents";
  // The big file has 2 * 1048576 + 123 = 2097275 bytes, so it does not end on a whole MiB.
  const std::map<std::string, std::string> files = {
      {"notes.txt", "remember the milk\n"},
      {"photos/big.bin", randomData(2 * 1048576 + 123, 17)},
  };
  for (const auto& [rel, content] : files) vqtest::writeFile(folder + "/" + rel, content);

  // Pairing: what the control window would have saved.
  const Json config = {
      {"server_url", server.base()},
      {"device_token", code},
      {"username", "demo"},
      {"master_key", vq::base64Encode(master->span())},
      {"key_confirmed", true},
      {"folders", vq::Json::array({vqtest::neverSyncedFolder(folder)})},
  };
  // The config must be in place before the agent starts, since the headless pass has no window in
  // which to pair.
  vqtest::writeFile(home / ".config/velquin-stoweld/config.json", vq::writeJSONIndented(config));

  vqtest::RunOptions opts;
  opts.env = server.agentEnvFor(home.path());
  const auto pass = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  ASSERT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(pass.out, "sync complete — 2 file(s) uploaded, 0 failed\n") << pass.err;
  // Read before the test makes its own requests, so the routes found here come from the agent's
  // pass.
  const std::string log = server.process().err();
  EXPECT_NE(log.find(GetParam().usedRoute), std::string::npos) << log;
  EXPECT_EQ(log.find(GetParam().unusedRoute), std::string::npos) << log;

  const Json list = getJSON(server, "/api/stoweld/files", code);
  ASSERT_EQ(list.size(), files.size()) << list.dump();
  std::map<std::string, std::string> restored;
  for (const auto& f : list) {
    EXPECT_EQ(f["encrypted"], true);
    const std::string id = f["id"];
    httplib::Client c(server.base());
    auto r = c.Get(("/api/stoweld/files/" + id + "/download").c_str(),
                   {{"Authorization", "Bearer " + code}});
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->body.find("remember the milk"), std::string::npos) << "stored encrypted";
    vqtest::writeFile(work / (id + ".vqs"), r->body);
    // The decrypted content goes to the .out file, while the tool prints the metadata as JSON. The
    // original path is taken from that JSON, so it is checked as part of what was encrypted.
    const auto dec = vqtest::run({vqtest::binPath("vqs"), "decrypt", "--key-file", work / "key.txt",
                                  work / (id + ".vqs"), work / (id + ".out")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    auto meta = vq::parseJSON(dec.out);
    ASSERT_TRUE(meta) << dec.out;
    restored[(*meta)["path"].get<std::string>()] = vqtest::readFile(work / (id + ".out"));
  }
  for (const auto& [rel, content] : files) {
    // Stored paths start with the folder's own name: notes.txt comes back as
    // "Documents/notes.txt".
    ASSERT_TRUE(restored.count("Documents/" + rel)) << rel;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two megabytes of binary data.
    EXPECT_TRUE(restored["Documents/" + rel] == content) << rel;
  }

  // A second pass finds nothing new to send.
  const auto again = vqtest::run(vqtest::agentCommand({"--sync-once"}), opts);
  EXPECT_EQ(again.status, 0) << again.err;
  // The list still has two entries, so the second pass did not store the files again.
  EXPECT_EQ(getJSON(server, "/api/stoweld/files", code).size(), files.size());
  // The device code went out as a bearer token with the requests above and must not turn up in the
  // server's log.
  EXPECT_EQ(server.process().err().find(code), std::string::npos);
}

// The used route is matched with its 201, so it must have succeeded. The unused one has no status,
// so even a failed attempt would be noticed. The names become part of the test names, where gtest
// allows no spaces.
INSTANTIATE_TEST_SUITE_P(Ways, AgentWithDevServer,
                         ::testing::Values(Way{"Direct",
                                               {"--direct-upload", "yes"},
                                               "POST /api/files/direct-upload-complete 201",
                                               "POST /api/stoweld/upload"},
                                           Way{"ThroughTheServer",
                                               {"--direct-upload", "no"},
                                               "POST /api/stoweld/upload 201",
                                               "PUT /api/file/"}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
