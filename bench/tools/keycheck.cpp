// Prints the key check of the master key in $VQ_KEY (standard base-64), for
// registering a benchmark's key with the reference server. The key comes
// through the environment so that it never stands on a command line.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "crypto.h"
#include "encoding.h"

int main() {
  const char* text = std::getenv("VQ_KEY");
  auto bytes = text != nullptr ? vq::base64Decode(text) : std::nullopt;
  if (!bytes || bytes->size() != vq::masterKeySize) {
    std::fputs("keycheck: VQ_KEY must hold 32 bytes in base-64\n", stderr);
    return 2;
  }
  std::printf("%s\n", vq::keyCheck(vq::SecretBytes(std::span<const uint8_t>(*bytes))).c_str());
  return 0;
}
