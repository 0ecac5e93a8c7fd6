#include "serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "api_routes.h"
#include "log.h"
#include "server.h"
#include "storage_routes.h"

namespace vqd {
namespace {

namespace fs = std::filesystem;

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

std::shared_ptr<const vq::server::Router> buildRouter(const Context& ctx,
                                                      const FaultOptions& faultOptions) {
  auto routes = std::make_shared<Routes>();
  addApiRoutes(*routes, ctx);
  addStorageRoutes(*routes, ctx);
  const auto route = [routes](Request& req, Response& res) {
    if (routes->dispatch(req, res)) return;
    if (isStoragePath(req.path())) return sendStorageError(res, 404, "not found");
    sendError(res, 404, "not found");
  };
  std::shared_ptr<Faults> faults;
  if (faultOptions.any()) faults = std::make_shared<Faults>(faultOptions);
  auto router = std::make_shared<vq::server::Router>();
  // Every request goes through the one dispatcher, which answers in the
  // APIs' shape what no route takes and what a handler's fault ends.
  router->fallback([route, faults](Request& req, Response& res) {
    try {
      if (faults) return faults->apply(req, res, route);
      route(req, res);
    } catch (const std::exception& e) {
      vq::logLine(std::string("devserver: internal error: ") + e.what());
      res = Response();
      sendError(res, 500, "internal error");
    }
  });
  return router;
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

int runServe(const ServeOptions& opts) {
  // Block the stop signals before any thread starts; this thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = Store::open(opts.dataDir);
  if (!store) {
    std::cerr << "velquin-devserver: " << store.error().message() << "\n";
    return 1;
  }
  removeStaleUploads(*store);

  const std::string ip = opts.host == "localhost" ? "127.0.0.1" : opts.host;
  auto listener = vq::server::listenTCP(ip + ":" + std::to_string(opts.port));
  if (!listener) {
    std::cerr << "velquin-devserver: cannot listen on " << opts.host << ":" << opts.port << "\n";
    return 1;
  }
  const int port = (*listener)->port();
  // Never destroyed: connection threads may use it until the process ends.
  auto* ctx = new Context{*store, "", opts.tokenTtl, opts.keyTtl};
  ctx->baseURL = "http://" + urlHost(opts.host) + ":" + std::to_string(port);
  if (!isLoopback(opts.host)) {
    vq::logLine("devserver: listening beyond this computer, without TLS: " + ctx->baseURL);
  }
  if (opts.faults.any()) vq::logLine("devserver: answering with the faults asked for");
  vq::server::ServeOptions serveOptions;
  serveOptions.readTimeout = opts.readTimeout;
  serveOptions.writeTimeout = std::chrono::seconds(60);
  serveOptions.onAnswer = [](const Request& req, const Response& res) {
    vq::logLine(req.method() + " " + req.path() + " " + std::to_string(res.status));
  };
  vq::server::serve(std::move(*listener), buildRouter(*ctx, opts.faults), std::move(serveOptions));
  std::cout << ctx->baseURL << std::endl;
  vq::logLine("devserver: serving " + ctx->store.dir() + " at " + ctx->baseURL);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  vq::logLine("devserver: stopped");
  // Requests in flight end with the process, as with a kill: every answered
  // change is committed, and a partial upload is a temporary file that a
  // later start removes.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vqd
