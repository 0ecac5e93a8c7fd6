// Listening on loopback: a port this program listens on is its own until it
// closes it, on both systems (on Windows the default socket options would
// let a second listener share it).
#include <gtest/gtest.h>

#include <string>

#include "server/http_server.h"

namespace {

TEST(Listener, SecondListenerOnThePortIsRefusedUntilTheFirstCloses) {
  auto first = vq::server::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = vq::server::listenTCP(address);
  EXPECT_FALSE(second) << "a second listener took " << address;
  first->reset();
  auto again = vq::server::listenTCP(address);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
