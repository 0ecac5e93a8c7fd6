#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api_routes.h"
#include "log.h"
#include "server.h"
#include "storage_routes.h"

namespace vqd {
namespace {

namespace fs = std::filesystem;

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

// Uploads that were arriving when an earlier run ended.
void removeStaleUploads(const Store& store) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::directory_iterator(store.tmpDir(), ec)) {
    std::error_code ec2;
    if (e.path().filename().string().rfind("upload-", 0) == 0 && e.last_write_time(ec2) < cutoff) {
      fs::remove(e.path(), ec2);
    }
  }
}

bool isStoragePath(const std::string& path) { return path.rfind("/api/file/", 0) == 0; }

void sendNotFound(const Request& req, Response& res) {
  if (isStoragePath(req.path)) return sendStorageError(res, 404, "not found");
  sendError(res, 404, "not found");
}

void configure(httplib::Server& svr, Context& ctx, const ServeOptions& opts) {
  // One thread per connection; uploads of large files hold theirs for long.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_read_timeout(opts.readTimeout);
  svr.set_write_timeout(std::chrono::seconds(60));
  // One request per connection: a refused upload leaves its body unread,
  // and this server has no other way to end such a connection. Clients
  // see "Connection: close" and open a new one, cheap on loopback.
  svr.set_keep_alive_max_count(1);
  // Headers and body go out as separate small writes; without this each
  // answer waits for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);

  addApiRoutes(svr, ctx);
  addStorageRoutes(svr, ctx);
  // Registered last. Bodies are only ever read by the routes above, each
  // through its own limit; for an unknown path little is read, and dropped.
  auto unknown = [](const Request& req, Response& res, const ContentReader& reader) {
    sendNotFound(req, res);
    discardBody(req, reader, res, 1 << 20);
  };
  svr.Post(".*", unknown);
  svr.Put(".*", unknown);
  svr.Patch(".*", unknown);
  svr.Delete(".*", unknown);

  svr.set_expect_100_continue_handler([&ctx](const Request& req, Response& res) {
    const int status = apiExpectContinue(ctx, req, res);
    return status != 100 ? status : storageExpectContinue(ctx, req, res);
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    // Answering "handled" also gives the answer its Content-Length, which
    // the refusal of an "Expect: 100-continue" would otherwise go without.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
    if (res.status == 404) {
      sendNotFound(req, res);
    } else {
      const int status = res.status;
      sendError(res, status, "bad request");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      vq::logLine(std::string("devserver: internal error: ") + e.what());
    } catch (...) {
      vq::logLine("devserver: internal error");
    }
    sendError(res, 500, "internal error");
  });
  svr.set_logger([](const Request& req, const Response& res) {
    vq::logLine(req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

int runServe(const ServeOptions& opts) {
  // Block the stop signals before any thread starts; one thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  setFlushToDisk(opts.flush);
  auto store = Store::open(opts.dataDir);
  if (!store) {
    std::cerr << "velquin-devserver: " << store.error().message() << "\n";
    return 1;
  }
  removeStaleUploads(*store);

  Context ctx{*store, "", opts.tokenTtl, opts.keyTtl};
  httplib::Server svr;
  configure(svr, ctx, opts);

  int port = opts.port;
  if (port == 0) {
    port = svr.bind_to_any_port(opts.host);
  } else if (!svr.bind_to_port(opts.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "velquin-devserver: cannot listen on " << opts.host << ":" << opts.port << "\n";
    return 1;
  }
  ctx.baseURL = "http://" + urlHost(opts.host) + ":" + std::to_string(port);
  if (!isLoopback(opts.host)) {
    vq::logLine("devserver: listening beyond this computer, without TLS: " + ctx.baseURL);
  }
  std::cout << ctx.baseURL << std::endl;
  vq::logLine("devserver: serving " + ctx.store.dir() + " at " + ctx.baseURL);

  std::thread([&svr, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    svr.stop();
  }).detach();
  const bool ok = svr.listen_after_bind();
  vq::logLine("devserver: stopped");
  return ok ? 0 : 1;
}

}  // namespace vqd
