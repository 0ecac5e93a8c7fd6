// Tool of bench/walk.sh: the backup pass's folder walk over DIR, with the
// leave-out rules given after it (none: the walk as without rules), visiting
// every file it hands on and reading nothing. Prints the files visited and
// those left out, so that both takes can be checked to walk the same tree.
#include <cstdio>
#include <string>
#include <vector>

#include "rules.h"
#include "walk.h"

namespace {

struct Counter : vq::WalkVisitor {
  long files = 0, omitted = 0, failures = 0;
  void failure(const std::string&, const vq::Error&) override { ++failures; }
  void leftOut(const std::string&, const char*) override { ++omitted; }
  void leftOutFolder(const std::string&) override { ++omitted; }
  bool file(const std::string&, const vq::platform::DirEntry&) override {
    ++files;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_driver DIR [RULE...]\n");
    return 2;
  }
  auto rules = vq::parseLeaveOutRules(std::vector<std::string>(argv + 2, argv + argc));
  if (!rules) {
    std::fprintf(stderr, "%s\n", rules.error().message().c_str());
    return 2;
  }
  Counter counter;
  vq::walkTree(argv[1], vq::LeaveOut::of(*rules, false, 0), counter);
  std::printf("%ld files, %ld left out, %ld failures\n", counter.files, counter.omitted,
              counter.failures);
  return 0;
}
