/*
 * Gives Windows tests a clean slate in the user's real folders and a private copy of the log.
 * Paths travel as UTF-8 and are widened for each file system call. Setup happens in constructors
 * and cleanup in destructors, so a test holds an object for as long as it needs the state.
 */
#include "windows_support.h"

#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <stdexcept>

#include "log.h"
#include "platform/windows/utf16_windows.h"
#include "testutil.h"

namespace wintest {

namespace fs = std::filesystem;
using vq::platform::win::narrow;
using vq::platform::win::widen;

namespace {

// A narrow string given straight to fs::path would be read in the ANSI code page and garble
// non-ASCII names.
fs::path pathOf(const std::string& utf8) { return fs::path(widen(utf8)); }

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) {
    throw std::runtime_error("no known folder");
  }
  const std::string out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string roamingAppData() { return knownFolder(FOLDERID_RoamingAppData); }
std::string localAppData() { return knownFolder(FOLDERID_LocalAppData); }

void removeFile(const std::string& path) {
  std::error_code ec;
  // Takes a folder with its contents too; errors land in ec and are dropped, since destructors
  // call this.
  fs::remove_all(pathOf(path), ec);
}

SetAside::SetAside(std::string path) : path_(std::move(path)), saved_(path_ + ".vqtest-aside") {
  std::error_code ec;
  // Frees the aside name for the rename: config.json moves to config.json.vqtest-aside.
  removeFile(saved_);
  if (fs::exists(pathOf(path_), ec)) {
    fs::rename(pathOf(path_), pathOf(saved_));
    // Set only after the rename succeeds, so the destructor restores only what was moved.
    had_ = true;
  }
}

SetAside::~SetAside() {
  // Whatever the test left must go first, or a folder could not be renamed back.
  removeFile(path_);
  std::error_code ec;
  if (had_) fs::rename(pathOf(saved_), pathOf(path_), ec);
}

UserConfig::UserConfig()
    : file_(roamingAppData() + "\\velquin-stoweld\\config.json"), aside_(file_) {}

void UserConfig::write(const vq::Config& cfg) const {
  if (vq::Error e = cfg.save()) throw std::runtime_error("save: " + e.message());
}

std::string UserConfig::readText() const { return vqtest::readFile(file_); }

vq::Json UserConfig::readJSON() const {
  auto j = vq::parseJSON(readText());
  if (!j) throw std::runtime_error("config.json: " + j.error().message());
  return *j;
}

vq::Config UserConfig::load() const {
  // Takes no path, so it matches readText only while the library resolves to file_.
  auto cfg = vq::loadConfig();
  if (!cfg) throw std::runtime_error("load: " + cfg.error().message());
  return std::move(*cfg);
}

LogCapture::LogCapture() {
  wchar_t dir[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  // Passing 0 makes Windows pick a unique name and create the file.
  if (::GetTempPathW(MAX_PATH + 1, dir) == 0 || ::GetTempFileNameW(dir, L"vql", 0, name) == 0) {
    throw std::runtime_error("no temporary file for the log");
  }
  file_ = narrow(name);
  vq::copyLogTo(file_);
}

LogCapture::~LogCapture() {
  // Redirects the log before its file is removed.
  vq::copyLogTo("");
  removeFile(file_);
}

std::string LogCapture::text() const { return vqtest::readFile(file_); }

int LogCapture::count(const std::string& message) const {
  // Rereads the file on each call, so later lines count too.
  return vqtest::countLogLines(text(), message);
}

}  // namespace wintest
