// The cryptographic primitives against published vectors, base-32, the
// recovery key and the key check.
#include "crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "encoding.h"
#include "json.h"
#include "testutil.h"

namespace vq {
namespace {

// Reads two digits per byte, high half first: in "4F", '4' gives 4 and 'F' folds to 'f', 15, so
// the byte is 0x4f. An empty string gives an empty vector. Characters are not checked, so the
// input must be hex.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Testing i + 1 rather than subtracting from size() avoids unsigned wrap-around on an empty
  // string. An odd last digit has no partner and is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  }
  return out;
}

// The first argument is taken by value and grown, so the caller's vector stays as it was.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A parse failure is recorded without stopping the test, and an empty document goes back to the
// caller. The error text is read only when the expectation fails, since the streamed part is not
// evaluated otherwise.
Json loadVectors(const std::string& name) {
  const std::string text = vqtest::readFile(vqtest::sharedPath("testvectors/wycheproof/" + name));
  Result<Json> doc = parseJSON(text);
  EXPECT_TRUE(doc.ok()) << name << ": " << doc.error().message();
  return doc.ok() ? *doc : Json();
}

// The bytes 00 to 1f in order. kSequentialRecovery and kSequentialKeyCheck were computed for
// exactly this key, so the three must change together.
SecretBytes sequentialKey() {
  SecretBytes key(32);
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(i);
  return key;
}

// ---------------------------------------------------------------------------

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(hexEncode(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(sha256(bytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  // An empty piece in mid-stream, with a null data pointer, must leave the running hash as it was.
  // The digest depends on the joined bytes and not on how they were split.
  h.update(std::string_view());
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256(bytesOf("abc")));
}

TEST(Random, FreshBytesOfTheAskedSize) {
  Result<std::vector<uint8_t>> a = randomBytes(32);
  Result<std::vector<uint8_t>> b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are equal with probability 2^-256, so equality here means that
  // the source repeats itself.
  EXPECT_NE(*a, *b);
  Result<SecretBytes> key = randomSecret(32);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // Asking for nothing succeeds with an empty vector and is not an error.
  EXPECT_TRUE(randomBytes(0)->empty());
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token2", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The arguments are swapped and passed as bytes, so each row also checks the other order. This
    // matters where the lengths differ, as a comparison bounded by one side's length could take
    // "token" for "token2".
    EXPECT_EQ(constantTimeEqual(bytesOf(c.b), bytesOf(c.a)), c.equal);
  }
}

// Every 256-bit key, 96-bit nonce, 128-bit tag case: valid ones must seal to
// the published bytes and open again; invalid ones must not open.
TEST(AesGcm, WycheproofVectors) {
  const Json doc = loadVectors("aes_gcm_test.json");
  size_t valid = 0, invalid = 0;
  for (const Json& group : doc["testGroups"]) {
    // Groups of other sizes are passed over without a trace, which is why the test counts the
    // cases it did run.
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const Json& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto key = unhex(t["key"].get<std::string>());
      const auto iv = unhex(t["iv"].get<std::string>());
      const auto aad = unhex(t["aad"].get<std::string>());
      const auto msg = unhex(t["msg"].get<std::string>());
      // The file keeps ciphertext and tag apart, while aesGcmSeal returns and aesGcmOpen takes one
      // buffer with the tag last.
      const auto sealed =
          concat(unhex(t["ct"].get<std::string>()), unhex(t["tag"].get<std::string>()));
      // Opened before the result is looked at, so valid and invalid cases go through the same call
      // with the same layout.
      Result<SecretBytes> opened = aesGcmOpen(key, iv, aad, sealed);
      if (t["result"] == "valid") {
        ++valid;
        Result<std::vector<uint8_t>> out = aesGcmSeal(key, iv, aad, msg);
        // ASSERT leaves the whole test here, as the next line dereferences the result and must not
        // run on an error.
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(hexEncode(*out), hexEncode(sealed));
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(hexEncode(opened->span()), hexEncode(msg));
      } else {
        ++invalid;
        EXPECT_FALSE(opened) << t["comment"];
        // EXPECT_FALSE does not stop the test, so this guard keeps error() from being asked of a
        // result that holds a value.
        if (!opened) {
          EXPECT_EQ(opened.error().message(), "message authentication failed");
        }
      }
    }
  }
  // Without these counts the test would pass having checked nothing, for instance if the size
  // filter matched no group.
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
}

TEST(AesGcm, InPlaceSealAndRefusedInputs) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto nonce = frameNonce(7);
  Result<Aead> aead = Aead::make(key);
  ASSERT_TRUE(aead);

