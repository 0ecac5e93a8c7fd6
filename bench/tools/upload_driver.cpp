// Whole-process figures of a backup upload, for bench/upload.sh.
//
//   upload_driver sink [--no-direct]
//       A stand-in for the service and the storage API on 127.0.0.1 that
//       streams every body away, counting it. Prints "port N" and serves until
//       its standard input closes. With --no-direct the token endpoint
//       answers 404, so uploads go through the server. Storage uploads are
//       taken under any file name (the website bridge sends the file's own).
//   upload_driver upload URL FILE
//       One `UploadEncrypted` of FILE against the sink at URL (service and
//       storage), with a fixed master key. Prints the outcome and the bytes sent.
//
// The sink runs in a process of its own so that the upload's peak memory is
// the agent side's alone.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "client.h"
#include "crypto.h"
#include "upload.h"

namespace {

int runSink(bool direct) {
  httplib::Server srv;
  std::atomic<uint64_t> lastBody{0};
  const auto count = [&](const httplib::Request& req, const httplib::ContentReader& reader) {
    uint64_t n = 0;
    if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; },
             [&](const char*, size_t len) {
               n += len;
               return true;
             });
    } else {
      reader([&](const char*, size_t len) {
        n += len;
        return true;
      });
    }
    lastBody = n;
    return n;
  };
  srv.Post("/api/stoweld/direct-upload-token",
           [&](const httplib::Request&, httplib::Response& res) {
             if (direct) {
               res.set_content(R"({"token":"bench-token"})", "application/json");
             } else {
               res.status = 404;
             }
           });
  srv.Post("/api/agent/direct-upload-key", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"api_key":"bench-key"})", "application/json");
  });
  srv.Put(R"(/api/file/[^/]+)", [&](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    const uint64_t n = count(req, reader);
    std::fprintf(stderr, "sink: storage received %llu bytes\n", static_cast<unsigned long long>(n));
    res.status = 201;
    res.set_content(R"({"id":"bench1234"})", "application/json");
  });
  srv.Post("/api/files/direct-upload-complete",
           [](const httplib::Request&, httplib::Response& res) {
             res.status = 201;
             res.set_content("{}", "application/json");
           });
  srv.Post("/api/stoweld/upload", [&](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    const uint64_t n = count(req, reader);
    std::fprintf(stderr, "sink: server received %llu bytes of form content\n",
                 static_cast<unsigned long long>(n));
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread t([&] { srv.listen_after_bind(); });
  std::printf("port %d\n", port);
  std::fflush(stdout);
  // Serve until the script closes our standard input.
  while (std::fgetc(stdin) != EOF) {
  }
  srv.stop();
  t.join();
  return 0;
}

int runUpload(const std::string& url, const std::string& path) {
  // The storage API is the sink too; set before the first use of the setting.
  ::setenv("VELQUIN_PIXELDRAIN_URL", url.c_str(), 1);
  vq::SecretBytes master(32);
  for (size_t i = 0; i < 32; ++i) master.data()[i] = static_cast<uint8_t>(i + 1);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), ec.message().c_str());
    return 1;
  }
  const vq::FileMeta meta{std::filesystem::path(path).filename().string(), "bench/input",
                          1700000000, static_cast<int64_t>(size)};
  auto client = vq::NewClient(url, "bench-device-token");
  const auto start = std::chrono::steady_clock::now();
  const vq::Error err = vq::UploadEncrypted(*client, path, meta, master, "0123456789abcdef");
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "upload failed: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("uploaded %llu bytes in %.1f s\n", static_cast<unsigned long long>(size), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink") return runSink(!(argc > 2 && std::string(argv[2]) == "--no-direct"));
  if (mode == "upload" && argc == 4) return runUpload(argv[2], argv[3]);
  std::fprintf(stderr, "usage: upload_driver sink [--no-direct] | upload URL FILE\n");
  return 2;
}
