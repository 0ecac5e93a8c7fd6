/*
 * Gathers the whole input, from a regular file or standard input, in a bounded SecretBytes buffer,
 * then leaves finding the key in that text to recoveryKeyInFile.
 */
#include "key_file.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "crypto.h"
#include "platform/files.h"
#include "stream.h"

namespace vq {

namespace {

// A key file is a few lines; anything much larger is not one.
constexpr size_t maxKeyFileSize = 64 * 1024;

}  // namespace

Result<SecretBytes> readRecoveryKeyFile(const std::string& path) {
  const std::string name = path == "-" ? "standard input" : path;
  std::unique_ptr<Reader> reader;
  if (path == "-") {
    reader = std::make_unique<FileReader>(stdin, name);
  } else {
    Result<platform::OpenFile> file = platform::openRegularFile(path);
    if (!file) return file.error();
    reader = std::make_unique<FileReader>(file->stream, path);
  }
  // The extra byte tells an input of exactly 65536 bytes, which is accepted, from a longer one,
  // which brings got to 65537.
  SecretBytes buf(maxKeyFileSize + 1);
  size_t got = 0;
  while (got < buf.size()) {
    // A read may bring fewer bytes than asked for, so only 0 counts as the end.
    Result<size_t> n = reader->read({buf.data() + got, buf.size() - got});
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  if (got > maxKeyFileSize) return Error::make(name + " is too large to hold a recovery key");
  Result<SecretBytes> key =
      recoveryKeyInFile(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
  if (!key) return Error::prefixed(name, key.error());
  return key;
}

}  // namespace vq
