// Container throughput against the raw cipher on the same data. The raw
// runs seal (or open) the data in 1 MiB pieces with OpenSSL's EVP
// AES-256-GCM: straight from memory (the cipher's ceiling), and fed through
// a plain source that copies each piece out (what reading a file costs any
// encryptor). The container runs go through encryptStream / decryptStream
// to a sink that drops the bytes, from the data in memory (a buffered
// source, whose bytes are sealed where they are) and from the plain source.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto.h"

namespace {

constexpr size_t dataSize = 64 * 1024 * 1024;

const std::vector<uint8_t>& plainData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(dataSize);
    uint32_t x = 2463534242u;
    for (auto& b : d) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return d;
  }();
  return data;
}

const vq::SecretBytes& masterKey() {
  static const vq::SecretBytes key = [] {
    vq::SecretBytes k(32);
    for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(i * 7);
    return k;
  }();
  return key;
}

// A plain source over the data: every read copies a piece out, as reading a
// file does.
class CopyingReader : public vq::Reader {
 public:
  explicit CopyingReader(std::span<const uint8_t> d) : data_(d) {}
  vq::Result<size_t> read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class DropWriter : public vq::Writer {
 public:
  vq::Error write(std::span<const uint8_t> d) override {
    benchmark::DoNotOptimize(d.data());
    written += d.size();
    return {};
  }
  size_t written = 0;
};

// Seals (encrypt = 1) or opens (encrypt = 0) `in` in 1 MiB pieces with one
// nonce each, writing the ciphertext into `out` and the tags beside it.
void rawGcm(int encrypt, const uint8_t* key, std::span<const uint8_t> in, uint8_t* out,
            std::vector<uint8_t>& tags) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const size_t pieces = (in.size() + vq::chunkSize - 1) / vq::chunkSize;
  tags.resize(pieces * 16);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t off = i * vq::chunkSize;
    const size_t n = std::min(vq::chunkSize, in.size() - off);
    const auto nonce = vq::frameNonce(i + 1);
    const uint8_t kind = vq::frameData;
    int len = 0;
    EVP_CipherInit_ex2(ctx, cipher, key, nonce.data(), encrypt, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &len, &kind, 1);
    EVP_CipherUpdate(ctx, out + off, &len, in.data() + off, static_cast<int>(n));
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tags.data() + i * 16);
    EVP_CipherFinal_ex(ctx, out + off + n, &len);
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tags.data() + i * 16);
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
}

// The raw cipher fed the way any streaming encryption of a file is fed: the
// same source copies each 1 MiB piece into a buffer, which is sealed (or
// opened) in place. This is the container minus its own work.
void rawGcmStream(int encrypt, const uint8_t* key, vq::Reader& src, size_t pieceSize) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::vector<uint8_t> buf(pieceSize);
  uint8_t tag[16] = {};
  for (uint64_t counter = 1;; ++counter) {
    size_t n = 0;
    while (n < pieceSize) {
      const size_t got = *src.read({buf.data() + n, pieceSize - n});
      if (got == 0) break;
      n += got;
    }
    if (n == 0) break;
    const size_t body = encrypt ? n : n - 16;
    const auto nonce = vq::frameNonce(counter);
    const uint8_t kind = vq::frameData;
    int len = 0;
    EVP_CipherInit_ex2(ctx, cipher, key, nonce.data(), encrypt, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &len, &kind, 1);
    EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(body));
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, buf.data() + body);
    EVP_CipherFinal_ex(ctx, tag, &len);
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
}

void BM_RawGcmSealStream(benchmark::State& state) {
  const auto& data = plainData();
  for (auto _ : state) {
    CopyingReader src(data);
    rawGcmStream(1, masterKey().data(), src, vq::chunkSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_RawGcmOpenStream(benchmark::State& state) {
  const auto& data = plainData();
  // 1 MiB ciphertext + tag per piece, as a stream of sealed pieces.
  std::vector<uint8_t> sealed;
  std::vector<uint8_t> out(data.size() + 16), tags;
  rawGcm(1, masterKey().data(), data, out.data(), tags);
  for (size_t off = 0, i = 0; off < data.size(); off += vq::chunkSize, ++i) {
    sealed.insert(sealed.end(), out.begin() + static_cast<ptrdiff_t>(off),
                  out.begin() + static_cast<ptrdiff_t>(off + vq::chunkSize));
    sealed.insert(sealed.end(), tags.begin() + static_cast<ptrdiff_t>(i * 16),
                  tags.begin() + static_cast<ptrdiff_t>(i * 16 + 16));
  }
  for (auto _ : state) {
    CopyingReader src(sealed);
    rawGcmStream(0, masterKey().data(), src, vq::chunkSize + 16);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_RawGcmSeal(benchmark::State& state) {
  const auto& data = plainData();
  std::vector<uint8_t> out(data.size() + 16), tags;
  for (auto _ : state) {
    rawGcm(1, masterKey().data(), data, out.data(), tags);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

template <typename Source>
void containerEncrypt(benchmark::State& state) {
  const auto& data = plainData();
  const vq::FileMeta meta{"bench.bin", "Bench/bench.bin", 1700000000,
                          static_cast<int64_t>(data.size())};
  for (auto _ : state) {
    Source src(data);
    DropWriter dst;
    if (vq::Error err = vq::encryptStream(dst, src, meta, masterKey())) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(dst.written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_RawGcmOpen(benchmark::State& state) {
  const auto& data = plainData();
  std::vector<uint8_t> sealed(data.size() + 16), out(data.size() + 16), tags;
  rawGcm(1, masterKey().data(), data, sealed.data(), tags);
  for (auto _ : state) {
    rawGcm(0, masterKey().data(), {sealed.data(), data.size()}, out.data(), tags);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

template <typename Source>
void containerDecrypt(benchmark::State& state) {
  const auto& data = plainData();
  const vq::FileMeta meta{"bench.bin", "Bench/bench.bin", 1700000000,
                          static_cast<int64_t>(data.size())};
  struct Collect : vq::Writer {
    vq::Error write(std::span<const uint8_t> d) override {
      bytes.insert(bytes.end(), d.begin(), d.end());
      return {};
    }
    std::vector<uint8_t> bytes;
  } container;
  CopyingReader plain(data);
  if (vq::Error err = vq::encryptStream(container, plain, meta, masterKey())) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    Source src(container.bytes);
    DropWriter sink;
    vq::DecryptResult r = vq::decryptStream(
        src, masterKey(), [&](const vq::FileMeta&) -> vq::Result<vq::Writer*> { return &sink; });
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_RawGcmSeal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawGcmSealStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(containerEncrypt<vq::SpanReader>)
    ->Name("BM_ContainerEncrypt")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(containerEncrypt<CopyingReader>)
    ->Name("BM_ContainerEncryptFromReader")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_RawGcmOpen)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawGcmOpenStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(containerDecrypt<vq::SpanReader>)
    ->Name("BM_ContainerDecrypt")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(containerDecrypt<CopyingReader>)
    ->Name("BM_ContainerDecryptFromReader")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
