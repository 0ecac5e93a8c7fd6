/*
 * Turns the outcome of a backup pass into desktop notices and remembers what was told, so that
 * lasting trouble isn't repeated. tellAboutPass has decideNotices judge the report against the
 * stored memory, words the notices in the person's language, saves the memory and then shows them.
 * decideNotices uses neither files nor the clock: the day and the memory are handed to it. Nothing
 * is cached between calls, so memoryMu must cover a whole load, change and save; otherwise two
 * threads could overwrite each other's changes.
 */
#include "notices.h"

#include <cstdio>
#include <mutex>

#include "config.h"
#include "json.h"
#include "log.h"
#include "page_texts.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "timeutil.h"

namespace vq {

namespace {

constexpr const char* kNoticesName = "notices.json";
constexpr const char* noticeTitle = "Velquin";

// Passes (the resident agent's and `--sync-once`) and the page's switch
// change the memory one at a time within a process.
std::mutex memoryMu;

// A kind is told when its trouble is there, it is not standing and it was
// not told today; a pass without the trouble clears it.
bool tellOnce(NoticeMemory& m, const std::string& kind, bool present, const std::string& today) {
  if (!present) {
    m.standing.erase(kind);
    return false;
  }
  // Trouble that clears and returns on the day it was told is held back by the date alone. It is
  // not marked as standing then, so if it is still there the next day, it is told.
  if (m.standing.count(kind) != 0 || m.toldOn[kind] == today) return false;
  m.standing.insert(kind);
  m.toldOn[kind] = today;
  return true;
}

bool under(const std::string& path, const std::string& folder) {
  return platform::pathBelow(folder, path).has_value();
}

// Told files that this pass backed up (or no longer found) are told again
// when they fail later. A pass cut short proves nothing about the rest.
void forgetRecovered(const PassReport& pass, NoticeMemory& m) {
  if (pass.unreachable || pass.refusal != ErrorKind::none) return;
  const std::set<std::string> failing(pass.failedPaths.begin(), pass.failedPaths.end());
  for (auto it = m.toldFiles.begin(); it != m.toldFiles.end();) {
    // A file is forgotten only when it lies in a folder this pass went through and is not among
    // the failed ones. Files in other folders stay told, as this pass says nothing of them.
    bool walked = false;
    for (const auto& f : pass.folders) walked = walked || under(*it, f);
    it = walked && failing.count(*it) == 0 ? m.toldFiles.erase(it) : std::next(it);
  }
}

void addFilesFailed(const PassReport& pass, NoticeMemory& m, const std::string& today,
                    std::vector<Notice>& out) {
  // Runs before the early returns, because a pass without failures is the very one that lets told
  // files be forgotten.
  forgetRecovered(pass, m);
  // Files that fail because the server is out of reach or refused the
  // account are that trouble's, not their own.
  if (pass.unreachable || pass.refusal != ErrorKind::none || pass.failed == 0) return;
  bool fresh = false;
  for (const auto& p : pass.failedPaths) fresh = fresh || m.toldFiles.count(p) == 0;
  // One file not told before is enough, and the notice then counts all failures: with one old and
  // one new file it says 2. If today's notice is already out, the new files are not added to
  // toldFiles, so they still count as new tomorrow.
  if (!fresh || m.toldOn["files_failed"] == today) return;
  m.toldOn["files_failed"] = today;
  m.toldFiles.insert(pass.failedPaths.begin(), pass.failedPaths.end());
  out.push_back({"files_failed",
                 pass.failed == 1 ? "{n} file couldn't be backed up — see Recent backups"
                                  : "{n} files couldn't be backed up — see Recent backups",
                 {{"n", std::to_string(pass.failed)}}});
}

void addRefusals(const PassReport& pass, NoticeMemory& m, const std::string& today,
                 std::vector<Notice>& out) {
  // A pass that never reached the server says nothing of the account.
  if (pass.unreachable) return;
  // A pass has a single refusal, so at most one of these three kinds is present. The other calls
  // still matter: they clear their kinds, so a pass refused as full ends a standing "inactive".
  if (tellOnce(m, "full", pass.refusal == ErrorKind::full, today)) {
    out.push_back({"full",
                   "Your Velquin storage is full ({used} of {total} used). Make room on the "
                   "website: {site}",
                   {{"used", std::to_string(pass.usedBytes)},
                    {"total", std::to_string(pass.totalBytes)},
                    {"site", pass.website}}});
  }
  if (tellOnce(m, "inactive", pass.refusal == ErrorKind::inactive, today)) {
    out.push_back({"inactive", "Stoweld isn't active on your account.", {}});
  }
  if (tellOnce(m, "disconnected", pass.refusal == ErrorKind::disconnected, today)) {
    out.push_back({"disconnected", "This computer was disconnected from your account.", {}});
  }
}

void addFolderTroubles(const PassReport& pass, NoticeMemory& m, const std::string& today,
                       std::vector<Notice>& out) {
  // What stands is the kind, not the folder, so one notice speaks for all unreadable folders and
  // names the first.
  if (tellOnce(m, "folder", !pass.unreadableFolders.empty(), today)) {
    out.push_back({"folder",
                   "The folder {path} is missing or can't be read, so it isn't backed up.",
                   {{"path", pass.unreadableFolders.front()}}});
  }
  if (tellOnce(m, "overdue", !pass.overdueDays.empty(), today)) {
    auto longest = pass.overdueDays.begin();
    for (auto it = pass.overdueDays.begin(); it != pass.overdueDays.end(); ++it) {
      // Ties keep the earlier path in the map's order: with A at 3 days, B at 5 and C at 5, B is
      // named.
      if (it->second > longest->second) longest = it;
    }
    out.push_back(
        {"overdue",
         "No backup of {folder} for {n} days",
         {{"folder", platform::baseName(longest->first)}, {"n", std::to_string(longest->second)}}});
  }
}

Json textList(const std::set<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// "1.2 GB", "350 MB", as the page's account card shows sizes.
std::string sizeText(const std::string& bytesText, const std::string& language) {
  // Units are decimal: 1234567890 gives "1.2 GB" and 350000000 gives "350 MB". An empty text
  // counts as 0 because std::stod throws on it.
  const double bytes = std::stod(bytesText.empty() ? "0" : bytesText);
  char buf[32];
  if (bytes >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.1f ", bytes / 1e9);
    return buf + translatedText(language, "GB");
  }
  std::snprintf(buf, sizeof buf, "%.0f ", bytes / 1e6);
  return buf + translatedText(language, "MB");
}

std::string currentLanguage(const NoticeMemory& m) {
  // The locale may yield "" too; translatedText then keeps the English text.
  return m.language.empty() ? languageOfLocale(platform::systemLocale()) : m.language;
}

}  // namespace

std::vector<Notice> decideNotices(const PassReport& pass, NoticeMemory& m,
                                  const std::string& today) {
  std::vector<Notice> out;
  // Judged before the check of `ran`, as a report without a pass carries only this. A report with
  // a usable key clears the kind here.
  if (tellOnce(m, "key", pass.keyUnusable, today)) {
    out.push_back({"key",
                   "The recovery key on this computer can't be opened, so nothing is backed "
                   "up. Open Velquin Backup to enter it again.",
                   {}});
  }
  // Going on without a pass would read the report's default fields as good news and clear kinds
  // that still stand.
  if (!pass.ran) return out;
  addRefusals(pass, m, today, out);
  addFilesFailed(pass, m, today, out);
  addFolderTroubles(pass, m, today, out);
  const bool clean = pass.failed == 0 && pass.refusal == ErrorKind::none && !pass.unreachable &&
                     pass.unreadableFolders.empty() && !pass.keyUnusable;
  // This kind bypasses tellOnce, so each clean pass earns it while the choice is on. Overdue
  // folders don't make a pass unclean.
  if (clean && m.eachPass) {
    out.push_back({"finished",
                   pass.uploaded == 1 ? "Backup finished — {n} file backed up"
                                      : "Backup finished — {n} files backed up",
                   {{"n", std::to_string(pass.uploaded)}}});
  }
  return out;
}

NoticeMemory loadNoticeMemory(const std::string& path) {
  NoticeMemory m;
  bool missing = false;
  auto text = readWholeFile(path, &missing);
  if (!text || missing) return m;
  auto doc = parseJSONExact(*text);
  if (!doc || !doc->is_object()) return m;
  const Json& d = *doc;
  // Each entry is checked by itself, so one of the wrong type is skipped and the rest is still
  // used.
  if (auto it = d.find("each_pass"); it != d.end() && it->is_boolean()) m.eachPass = *it;
  if (auto it = d.find("language"); it != d.end() && it->is_string()) m.language = *it;
  if (auto it = d.find("told_on"); it != d.end() && it->is_object()) {
    for (const auto& [kind, day] : it->items()) {
      if (day.is_string()) m.toldOn[kind] = day.get<std::string>();
    }
  }
  for (auto [key, into] : {std::pair{"standing", &m.standing}, {"told_files", &m.toldFiles}}) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_array()) continue;
    for (const auto& t : *it) {
      if (t.is_string()) into->insert(t.get<std::string>());
    }
  }
  return m;
}

