// Which of two versions is newer: the running agent and a newer program
// compare theirs when one hands over to the other.
#include "version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, NewerComparesNumberByNumber) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"0.9.1", "0.9.0", true},  {"0.10.0", "0.9.9", true}, {"1.0.0", "0.99.99", true},
      {"0.9.0", "0.9.0", false}, {"0.9.0", "0.9.1", false}, {"0.9", "0.9.0", false},
      {"0.9.0.1", "0.9", true},  {"0.9.0", "", true},       {"", "0.9.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::versionNewer(c.a, c.b), c.newer) << c.a << " after " << c.b;
  }
}

}  // namespace
