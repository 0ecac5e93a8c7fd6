// Fuzzes the recovery-key parser, the key-file reader and base-32. Whatever
// is typed, parsing either gives a key whose formatted text is the typed
// text without separators (up to case), or fails with one of its two
// sentences; the key-file reader finds a key only where the whole text or
// one of its lines spells it, at least wherever the parser does.
#include <algorithm>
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

  vq::Result<vq::SecretBytes> inFile = vq::recoveryKeyInFile(typed);
  if (inFile) {
    const std::string spelled = canonical(vq::formatRecoveryKey(*inFile));
    std::string_view text = typed;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool found = canonical(text) == spelled;
    for (size_t start = 0; !found && start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      found = canonical(text.substr(start, end - start)) == spelled;
      start = end + 1;
    }
    check(found, "a key the text does not spell");
  } else {
    const std::string& m = inFile.error().message();
    check(m == "this file holds no recovery key" ||
              m == "the key's checksum does not match: a character is mistyped",
          "unexpected key-file message");
  }
  check(!key || (inFile && *inFile == *key), "the key-file reader missed what the parser read");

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