  std::vector<uint8_t> buf(100 + gcmTagSize);
  for (size_t i = 0; i < 100; ++i) buf[i] = static_cast<uint8_t>(i);
  // Copied before sealing, because the in-place call overwrites these 100 bytes with ciphertext.
  const std::vector<uint8_t> plain(buf.begin(), buf.begin() + 100);
  // seal returns an error that tests true on failure, so false means success; open below is the
  // other way round and tests true on success. The input is the front of buf and the output all of
  // it, leaving room for the tag behind the message.
  ASSERT_FALSE(aead->seal(nonce, bytesOf("ad"), {buf.data(), 100}, buf));
  // GCM is deterministic: the same key, nonce, additional data and message give the same bytes, so
  // the two ways of sealing can be compared directly.
  EXPECT_EQ(buf, *aesGcmSeal(key, nonce, bytesOf("ad"), plain)) << "in place == out of place";

  std::vector<uint8_t> out(100);
  EXPECT_TRUE(aead->open(nonce, bytesOf("ad"), buf, out));
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(aead->open(nonce, bytesOf("ae"), buf, out)) << "other additional data";
  EXPECT_FALSE(aead->open(frameNonce(8), bytesOf("ad"), buf, out)) << "other nonce";
  // Input shorter than a tag cannot hold even an empty message. It has to be refused before a
  // message length is worked out, since the unsigned subtraction would wrap.
  EXPECT_FALSE(aead->open(nonce, bytesOf("ad"), std::span(buf).first(gcmTagSize - 1), out));
  EXPECT_FALSE(aead->open(std::span(nonce).first(8), bytesOf("ad"), buf, out));
  // The output must hold the 100 message bytes and the tag, so 50 bytes are refused. True stands
  // for the error here.
  EXPECT_TRUE(aead->seal(nonce, {}, plain, std::span(out).first(50))) << "output too small";

  // 16 bytes would be a proper AES-128 key, but only 256-bit keys are taken. The same rule holds
  // through aesGcmSeal, where one byte too few is an error.
  EXPECT_FALSE(Aead::make(std::span(key).first(16)));
  EXPECT_FALSE(aesGcmSeal(std::span(key).first(31), nonce, {}, plain));
}

// Valid cases must derive the published output; the invalid ones ask for
// more than 255 × 32 bytes and must be refused.
TEST(Hkdf, WycheproofVectors) {
  const Json doc = loadVectors("hkdf_sha256_test.json");
  size_t valid = 0, invalid = 0, emptySalt = 0;
  for (const Json& group : doc["testGroups"]) {
    for (const Json& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto ikm = unhex(t["ikm"].get<std::string>());
      const auto salt = unhex(t["salt"].get<std::string>());
      const auto info = unhex(t["info"].get<std::string>());
      Result<SecretBytes> okm = hkdfSha256(ikm, salt, info, t["size"].get<size_t>());
      if (t["result"] == "valid") {
        ++valid;
        // Adds 1 for an empty salt and 0 otherwise. The check after the loops makes sure that this
        // accepted edge case really occurred among the valid vectors.
        emptySalt += salt.empty();
        ASSERT_TRUE(okm) << okm.error().message();
        EXPECT_EQ(hexEncode(okm->span()), t["okm"].get<std::string>());
      } else {
        ++invalid;
        EXPECT_FALSE(okm);
      }
    }
  }
  EXPECT_GT(valid, 0u);
  EXPECT_GT(invalid, 0u);
  EXPECT_GT(emptySalt, 0u);
  // The lower end of the length range: zero bytes of output are refused, just as lengths above
  // 8160 are.
  EXPECT_FALSE(hkdfSha256(bytesOf("k"), {}, {}, 0));
  EXPECT_TRUE(hkdfSha256({}, {}, {}, 32)) << "empty input key material is allowed";
}

