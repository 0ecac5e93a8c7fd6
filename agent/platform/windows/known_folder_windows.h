// The user's folders as the shell names them (Desktop, Send To, Downloads…).
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "../../error.h"

namespace vq::platform::win {

// The folder's path; the error reads "cannot find the `what` folder".
Result<std::string> knownFolder(const KNOWNFOLDERID& id, const char* what);

}  // namespace vq::platform::win
