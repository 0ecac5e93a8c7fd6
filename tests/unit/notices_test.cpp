// Which notices a pass earns, given what the user was told before.
#include "notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_texts.h"

namespace {

using vq::ErrorKind;
using vq::PassReport;

// The base the other builders start from: some uploads, one folder and no failure. Fields not set
// here keep PassReport's defaults.
PassReport clean(int uploaded = 2) {
  PassReport p;
  p.uploaded = uploaded;
  p.folders = {"/home/a/Documents"};
  return p;
}

PassReport failing(std::vector<std::string> paths) {
  PassReport p = clean(1);
  // The count is taken before the move on the next line, after which paths can no longer be relied
  // on to hold its elements.
  p.failed = static_cast<int64_t>(paths.size());
  p.failedPaths = std::move(paths);
  return p;
}

// A refusal comes with a failed file of its own, so the stories can show that it earns the
// refusal's notice and no "files_failed" beside it.
PassReport refused(ErrorKind kind) {
  PassReport p = clean(0);
  p.failed = 1;
  p.failedPaths = {"/home/a/Documents/x"};
  p.refusal = kind;
  return p;
}

// Keeps order and duplicates, so a step fails if a notice is repeated or comes in another place.
std::vector<std::string> kinds(const std::vector<vq::Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.kind);
  return out;
}

const std::string mail = "/home/a/Documents/mail.db";
const std::string other = "/home/a/Documents/other.db";

// Passes in order, each on its day, with the notices each one earns.
struct Step {
  PassReport pass;
  std::string day;
  std::vector<std::string> told;
};

struct Story {
  const char* name;
  // Copied into the story's memory; when true, a clean pass earns "finished".
  bool eachPass;
  std::vector<Step> steps;
};

TEST(Notices, EachStoryTellsWhatItShould) {
  PassReport overdue = clean(0);
  overdue.overdueDays = {{"/home/a/Documents", 4}};
  PassReport missing = clean(0);
  missing.unreadableFolders = {"/media/usb/Photos"};
  // Built on a failing pass so that there are failed paths to ignore: being unreachable must
  // outweigh them.
  PassReport offline = failing({mail});
  offline.uploaded = 0;
  offline.unreachable = true;
  // Starts from an empty report and not from clean(), because this pass never ran and so has no
  // folders or uploads.
  PassReport noKey;
  noKey.ran = false;
  noKey.keyUnusable = true;
  const std::string d1 = "2027-01-04", d2 = "2027-01-05", d3 = "2027-01-06";
  // Two conditions decide a repeat. What still stands is not told again, even on a later day; what
  // cleared and came back is told unless that day already had its notice. So "full" told on d1 and
  // silent on d2 is told on d2 after a clean pass, as d2 had no notice yet.
  const Story stories[] = {
      {"a clean pass is silent", false, {{clean(), d1, {}}}},
      {"a clean pass is told when asked for", true, {{clean(), d1, {"finished"}}}},
      {"a failing file once, clean pass silent, a second failure the same day not told",
       false,
       {{failing({mail}), d1, {"files_failed"}}, {clean(), d1, {}}, {failing({mail}), d1, {}}}},
      {"a file failing pass after pass is told once, across days",
       false,
       {{failing({mail}), d1, {"files_failed"}},
        {failing({mail}), d1, {}},
        {failing({mail}), d2, {}},
        {failing({mail, other}), d3, {"files_failed"}}}},
      {"a file told again once it was backed up and fails on a later day",
       false,
       {{failing({mail}), d1, {"files_failed"}},
        {clean(), d1, {}},
        {failing({mail}), d2, {"files_failed"}}}},
      {"a full account once until it clears, then again on a day not told yet",
       false,
       {{refused(ErrorKind::full), d1, {"full"}},
        {refused(ErrorKind::full), d1, {}},
        {refused(ErrorKind::full), d2, {}},
        {clean(), d2, {}},
        {refused(ErrorKind::full), d2, {"full"}},
        {refused(ErrorKind::full), d3, {}}}},
      {"a refusal's own failed files are not told as failed files",
       false,
       {{refused(ErrorKind::disconnected), d1, {"disconnected"}},
        {refused(ErrorKind::inactive), d1, {"inactive"}}}},
      {"an unreachable server tells nothing of the files", false, {{offline, d1, {}}}},
      {"an unreachable server keeps the told files",
       false,
       {{failing({mail}), d1, {"files_failed"}}, {offline, d2, {}}, {failing({mail}), d2, {}}}},
      {"a missing folder and an overdue one",
       false,
       {{missing, d1, {"folder"}}, {missing, d2, {}}, {overdue, d2, {"overdue"}}}},
      {"a key that cannot be opened, once until it can",
       false,
       {{noKey, d1, {"key"}}, {noKey, d2, {}}, {clean(), d2, {}}, {noKey, d3, {"key"}}}},
      {"a failed pass is not told as finished", true, {{failing({mail}), d1, {"files_failed"}}}},
  };
  for (const Story& story : stories) {
    // One memory per story, made afresh so that stories cannot affect each other. decideNotices
    // updates it, which makes the order of the steps part of the test.
    vq::NoticeMemory memory;
    memory.eachPass = story.eachPass;
    for (size_t i = 0; i < story.steps.size(); ++i) {
      const Step& step = story.steps[i];
      EXPECT_EQ(kinds(vq::decideNotices(step.pass, memory, step.day)), step.told)
          << story.name << ", pass " << i + 1;
    }
  }
}

