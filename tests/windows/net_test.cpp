// The owners of loopback sockets on Windows: the user a process runs as,
// and whether a socket's owner is this process's user. Wine runs every
// program of a prefix as one user and names no socket's owning process, so
// two users are not seen here; the decision is tested with the values a
// Windows gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/windows/net_windows.h"

namespace {

using vq::platform::win::processUser;
using vq::platform::win::sameUser;

TEST(SocketOwners, ThisProcessRunsAsAUser) {
  const std::optional<std::string> self = processUser(::GetCurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->rfind("S-1-5-", 0), 0u) << *self;
  // An ended process or none at all has no user.
  EXPECT_FALSE(processUser(0xFFFFFFF0u));
}

TEST(SocketOwners, ASocketIsThisUsersWhenItsProcessRunsAsThisUser) {
  const std::string me = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string other = "S-1-5-21-1004336348-1177238915-682003330-1002";
  const std::string system = "S-1-5-18";
  struct Case {
    const char* name;
    uint64_t pid;
    std::optional<std::string> owner, self;
    bool own;
  };
  const Case cases[] = {
      {"this user's process", 4120, me, me, true},
      {"another user's process", 5232, other, me, false},
      {"a service of the system", 4, system, me, false},
      {"a process whose token cannot be read", 6010, std::nullopt, me, false},
      {"this process's own user unknown", 4120, me, std::nullopt, false},
      {"no owning process named (Wine)", 0, std::nullopt, me, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameUser(c.pid, c.owner, c.self), c.own);
  }
}

}  // namespace