Error saveNoticeMemory(const std::string& path, const NoticeMemory& m) {
  Json toldOn = Json::object();
  for (const auto& [kind, day] : m.toldOn) {
    // Looking up a kind with toldOn[kind] leaves an empty day behind when it was never told; those
    // are not worth storing.
    if (!day.empty()) toldOn[kind] = day;
  }
  const Json doc{{"each_pass", m.eachPass},
                 {"language", m.language},
                 {"told_on", std::move(toldOn)},
                 {"standing", textList(m.standing)},
                 {"told_files", textList(m.toldFiles)}};
  return platform::writeFileAtomically(path, writeJSON(doc) + "\n", 0600);
}

Result<std::string> noticeMemoryPath() { return stateFilePath(kNoticesName); }

std::string noticeText(const Notice& notice, const std::string& language) {
  std::map<std::string, std::string> values = notice.values;
  if (notice.kind == "full") {
    values["used"] = sizeText(values["used"], language);
    values["total"] = sizeText(values["total"], language);
  }
  // The text is translated before it is filled, since the dictionaries are keyed by the English
  // text with its placeholders still in it.
  return fillPlaceholders(translatedText(language, notice.text), values);
}

namespace {

// Runs `change` on the user's memory and saves it; false when there is no
// state folder.
template <class Change>
bool changeMemory(Change change) {
  auto path = noticeMemoryPath();
  if (!path) return false;
  std::lock_guard lock(memoryMu);
  NoticeMemory m = loadNoticeMemory(*path);
  change(m);
  // A failed save is only logged: `change` has already run, and the notices it gathered are still
  // shown. The next load then finds the older memory.
  if (Error e = saveNoticeMemory(*path, m)) {
    logLine("stoweld: could not save the notices: " + e.message());
  }
  return true;
}

}  // namespace