TEST(Notices, TextsCountAndNameInThePagesLanguage) {
  vq::NoticeMemory memory;
  PassReport three = failing({"/d/a", "/d/b", "/d/c"});
  const auto told = vq::decideNotices(three, memory, "2027-01-04");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(vq::noticeText(told[0], "en"), "3 files couldn't be backed up — see Recent backups");
  EXPECT_EQ(vq::noticeText(told[0], "fr"),
            "3 fichiers n'ont pas pu être sauvegardés — voir Sauvegardes récentes");

  PassReport full = refused(ErrorKind::full);
  // Shown as "5.0 GB", so sizes are in units of 10^9 bytes; with 2^30 the text would say 4.7.
  full.usedBytes = 5'000'000'000;
  full.totalBytes = 5'000'000'000;
  full.website = "https://velquin.example";
  // The memory already holds this day's failed-files notice, and still the full account is told:
  // one kind does not silence another.
  const auto fullTold = vq::decideNotices(full, memory, "2027-01-04");
  ASSERT_EQ(fullTold.size(), 1u);
  EXPECT_EQ(vq::noticeText(fullTold[0], "en"),
            "Your Velquin storage is full (5.0 GB of 5.0 GB used). Make room on the website: "
            "https://velquin.example");
  // Every notice has its entry in each of the page's languages.
  for (const char* lang : {"fr", "es", "de", "zh"}) {
    // A text without a translation comes back in English, so a missing entry would show up as two
    // equal strings.
    EXPECT_NE(vq::noticeText(fullTold[0], lang), vq::noticeText(fullTold[0], "en")) << lang;
  }
}

TEST(Notices, MemoryComesBackAsSaved) {
  // The two passes below put a refusal and a failed file through the memory, so that more than
  // default values is saved and read back.
  vq::NoticeMemory memory;
  memory.eachPass = true;
  memory.language = "de";
  (void)vq::decideNotices(refused(ErrorKind::full), memory, "2027-01-04");
  (void)vq::decideNotices(failing({mail}), memory, "2027-01-04");
  const std::string file = ::testing::TempDir() + "/notices-memory.json";
  // Saving returns an error that tests true on failure, so false means the file was written.
  ASSERT_FALSE(vq::saveNoticeMemory(file, memory));
  const vq::NoticeMemory back = vq::loadNoticeMemory(file);
  EXPECT_EQ(back.eachPass, true);
  EXPECT_EQ(back.language, "de");
  EXPECT_EQ(back.toldOn, memory.toldOn);
  EXPECT_EQ(back.standing, memory.standing);
  EXPECT_EQ(back.toldFiles, memory.toldFiles);
  // A file that does not exist gives a default memory, with notices for clean passes off.
  EXPECT_FALSE(vq::loadNoticeMemory(file + ".missing").eachPass);
}

TEST(PageTexts, LocalesAndPlaceholders) {
  // The language is what precedes '_', '-' or '.'. "C", "POSIX" and an empty locale name no
  // language and give an empty string.
  const std::pair<const char*, const char*> locales[] = {
      {"fr_CA.UTF-8", "fr"}, {"de_DE", "de"}, {"zh_CN.UTF-8", "zh"}, {"C", ""},
      {"POSIX", ""},         {"", ""},        {"es", "es"},          {"en-GB", "en"}};
  for (const auto& [locale, lang] : locales) {
    EXPECT_EQ(vq::languageOfLocale(locale), lang) << locale;
  }
  // {n} stands twice in the text, and both places must be filled.
  EXPECT_EQ(vq::fillPlaceholders("{n} of {total}, {n}", {{"n", "3"}, {"total", "7"}}), "3 of 7, 3");
  EXPECT_EQ(vq::translatedText("fr", "Details"), "Détails");
  // An unknown language and an unknown text both fall back to the text passed in, so the caller
  // always has something to show.
  EXPECT_EQ(vq::translatedText("xx", "Details"), "Details");
  EXPECT_EQ(vq::translatedText("fr", "no such text"), "no such text");
}

}  // namespace
