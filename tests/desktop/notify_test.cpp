// Notifications against a notification server of the test's own on the
// suite's private session bus: what arrives, how replacement works, and
// that a server that never answers or no bus at all does not hold the
// caller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_support.h"
#include "platform/desktop.h"

namespace {

using dtest::json;
using Clock = std::chrono::steady_clock;

// Far below the D-Bus default call time-out (25 s).
constexpr auto heldAtMost = std::chrono::seconds(4);

// Starts the server program and waits for its ready line before a test goes on. The name is owned
// by then, so a notification sent right after construction finds a receiver. A failed start is
// recorded with EXPECT because an ASSERT macro returns from its function and cannot be used in a
// constructor.
struct Server {
  dtest::Peer peer;
  explicit Server(std::vector<std::string> flags = {})
      : peer([&] {
          // The program path goes in front of the flags, so {"--markup"} becomes the path followed
          // by "--markup".
          flags.insert(flags.begin(), dtest::peerPath("vq-notify-server"));
          return flags;
        }()) {
    EXPECT_TRUE(peer.nextEvent("ready")) << "the notification server did not start";
  }
};

TEST(Notify, TitleAndMessageArriveUnchanged) {
  VQ_REQUIRE_PRIVATE_BUS();
  Server server;
  const std::string message = "it's \"report\" $HOME; rm -rf ~ `id`\nline two & <b>bold</b> ünï";
  const std::string title = "Velquin \"$x\"; y\nz";
  vq::platform::notify("Velquin", message);
  const auto got = server.peer.nextEvent("notify");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["summary"], "Velquin");
  EXPECT_EQ((*got)["body"], message);
  EXPECT_EQ((*got)["app_name"], "Velquin Backup");
  EXPECT_EQ((*got)["replaces_id"], 0);
  EXPECT_EQ((*got)["desktop_entry"], "velquin-backup");
  // Width 48, height 48, 192 bytes a row (48 pixels of 4 bytes), alpha present, 8 bits a sample, 4
  // channels, and 48 rows of 192 bytes make 9216 bytes.
  EXPECT_EQ((*got)["image"], json::parse("[48,48,192,true,8,4,9216]"));

  vq::platform::notify(title, "x");
  const auto second = server.peer.nextEvent("notify");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["summary"], title);
}

TEST(Notify, ReplaceTakesThePlaceOfTheNamedNotification) {
  VQ_REQUIRE_PRIVATE_BUS();
  Server server;
  const std::string first = vq::platform::notifyReplace("", "Velquin", "Sending 2 files…");
  ASSERT_FALSE(first.empty());
  const std::string second = vq::platform::notifyReplace(first, "Velquin", "Sent to Velquin (2).");
  // The server answers a non-zero replaces_id with the same number, so equal identifiers show that
  // the first one was parsed and sent along.
  EXPECT_EQ(second, first);
  const auto a = server.peer.nextEvent("notify");
  const auto b = server.peer.nextEvent("notify");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["replaces_id"], 0);
  EXPECT_EQ((*b)["replaces_id"], std::stoul(first));
  EXPECT_EQ((*b)["body"], "Sent to Velquin (2).");
  // An identifier that is not one of ours starts a new notification.
  vq::platform::notifyReplace("not-a-number", "Velquin", "x");
  const auto c = server.peer.nextEvent("notify");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["replaces_id"], 0);
}

TEST(Notify, MarkupIsEscapedForServersThatReadIt) {
  VQ_REQUIRE_PRIVATE_BUS();
  Server server({"--markup"});
  vq::platform::notify("Velquin", "a <b>&</b> \"b\" 'c'");
  const auto got = server.peer.nextEvent("notify");
  ASSERT_TRUE(got);
  // Only the ampersand and the angle brackets are replaced, each once; both kinds of quote stay as
  // they are.
  EXPECT_EQ((*got)["body"], "a &lt;b&gt;&amp;&lt;/b&gt; \"b\" 'c'");
}

TEST(Notify, InvalidTextIsMadeValidRatherThanDropped) {
  VQ_REQUIRE_PRIVATE_BUS();
  Server server;
  // The length is given because the literal holds a NUL at index 10; without it the string would
  // end after "name". The 15 bytes are 10 before the NUL, the NUL itself and 4 for ".txt".
  vq::platform::notify("Velquin", std::string("bad \xff name\0.txt", 15));
  const auto got = server.peer.nextEvent("notify");
  ASSERT_TRUE(got);
  // The byte 0xFF, which UTF-8 never uses, becomes U+FFFD (three bytes), and the NUL is left out.
  EXPECT_EQ((*got)["body"], "bad \xEF\xBF\xBD name.txt");
}

TEST(Notify, ServerThatNeverAnswersDoesNotHoldTheCaller) {
  VQ_REQUIRE_PRIVATE_BUS();
  Server server({"--silent"});
  const auto start = Clock::now();
  // The server takes the call without replying, so there is no identifier to return and the result
  // is empty.
  EXPECT_EQ(vq::platform::notifyReplace("", "Velquin", "x"), "");
  EXPECT_LT(Clock::now() - start, heldAtMost);
}

TEST(Notify, NoServerOrNoBusReturnsAtOnce) {
  VQ_REQUIRE_PRIVATE_BUS();
  const auto start = Clock::now();
  // No Server is started in this test, so the bus is there but the call has no receiver.
  EXPECT_EQ(vq::platform::notifyReplace("", "Velquin", "nobody listens"), "");
  EXPECT_LT(Clock::now() - start, heldAtMost);

  vqtest::TempDir runtime;
  // The second half needs an environment without a bus, so it runs in a child: the bus address is
  // removed and the runtime folder is a new one with no bus socket in it.
  dtest::Peer noBus({dtest::peerPath("desktop-helper"), "notify", "Velquin", "x"},
                    {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                     {"XDG_RUNTIME_DIR", runtime.path()},
                     {"DISPLAY", ":97"}});
  // The helper's result line has no "event" member, so the first JSON line of any shape is
  // accepted.
  const auto got = noBus.next([](const json&) { return true; }, std::chrono::seconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["id"], "");
  // The helper measures around the call alone, so the time its process takes to start does not
  // count.
  EXPECT_LT((*got)["ms"].get<int>(), 1000);
  EXPECT_EQ(noBus.exitStatus(std::chrono::seconds(5)), 0);
}

}  // namespace
