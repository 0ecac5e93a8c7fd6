// The project's version comes in as a definition made from CMake's
// PROJECT_VERSION, so there is one place to change it.
#include "version.h"

namespace vq {

std::string_view programVersion() { return VELQUIN_VERSION; }

}  // namespace vq