// ---------------------------------------------------------------------------

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  // Without padding, 1 to 5 bytes take 2, 4, 5, 7 and 8 characters. For "f", 0x66 is 01100110: the
  // first five bits, 01100, are 12 or 'M', and the remaining 110 is filled up with zeros to 11000,
  // 24 or 'Y'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(b32Encode(bytesOf(plain)), text);
    auto back = b32Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Covers each byte value, and a length that is no multiple of five: 2048 bits need 410
  // characters, the last one carrying 3 bits.
  EXPECT_EQ(b32Decode(b32Encode(all)), all);
}

TEST(Base32, RefusesWhatNoEncodingProduces) {
  // 1, 3, 6 or 9 characters leave at least five bits beyond the last whole byte, a character no
  // encoder would write. Lower case and separators are refused too, so tolerance for typed text
  // belongs to parseRecoveryKey and not to b32Decode.
  for (const std::string bad : {"MY======", "my", "M0", "M1", "M8", "M9", "MY=", "A", "ABC",
                                "ABCDEF", "MZXW6YTBO", "MZ XQ", "MZ-XQ"}) {
    EXPECT_FALSE(b32Decode(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------

constexpr char kNotKey[] =
    "that doesn't look like a recovery key — check for a missing or mistyped character";
// Expected when the text has the form of a key but its checksum disagrees; kNotKey is for text
// that does not have that form.
constexpr char kTypo[] = "that recovery key has a typo — check it against your saved copy";

// Computed independently from the definition (SHA-256 checksum, RFC 4648
// base-32, HKDF-SHA-256 with the key-check label) for the key 00 01 … 1f.
constexpr char kSequentialRecovery[] =
    "AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PV5YL-UGE";
constexpr char kSequentialKeyCheck[] =
    "33370512c514754f770b66b3fc69d3638febf5c659ab2618b79c3dc7cdf4b153";

TEST(RecoveryKey, KnownKeyFormatsToKnownText) {
  EXPECT_EQ(formatRecoveryKey(sequentialKey()), kSequentialRecovery);
}

TEST(RecoveryKey, FormatThenParseGivesTheKeyBack) {
  for (int i = 0; i < 50; ++i) {
    Result<SecretBytes> key = randomSecret(32);
    ASSERT_TRUE(key);
    const std::string text = formatRecoveryKey(*key);
    // 32 key bytes and 4 checksum bytes are 288 bits, or 58 characters. In groups of five that is
    // eleven full groups and one of three, joined by 11 dashes: 58 + 11 = 69.
    ASSERT_EQ(text.size(), 69u) << text;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      // Five characters and a dash repeat every six places, so dashes stand at 5, 11 and so on up
      // to 65.
      const bool dash = pos % 6 == 5;
      EXPECT_EQ(text[pos] == '-', dash) << text << " at " << pos;
      if (!dash) {
        EXPECT_NE(std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(text[pos]),
                  std::string::npos);
      }
    }
    Result<SecretBytes> back = parseRecoveryKey(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == *key);
  }
}

TEST(RecoveryKey, TypingVariantsParseToTheSameKey) {
  const std::string k = kSequentialRecovery;
  std::string lower = k, spaced = k, bare, lines, messy;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  for (const char c : k) bare += c == '-' ? std::string() : std::string(1, c);
  // Dashes stand at 5, 11, 17 and so on, so i % 12 == 11 picks every second one, at 11, 23, 35, 47
  // and 59. Those become line ends, giving two groups to a line.
  for (size_t i = 0; i < k.size(); ++i)
    lines += k[i] == '-' ? (i % 12 == 11 ? "\r\n" : "-") : std::string(1, k[i]);
  // Alternates the case and puts a run of separators after characters 3, 10, 17 and so on, so
  // breaks also fall inside groups. The parser may not rely on where separators stand.
  for (size_t i = 0; i < bare.size(); ++i) {
    messy += i % 2 ? static_cast<char>(std::tolower(static_cast<unsigned char>(bare[i]))) : bare[i];
    if (i % 7 == 3) messy += "\t- \n";
  }
  for (const std::string& typed :
       {k, lower, spaced, bare, lines, messy, "  " + k + "\n", "-" + k + "-", k + "\r\n"}) {
    Result<SecretBytes> key = parseRecoveryKey(typed);
    ASSERT_TRUE(key) << typed << ": " << key.error().message();
    EXPECT_TRUE(*key == sequentialKey()) << typed;
  }
}

TEST(RecoveryKey, RejectionsAndTheirMessages) {
  const std::string k = kSequentialRecovery;
  // Replaces one character in a fresh copy of the key. Positions count the dashes: 30 is the '4'
  // that opens the sixth group, and 67 is the 'G' in the last group.
  auto with = [&](size_t pos, char c) {
    std::string s = k;
    s[pos] = c;
    return s;
  };
  // The last character 'E' carries 5 bits of which only the first 3 count
  // (58 × 5 = 290 bits for 288); 'F' differs only in ignored bits.
  ASSERT_EQ(k.back(), 'E');
  // The kTypo rows keep 58 legal characters and a canonical ending, so nothing but the checksum
  // can catch them. The bare key is sound base-32 but decodes to 32 bytes where 36 are needed.
  struct Case {
    std::string typed;
    const char* message;
    const char* why;
  } cases[] = {
      {with(0, 'B'), kTypo, "one wrong character in the body"},
      {with(30, 'Z'), kTypo, "one wrong character in the middle"},
      {with(67, 'H'), kTypo, "wrong character in the checksum"},
      {k.substr(0, k.size() - 1), kNotKey, "missing last character"},
      {k.substr(1), kNotKey, "missing first character"},
      {k + "A", kNotKey, "extra character"},
      {k.substr(0, 10) + "A" + k.substr(10), kNotKey, "extra character inside"},
      {with(3, '0'), kNotKey, "0 is not in the alphabet"},
      {with(3, '1'), kNotKey, "1 is not in the alphabet"},
      {with(3, '8'), kNotKey, "8 is not in the alphabet"},
      {with(3, '9'), kNotKey, "9 is not in the alphabet"},
      {with(3, '='), kNotKey, "padding is not in the alphabet"},
      {k + "======", kNotKey, "padding at the end"},
      {with(68, 'F'), kNotKey, "non-canonical last character"},
      {with(68, 'f'), kNotKey, "non-canonical last character, lower case"},
      {with(3, '_'), kNotKey, "other punctuation"},
      {with(3, '\v'), kNotKey, "vertical tab is not a separator"},
      {"", kNotKey, "empty"},
      {"- \n\t", kNotKey, "separators only"},
      {"AAAA\xC3\xA9", kNotKey, "non-ASCII"},
      {b32Encode(sequentialKey().span()), kNotKey, "a bare key without checksum"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> key = parseRecoveryKey(c.typed);
    // Must stop on failure, since the next line reads the error of a result that would then hold a
    // key.
    ASSERT_FALSE(key) << c.why;
    EXPECT_EQ(key.error().message(), c.message) << c.why << ": " << c.typed;
  }
}

// A key file's text as the page saves it, in a language, with a line end.
std::string savedKeyFile(const std::string& title, const std::string& key,
                         const std::string& advice, const std::string& lineEnd = "\n") {
  return title + lineEnd + lineEnd + key + lineEnd + lineEnd + advice + lineEnd;
}

TEST(RecoveryKeyFile, EveryFormOfTheFileGivesTheKey) {
  const std::string k = kSequentialRecovery;
  std::string lower = k, spaced = k, bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  for (const char c : k) bare += c == '-' ? std::string() : std::string(1, c);
  const std::string advice =
      "Keep this somewhere safe. Without it, your backups can't be opened by anyone.";
  // Two rows pull in opposite directions. "over two lines" has no single line with the whole key,
  // so the text must be read as one; "one line among others" has foreign letters around the key,
  // so lines must also be tried by themselves.
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {savedKeyFile("Velquin Stoweld recovery key", k, advice), "the page's file"},
      {savedKeyFile("Velquin Stoweld recovery key", k, advice, "\r\n"), "the page's file, CRLF"},
      {savedKeyFile("Clé de récupération Velquin Stoweld", k, "Gardez-la en lieu sûr."),
       "the French page's file"},
      {savedKeyFile("Velquin Stoweld 恢复密钥", k, "请妥善保管。"), "the Chinese page's file"},
      {"\xEF\xBB\xBF" + savedKeyFile("Velquin Stoweld recovery key", k, advice, "\r\n"),
       "the page's file resaved with a byte-order mark"},
      {k, "the key alone"},
      {k + "\n", "the key and a newline"},
      {k + "\r\n", "the key and CRLF"},
      {"\xEF\xBB\xBF" + k + "\r\n", "the key after a byte-order mark"},
      {lower + "\n", "lower case"},
      {spaced + "\n", "spaces for dashes"},
      {bare + "\n", "no dashes"},
      {k.substr(0, 35) + "\n" + k.substr(35) + "\n", "over two lines"},
      {"my key:\n\n  " + lower + "  \r\n", "one line among others, lower case"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> key = recoveryKeyInFile(c.text);
    ASSERT_TRUE(key) << c.what << ": " << key.error().message();
    EXPECT_TRUE(*key == sequentialKey()) << c.what;
  }
}

TEST(RecoveryKeyFile, AFileWithoutAGoodKeyIsNamedForWhatItHolds) {
  // These messages are recoveryKeyInFile's own. The same altered character gives kTypo from
  // parseRecoveryKey, so the two functions' texts are not interchangeable.
  constexpr char noKey[] = "this file holds no recovery key";
  constexpr char mistyped[] = "the key's checksum does not match: a character is mistyped";
  const std::string k = kSequentialRecovery;
  std::string typo = k;
  typo[30] = 'Z';
  const std::string advice = "Keep this somewhere safe.";
  const struct {
    std::string text;
    const char* message;
    const char* what;
  } cases[] = {
      {"", noKey, "an empty file"},
      {"\n\r\n", noKey, "blank lines"},
      {"Velquin Stoweld recovery key\n\n" + advice + "\n", noKey,
       "the page's file without its key"},
      {savedKeyFile("Velquin Stoweld recovery key", k.substr(0, 60), advice), noKey,
       "a key cut short"},
      {"\xFF\xFE" + k, noKey, "another encoding's mark"},
      {savedKeyFile("Velquin Stoweld recovery key", typo, advice), mistyped,
       "the page's file with a mistyped character"},
      {typo + "\r\n", mistyped, "a key alone with a mistyped character"},
  };
  for (const auto& c : cases) {
    Result<SecretBytes> key = recoveryKeyInFile(c.text);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().message(), c.message) << c.what;
  }
}

TEST(KeyCheck, KnownValueAndDependsOnEveryByte) {
  const SecretBytes key = sequentialKey();
  EXPECT_EQ(keyCheck(key), kSequentialKeyCheck);
  // Starts with the unchanged key's value, so a byte that had no effect fails the insert below.
  // The set also shows that the 32 altered keys differ from one another.
  std::set<std::string> seen{keyCheck(key)};
  for (size_t i = 0; i < 32; ++i) {
    // Each round starts from a fresh clone, so the altered key differs from the original in
    // exactly one bit.
    SecretBytes other = key.clone();
    other.data()[i] ^= 0x01;
    const std::string kc = keyCheck(other);
    EXPECT_EQ(kc.size(), 64u);
    EXPECT_EQ(kc.find_first_not_of("0123456789abcdef"), std::string::npos) << kc;
    EXPECT_TRUE(seen.insert(kc).second) << "byte " << i << " did not change the key check";
  }
  // The label goes into the derivation, so another label would give other values for the same key.
  // The lengths catch a character added or lost.
  EXPECT_EQ(keyCheckLabel.size(), 28u);
  EXPECT_EQ(fileKeyLabel.size(), 24u);
}

}  // namespace
}  // namespace vq