void tellAboutPass(const PassReport& pass) {
  std::vector<std::string> texts;
  changeMemory([&](NoticeMemory& m) {
    const std::vector<Notice> notices = decideNotices(pass, m, formatLocalDay(Time::now()));
    const std::string language = currentLanguage(m);
    for (const Notice& n : notices) texts.push_back(noticeText(n, language));
  });
  // Shown after changeMemory has returned, so memoryMu is no longer held. Without a state folder
  // `change` never runs and there is nothing to show.
  for (const auto& text : texts) platform::notify(noticeTitle, text);
}

void tellKeyUnusable() {
  PassReport report;
  report.ran = false;
  report.keyUnusable = true;
  tellAboutPass(report);
}

bool noticeEachPass() {
  auto path = noticeMemoryPath();
  if (!path) return false;
  std::lock_guard lock(memoryMu);
  return loadNoticeMemory(*path).eachPass;
}

Error setNoticeEachPass(bool on) {
  if (!changeMemory([&](NoticeMemory& m) { m.eachPass = on; })) {
    return Error::make("Couldn't save your settings: no folder for them");
  }
  return {};
}

void rememberPageLanguage(const std::string& language) {
  if (language.empty() || language.size() > 8) return;
  auto path = noticeMemoryPath();
  if (!path) return;
  {
    // The check spares a rewrite of the file when the language is unchanged. The block must end
    // before changeMemory, which locks memoryMu again; a std::mutex can't be locked twice by one
    // thread.
    std::lock_guard lock(memoryMu);
    if (loadNoticeMemory(*path).language == language) return;
  }
  changeMemory([&](NoticeMemory& m) { m.language = language; });
}

}  // namespace vq
