// Fuzzes the recovery-key parser and base-32. Whatever is typed, parsing
// either gives a key whose formatted text is the typed text without
// separators (up to case), or fails with one of its two sentences.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto.h"
#include "fuzz_input.h"

namespace {

using vqfuzz::check;

std::string canonical(std::string_view typed) {
  std::string out;
  for (const char c : typed) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  vq::Result<vq::SecretBytes> key = vq::parseRecoveryKey(typed);
  if (key) {
    check(key->size() == vq::masterKeySize, "key size");
    const std::string text = vq::formatRecoveryKey(*key);
    check(text.size() == 69, "text length");
    check(canonical(text) == canonical(typed), "not the one spelling of the key");
    vq::Result<vq::SecretBytes> again = vq::parseRecoveryKey(text);
    check(again.ok() && *again == *key, "formatted key does not parse back");
  } else {
    const std::string& m = key.error().message();
    check(m == "that doesn't look like a recovery key — check for a missing or mistyped "
               "character" ||
              m == "that recovery key has a typo — check it against your saved copy",
          "unexpected message");
  }

  // Base-32 of the raw input round-trips; decoding accepts only what some
  // encoding produces.
  const std::span<const uint8_t> bytes(data, size);
  const std::string enc = vq::b32Encode(bytes);
  const auto dec = vq::b32Decode(enc);
  check(dec && dec->size() == size && std::equal(dec->begin(), dec->end(), data), "b32");
  if (const auto d = vq::b32Decode(typed)) {
    const std::string back = vq::b32Encode(*d);
    check(back.size() == typed.size(), "decoded length");
  }
  return 0;
}
