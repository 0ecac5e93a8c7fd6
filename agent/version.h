// The program's version: the project's one version (CMakeLists.txt), which
// `--version`, the Windows version resource and the packages all read.
#pragma once

#include <string_view>

namespace vq {

std::string_view programVersion();

}  // namespace vq
