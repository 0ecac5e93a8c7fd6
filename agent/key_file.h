// The recovery key read from a file as a person saved it, for the commands
// that take `--key-file F` (`vqs`, `--restore`, `--verify`). "-" reads
// standard input, so a key never stands on a command line.
#pragma once

#include <string>

#include "error.h"
#include "secret_bytes.h"

namespace vq {

// The key in the file at `path` (see `recoveryKeyInFile`); errors begin with
// the file's name.
Result<SecretBytes> readRecoveryKeyFile(const std::string& path);

}  // namespace vq
