// The routes of the run history, the notices' choice and Quit.
#include <chrono>
#include <mutex>
#include <thread>

#include "../history.h"
#include "../notices.h"
#include "../platform/desktop.h"
#include "handlers.h"

namespace vq::ui {

namespace {

std::mutex quitMu;
constexpr std::chrono::milliseconds quitAnswerTime{300};
std::function<void()> quitAgent;

}  // namespace

void setQuit(std::function<void()> quit) {
  std::lock_guard lock(quitMu);
  quitAgent = std::move(quit);
}

void quitSoon() {
  std::function<void()> quit;
  {
    std::lock_guard lock(quitMu);
    quit = quitAgent;
  }
  // The answer goes out before the process ends: the handler returns and
  // the server writes it while this task waits.
  if (quit) {
    inTask("quit", [quit = std::move(quit)] {
      std::this_thread::sleep_for(quitAnswerTime);
      quit();
    });
  }
}

void handleHistory(ServerRequest& req, ServerResponse& res) {
  rememberPageLanguage(req.query("lang"));
  auto path = historyPath();
  const std::vector<HistoryRun> runs = path ? loadHistory(*path) : std::vector<HistoryRun>{};
  Json list = Json::array();
  for (auto it = runs.rbegin(); it != runs.rend() && list.size() < recentRunsShown; ++it) {
    list.push_back(runToJSON(*it));
  }
  writeJSON(res, 200,
            Json{{"runs", std::move(list)},
                 {"notify_each_pass", noticeEachPass()},
                 {"tray", platform::trayHostPresent()}});
}

void handleNotices(ServerRequest& req, ServerResponse& res) {
  bool eachPass = false;
  if (!decodeInto(req, res, [&](JsonFields& f) { f.boolean("notify_each_pass", eachPass); })) {
    return;
  }
  if (Error e = setNoticeEachPass(eachPass)) return writeErr(res, 500, e.message());
  writeOK(res);
}

void handleQuit(ServerRequest&, ServerResponse& res) {
  writeOK(res);
  quitSoon();
}

}  // namespace vq::ui
