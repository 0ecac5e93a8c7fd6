// The program's version: the project's one version (CMakeLists.txt), which
// `--version`, the Windows version resource and the packages all read, and
// which a running agent and a newer program compare when one hands over to
// the other.
#pragma once

#include <string_view>

namespace vq {

std::string_view programVersion();

// Whether version `a` ("1.10.2") comes after `b`: compared number by
// number, a missing number counting as 0.
bool versionNewer(std::string_view a, std::string_view b);

}  // namespace vq
