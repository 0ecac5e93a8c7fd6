// Which socket is a connection's other end and which listen where a
// connection to 127.0.0.1 arrives, read from a table of sockets and owners
// as each system lists them.
#include "platform/socket_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vq::platform::SocketAddress;
using vq::platform::SocketRow;

SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  out.port = port;
  return out;
}

// Sets no address bytes: the defaults stand for the wildcard address, which the listener cases
// rely on.
SocketAddress anyV6(uint16_t port) {
  SocketAddress out;
  out.v6 = true;
  out.port = port;
  return out;
}

// The two ends of one connection. Port 8000 is also the one the listener test asks about.
const SocketAddress server = v4(127, 0, 0, 1, 8000), client = v4(127, 0, 0, 1, 50000);

// A listener has no other end, so its remote address stays default.
SocketRow listener(SocketAddress at, uint64_t owner) { return {at, {}, true, false, owner}; }
SocketRow connection(SocketAddress local, SocketAddress remote, uint64_t owner,
                     bool timeWait = false) {
  return {local, remote, false, timeWait, owner};
}

// The other end's row has the addresses swapped: its local address is `client` and its remote one
// `server`. A row in TIME_WAIT matches both yet yields no owner, even with 2 filled in.
TEST(SocketTable, PeerOwnerIsTheOwnerOfTheOtherEnd) {
  struct Case {
    std::string name;
    std::vector<SocketRow> rows;
    std::optional<uint64_t> owner;
  };
  const Case cases[] = {
      {"the client's end", {connection(server, client, 1), connection(client, server, 2)}, 2},
      {"only this end listed", {connection(server, client, 1)}, std::nullopt},
      {"the other end closed", {connection(client, server, 2, true)}, std::nullopt},
      {"another client's port", {connection(v4(127, 0, 0, 1, 50001), server, 2)}, std::nullopt},
      {"nothing listed", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::platform::peerOwner(c.rows, server, client), c.owner);
  }
}

TEST(SocketTable, ListenersWhereLoopbackConnectionsArrive) {
  struct Case {
    std::string name;
    std::vector<SocketRow> rows;
    std::vector<uint64_t> owners;
  };
  const Case cases[] = {
      {"on 127.0.0.1", {listener(server, 1)}, {1}},
      {"on every address", {listener(v4(0, 0, 0, 0, 8000), 3)}, {3}},
      {"on every IPv6 address", {listener(anyV6(8000), 4)}, {4}},
      {"two of them", {listener(server, 1), listener(v4(0, 0, 0, 0, 8000), 2)}, {1, 2}},
      {"another port", {listener(v4(127, 0, 0, 1, 8001), 1)}, {}},
      {"another address", {listener(v4(192, 168, 1, 2, 8000), 1)}, {}},
      {"a connection, not a listener", {connection(server, client, 1)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::platform::loopbackListenerOwners(c.rows, 8000), c.owners);
  }
}

}  // namespace
