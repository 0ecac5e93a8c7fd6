// The Windows desktop layer, read back through the system's own calls and
// never through the functions under test: the Run value, the shortcut and
// Send To links (through the shell's link object), the icon file, the
// clipboard, the registered content types, the drive roots and the download
// folder. Every test puts what it changes back as it found it: the user's
// Run value, shell folders and links, the clipboard, the registered types
// and the drive letters.
#include <windows.h>
// After windows.h, which these need.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/utf16_windows.h"
#include "testutil.h"
#include "windows_support.h"

namespace {

namespace plat = vq::platform;
using vq::platform::win::narrow;
using vq::platform::win::widen;

const std::string shortcutName = "Velquin Backup.lnk";
const std::string sendName = "Send to Velquin.lnk";
const std::string sendLinkName = "Send to Velquin and copy a link.lnk";
const std::string description = "Velquin Backup - automatic, encrypted folder backup";

// Folder names for the installed copy that would break naive quoting or a
// conversion through the ANSI code page.
const char* const oddFolders[] = {
    "Velquin Backup",
    "Grüße 日本語 données",
    "it's $HOME; a&b ^!(x),=#[y]{z}~@+`",
};

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string desktopLink() { return knownFolder(FOLDERID_Desktop) + "\\" + shortcutName; }
std::string programsLink() { return knownFolder(FOLDERID_Programs) + "\\" + shortcutName; }
std::string sendLink() { return knownFolder(FOLDERID_SendTo) + "\\" + sendName; }
std::string sendCopyLink() { return knownFolder(FOLDERID_SendTo) + "\\" + sendLinkName; }

bool exists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream out(std::filesystem::path(widen(path)), std::ios::binary | std::ios::trunc);
  out << data;
}

std::string assetIcon() {
  return vqtest::readFile(std::string(VQ_SOURCE_DIR) + "/agent/assets/velquin.ico");
}

std::string windowsPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The installed copy's stand-in: an empty Velquin-Backup.exe in a fresh
// folder named `folder` inside a temporary one.
class FakeExe {
 public:
  explicit FakeExe(const std::string& folder) {
    dir_ = windowsPath(tmp_.path()) + "\\" + folder;
    std::filesystem::create_directories(std::filesystem::path(widen(dir_)));
    exe_ = dir_ + "\\Velquin-Backup.exe";
    writeBytes(exe_, "");
  }
  const std::string& path() const { return exe_; }
  const std::string& dir() const { return dir_; }
  std::string icon() const { return dir_ + "\\velquin.ico"; }

 private:
  vqtest::TempDir tmp_;
  std::string dir_, exe_;
};

// ---------------------------------------------------------------------------
// Registry values of the user

struct RegValue {
  DWORD type = REG_NONE;
  std::string bytes;
};

// A value under HKEY_CURRENT_USER.
struct UserValue {
  const wchar_t* key;
  const wchar_t* name;
};

const UserValue runValue{L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Velquin Backup"};

std::optional<RegValue> readValue(const UserValue& at) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, at.key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegValue v;
  DWORD size = 0;
  LONG rc = ::RegQueryValueExW(key, at.name, nullptr, &v.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    v.bytes.resize(size);
    rc = ::RegQueryValueExW(key, at.name, nullptr, &v.type, reinterpret_cast<BYTE*>(v.bytes.data()),
                            &size);
    v.bytes.resize(size);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

void writeValue(const UserValue& at, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, at.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, at.name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

void deleteValue(const UserValue& at) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, at.key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  ::RegDeleteValueW(key, at.name);
  ::RegCloseKey(key);
}

// A wide string as the registry stores a REG_SZ: UTF-16 with its NUL.
std::string regString(const std::wstring& s) {
  return std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * sizeof(wchar_t));
}

// Whatever the user had at a value is taken away for the test and put back.
class SavedValue {
 public:
  explicit SavedValue(const UserValue& at) : at_(at), saved_(readValue(at)) { deleteValue(at); }
  ~SavedValue() {
    deleteValue(at_);
    if (saved_) writeValue(at_, saved_->type, saved_->bytes);
  }
  SavedValue(const SavedValue&) = delete;
  SavedValue& operator=(const SavedValue&) = delete;

 private:
  UserValue at_;
  std::optional<RegValue> saved_;
};

// ---------------------------------------------------------------------------
// The Run value

class Autostart : public testing::Test {
 protected:
  SavedValue saved_{runValue};
};

TEST_F(Autostart, OnWritesTheQuotedCommandOffRemovesIt) {
  for (const char* folder : oddFolders) {
    SCOPED_TRACE(folder);
    FakeExe exe(folder);
    EXPECT_FALSE(plat::autostartEnabled());

    const vq::Error on = plat::setAutostart(true, exe.path());
    ASSERT_FALSE(on) << on.message();
    const std::optional<RegValue> v = readValue(runValue);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(v->bytes, regString(L"\"" + widen(exe.path()) + L"\" --background"));
    EXPECT_TRUE(plat::autostartEnabled());

    const vq::Error off = plat::setAutostart(false, exe.path());
    ASSERT_FALSE(off) << off.message();
    EXPECT_FALSE(readValue(runValue));
    EXPECT_FALSE(plat::autostartEnabled());
    const vq::Error again = plat::setAutostart(false, exe.path());
    EXPECT_FALSE(again) << "off without a value: " << again.message();
  }
}

TEST_F(Autostart, ExistingValueCountsOnlyWithAStringTypeAndOnReplacesIt) {
  const DWORD one = 1;
  using namespace std::string_literals;
  const std::wstring multi = L"\"C:\\old\\Velquin-Backup.exe\"\0--background\0"s;
  const struct {
    const char* what;
    DWORD type;
    std::string bytes;
    bool enabled;
  } cases[] = {
      // The data is not compared with the program's path.
      {"REG_SZ of an older copy", REG_SZ,
       regString(L"\"C:\\old\\Velquin-Backup.exe\" --background"), true},
      {"empty REG_SZ", REG_SZ, regString(L""), true},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, regString(L"\"%LOCALAPPDATA%\\v.exe\" --background"), true},
      {"REG_DWORD", REG_DWORD, std::string(reinterpret_cast<const char*>(&one), sizeof one), false},
      {"REG_BINARY", REG_BINARY, std::string("\"C:\\x.exe\"\0", 11), false},
      {"REG_MULTI_SZ", REG_MULTI_SZ,
       std::string(reinterpret_cast<const char*>(multi.data()),
                   (multi.size() + 1) * sizeof(wchar_t)),
       false},
  };
  FakeExe exe("bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeValue(runValue, c.type, c.bytes);
    EXPECT_EQ(plat::autostartEnabled(), c.enabled);

    const vq::Error on = plat::setAutostart(true, exe.path());
    ASSERT_FALSE(on) << on.message();
    const std::optional<RegValue> v = readValue(runValue);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(v->bytes, regString(L"\"" + widen(exe.path()) + L"\" --background"));
    EXPECT_TRUE(plat::autostartEnabled());
    deleteValue(runValue);
  }
}

// ---------------------------------------------------------------------------
// Links

// COM for one piece of work on the calling thread.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (ok_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool ok_;
};

template <class T>
struct Released {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, Released<T>>;

ComPtr<IShellLinkW> newShellLink() {
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
    ADD_FAILURE() << "no shell link object";
    return nullptr;
  }
  return ComPtr<IShellLinkW>(link);
}

ComPtr<IPersistFile> persistOf(IShellLinkW* link) {
  IPersistFile* file = nullptr;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    ADD_FAILURE() << "no IPersistFile";
    return nullptr;
  }
  return ComPtr<IPersistFile>(file);
}

// Whether `text` survives the ANSI code page: Wine's links keep the target
// path in it (the item list beside it holds the whole name).
bool inAnsiCodePage(const std::string& text) {
  const std::wstring w = widen(text);
  BOOL lossy = FALSE;
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.c_str(), static_cast<int>(w.size()),
                        nullptr, 0, nullptr, &lossy);
  return !lossy;
}

struct Link {
  std::string target;      // the stored path
  std::string itemTarget;  // the path of the link's item list
  std::string arguments, icon, description;
  int iconIndex = -1;
};

std::optional<Link> readLink(const std::string& path) {
  ComScope com;
  ComPtr<IShellLinkW> link = newShellLink();
  if (!link) return std::nullopt;
  ComPtr<IPersistFile> file = persistOf(link.get());
  if (!file || FAILED(file->Load(widen(path).c_str(), STGM_READ))) return std::nullopt;
  Link out;
  wchar_t buf[4096] = {};
  if (SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) out.target = narrow(buf);
  PIDLIST_ABSOLUTE items = nullptr;
  if (SUCCEEDED(link->GetIDList(&items)) && items != nullptr) {
    buf[0] = 0;
    if (::SHGetPathFromIDListW(items, buf)) out.itemTarget = narrow(buf);
    ::CoTaskMemFree(items);
  }
  buf[0] = 0;
  if (SUCCEEDED(link->GetArguments(buf, 4096))) out.arguments = narrow(buf);
  buf[0] = 0;
  if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &out.iconIndex))) out.icon = narrow(buf);
  buf[0] = 0;
  if (SUCCEEDED(link->GetDescription(buf, 4096))) out.description = narrow(buf);
  return out;
}

// Saves a link as another program (or an older build) could have left it;
// false when the shell cannot save at `path`.
bool writeLink(const std::string& path, const std::string& target, const std::string& args) {
  ComScope com;
  ComPtr<IShellLinkW> link = newShellLink();
  if (!link) return false;
  link->SetPath(widen(target).c_str());
  link->SetArguments(widen(args).c_str());
  link->SetDescription(L"an older link");
  link->SetIconLocation(L"C:\\windows\\system32\\shell32.dll", 3);
  ComPtr<IPersistFile> file = persistOf(link.get());
  return file && SUCCEEDED(file->Save(widen(path).c_str(), TRUE));
}

// `desc`: the description it must have, when it matters.
void expectLink(const std::string& path, const std::string& exe, const std::string& args,
                const std::string& icon, const std::optional<std::string>& desc = std::nullopt) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(exists(path));
  const std::optional<Link> link = readLink(path);
  ASSERT_TRUE(link) << "the shell cannot load it";
  EXPECT_EQ(link->itemTarget, exe) << "the target as the shell resolves it";
  if (inAnsiCodePage(exe)) {
    EXPECT_EQ(link->target, exe) << "the target's stored path";
  }
  EXPECT_EQ(link->arguments, args);
  EXPECT_EQ(link->icon, icon);
  EXPECT_EQ(link->iconIndex, 0);
  if (desc) {
    EXPECT_EQ(link->description, *desc);
  }
}

// Points one of the user's shell folders at `dir` for the length of a test.
// The system keeps the path it last resolved in a second key: that value is
// put back too.
class RedirectedFolder {
 public:
  RedirectedFolder(const wchar_t* name, const std::string& dir)
      : saved_({userShellFolders, name}), savedResolved_({shellFolders, name}), dir_(dir) {
    std::filesystem::create_directories(std::filesystem::path(widen(dir)));
    writeValue({userShellFolders, name}, REG_EXPAND_SZ, regString(widen(dir)));
  }
  const std::string& dir() const { return dir_; }

 private:
  static constexpr const wchar_t* userShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const wchar_t* shellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  SavedValue saved_, savedResolved_;
  std::string dir_;
};

// Wine hands every saved link to its menu builder, a program of its own
// that writes icons and menu entries into the host's home and reads the
// link's files while the test removes them: it is switched off (Wine's own
// setting, nothing to Windows) while links are written.
class NoMenuBuilder {
 public:
  NoMenuBuilder() { writeValue(at, REG_SZ, regString(L"")); }

 private:
  static constexpr UserValue at{L"Software\\Wine\\DllOverrides", L"winemenubuilder.exe"};
  SavedValue saved_{at};
};

// A file's bytes; none when there is no file.
std::optional<std::string> contentOf(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  return readBytes(path);
}

// The links go to shell folders of the test's own, with names a path
// conversion would spoil: Wine maps the Desktop to the host's home, which
// every prefix shares, and a switch must follow the folders wherever the
// user moved them. The usual places are only looked at, never changed.
class Links : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& path : {desktopLink(), programsLink(), sendLink(), sendCopyLink()}) {
      usual_.push_back({path, contentOf(path)});
    }
    desktop_.emplace(L"Desktop", base_ + "\\Bureau d'été");
    programs_.emplace(L"Programs", base_ + "\\Programme 日本");
    sendTo_.emplace(L"SendTo", base_ + "\\Senden an $x; a&b");
    ASSERT_EQ(knownFolder(FOLDERID_Desktop), desktop_->dir());
    ASSERT_EQ(knownFolder(FOLDERID_Programs), programs_->dir());
    ASSERT_EQ(knownFolder(FOLDERID_SendTo), sendTo_->dir());
  }

  // The usual places hold what they held before.
  void expectNothingAtTheUsualPlaces() const {
    for (const auto& [path, before] : usual_) {
      EXPECT_TRUE(contentOf(path) == before) << path << " changed";
    }
  }

 private:
  NoMenuBuilder noMenuBuilder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> usual_;
  vqtest::TempDir folders_;
  const std::string base_ = windowsPath(folders_.path());
  std::optional<RedirectedFolder> desktop_, programs_, sendTo_;
};

using Shortcut = Links;
using SendTo = Links;

TEST_F(Shortcut, OnWritesBothLinksAndTheIconOffRemovesThem) {
  const std::string icon = assetIcon();
  ASSERT_FALSE(icon.empty());
  for (const char* folder : oddFolders) {
    SCOPED_TRACE(folder);
    FakeExe exe(folder);
    EXPECT_FALSE(plat::shortcutEnabled());

    const vq::Error on = plat::setShortcut(true, exe.path());
    ASSERT_FALSE(on) << on.message();
    EXPECT_EQ(readBytes(exe.icon()), icon);
    for (const std::string& path : {desktopLink(), programsLink()}) {
      expectLink(path, exe.path(), "", exe.icon(), description);
    }
    expectNothingAtTheUsualPlaces();
    EXPECT_TRUE(plat::shortcutEnabled());

    const vq::Error off = plat::setShortcut(false, exe.path());
    ASSERT_FALSE(off) << off.message();
    EXPECT_FALSE(exists(desktopLink()));
    EXPECT_FALSE(exists(programsLink()));
    EXPECT_FALSE(plat::shortcutEnabled());
    EXPECT_EQ(readBytes(exe.icon()), icon) << "the icon stays";
    const vq::Error again = plat::setShortcut(false, exe.path());
    EXPECT_FALSE(again) << "off without links: " << again.message();
  }
}

TEST_F(Shortcut, OnlyTheDesktopLinkDecidesTheState) {
  FakeExe exe("bin");
  ASSERT_FALSE(plat::setShortcut(true, exe.path()));
  ASSERT_TRUE(::DeleteFileW(widen(programsLink()).c_str()));
  EXPECT_TRUE(plat::shortcutEnabled()) << "the menu link is not consulted";

  ASSERT_FALSE(plat::setShortcut(true, exe.path()));
  ASSERT_TRUE(::DeleteFileW(widen(desktopLink()).c_str()));
  EXPECT_TRUE(exists(programsLink()));
  EXPECT_FALSE(plat::shortcutEnabled());

  ASSERT_FALSE(plat::setShortcut(true, exe.path()));
  EXPECT_TRUE(plat::shortcutEnabled());
  expectLink(desktopLink(), exe.path(), "", exe.icon());
  expectLink(programsLink(), exe.path(), "", exe.icon());
}

TEST_F(Shortcut, OffStillRewritesTheIconAndLeavesIt) {
  const struct {
    const char* what;
    std::optional<std::string> before;
  } cases[] = {{"no icon yet", std::nullopt}, {"a stale icon", "stale"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeExe exe("bin");
    if (c.before) writeBytes(exe.icon(), *c.before);
    const vq::Error off = plat::setShortcut(false, exe.path());
    ASSERT_FALSE(off) << off.message();
    EXPECT_EQ(readBytes(exe.icon()), assetIcon());
  }
}

// The icon is a nicety: a place where it cannot be written does not keep
// the links from being made.
TEST_F(Shortcut, IconThatCannotBeWrittenStillGivesTheLinks) {
  FakeExe exe("bin");
  std::filesystem::create_directory(std::filesystem::path(widen(exe.icon())));
  const vq::Error on = plat::setShortcut(true, exe.path());
  EXPECT_FALSE(on) << on.message();
  expectLink(desktopLink(), exe.path(), "", exe.icon());
  expectLink(programsLink(), exe.path(), "", exe.icon());
}

TEST_F(SendTo, OnWritesBothEntriesOffRemovesThem) {
  for (const char* folder : oddFolders) {
    SCOPED_TRACE(folder);
    FakeExe exe(folder);
    EXPECT_FALSE(plat::sendToEnabled());

    const vq::Error on = plat::setSendTo(true, exe.path());
    ASSERT_FALSE(on) << on.message();
    expectLink(sendLink(), exe.path(), "--send", exe.path());
    expectLink(sendCopyLink(), exe.path(), "--send --link 168", exe.path());
    expectNothingAtTheUsualPlaces();
    EXPECT_TRUE(plat::sendToEnabled());

    const vq::Error off = plat::setSendTo(false, exe.path());
    ASSERT_FALSE(off) << off.message();
    EXPECT_FALSE(exists(sendLink()));
    EXPECT_FALSE(exists(sendCopyLink()));
    EXPECT_FALSE(plat::sendToEnabled());
    const vq::Error again = plat::setSendTo(false, exe.path());
    EXPECT_FALSE(again) << "off without entries: " << again.message();
  }
}

TEST_F(SendTo, OnlyTheSecondEntryPresentReadsOff) {
  FakeExe exe("bin");
  ASSERT_FALSE(plat::setSendTo(true, exe.path()));
  ASSERT_TRUE(::DeleteFileW(widen(sendLink()).c_str()));
  EXPECT_TRUE(exists(sendCopyLink()));
  EXPECT_FALSE(plat::sendToEnabled());

  ASSERT_FALSE(plat::setSendTo(true, exe.path()));
  EXPECT_TRUE(plat::sendToEnabled());
  expectLink(sendLink(), exe.path(), "--send", exe.path());
}

// Switching on over links an older copy left behind points them at the
// current copy, with the current arguments and icon.
TEST_F(Links, OnRewritesLinksLeftByAnOlderCopy) {
  FakeExe exe("bin");
  const std::string old = "C:\\old place\\Velquin-Backup.exe";
  for (const std::string& path : {desktopLink(), programsLink(), sendLink(), sendCopyLink()}) {
    ASSERT_TRUE(writeLink(path, old, "--old")) << path;
  }
  ASSERT_FALSE(plat::setShortcut(true, exe.path()));
  ASSERT_FALSE(plat::setSendTo(true, exe.path()));
  for (const std::string& path : {desktopLink(), programsLink()}) {
    expectLink(path, exe.path(), "", exe.icon(), description);
  }
  expectLink(sendLink(), exe.path(), "--send", exe.path());
  expectLink(sendCopyLink(), exe.path(), "--send --link 168", exe.path());
}

// A folder where a link should be saved: the shell cannot save it, and the
// switch says so instead of reporting success.
TEST_F(Links, LinkThatCannotBeSavedIsAnError) {
  const struct {
    const char* what;
    std::string blocked;
    vq::Error (*set)(bool, const std::string&);
  } cases[] = {
      {"desktop shortcut", desktopLink(), plat::setShortcut},
      {"menu shortcut", programsLink(), plat::setShortcut},
      {"send entry", sendLink(), plat::setSendTo},
      {"send-and-link entry", sendCopyLink(), plat::setSendTo},
  };
  FakeExe exe("bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path blocked(widen(c.blocked));
    std::filesystem::create_directory(blocked);
    if (writeLink(c.blocked, exe.path(), "")) {
      std::filesystem::remove_all(blocked);
      GTEST_SKIP() << "this system saves a link over a folder";
    }
    const vq::Error err = c.set(true, exe.path());
    ASSERT_TRUE(err) << "switched on without the link";
    EXPECT_FALSE(err.message().empty());
    std::filesystem::remove_all(blocked);
    ASSERT_FALSE(plat::setShortcut(false, exe.path()));
    ASSERT_FALSE(plat::setSendTo(false, exe.path()));
  }
}

// The switches run on the control server's threads, which may or may not
// have entered a COM apartment of either kind; they work on each and leave
// the caller's apartment as it was.
struct OnThread {
  vq::Error shortcut, send;
  bool shortcutEnabled = false, sendEnabled = false;
  HRESULT reenter = S_OK;  // entering the caller's apartment again afterwards
};

OnThread switchOnThread(std::optional<DWORD> apartment, bool on, const std::string& exe) {
  OnThread out;
  std::thread([&] {
    if (apartment && FAILED(::CoInitializeEx(nullptr, *apartment))) {
      out.shortcut = vq::Error::make("the test thread cannot enter its apartment");
      return;
    }
    out.shortcut = plat::setShortcut(on, exe);
    out.send = plat::setSendTo(on, exe);
    out.shortcutEnabled = plat::shortcutEnabled();
    out.sendEnabled = plat::sendToEnabled();
    if (apartment) {
      out.reenter = ::CoInitializeEx(nullptr, *apartment);
      if (SUCCEEDED(out.reenter)) ::CoUninitialize();
      ::CoUninitialize();
    }
  }).join();
  return out;
}

TEST_F(Links, SwitchesWorkOnAThreadInAnyComApartment) {
  const struct {
    const char* what;
    std::optional<DWORD> apartment;
  } cases[] = {{"no COM", std::nullopt},
               {"single-threaded apartment", COINIT_APARTMENTTHREADED},
               {"multithreaded apartment", COINIT_MULTITHREADED}};
  FakeExe exe("bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool on : {true, false}) {
      const OnThread r = switchOnThread(c.apartment, on, exe.path());
      ASSERT_FALSE(r.shortcut) << r.shortcut.message();
      ASSERT_FALSE(r.send) << r.send.message();
      EXPECT_EQ(r.shortcutEnabled, on);
      EXPECT_EQ(r.sendEnabled, on);
      // S_FALSE: still in the same apartment, so entering only counts up.
      if (c.apartment) {
        EXPECT_EQ(r.reenter, S_FALSE) << "the caller's apartment was left or changed";
      }
      if (on) {
        expectLink(desktopLink(), exe.path(), "", exe.icon());
        expectLink(sendLink(), exe.path(), "--send", exe.path());
      } else {
        EXPECT_FALSE(exists(desktopLink()));
        EXPECT_FALSE(exists(sendLink()));
      }
    }
  }
}

// Without the program's own path no switch can be turned on, and none
// leaves anything behind (an icon file in the current folder included).
class Switches : public Links {
 protected:
  SavedValue run_{runValue};
};

TEST_F(Switches, OnWithoutAProgramPathFailsAndWritesNothing) {
  const struct {
    const char* what;
    vq::Error (*set)(bool, const std::string&);
  } cases[] = {{"autostart", plat::setAutostart},
               {"shortcut", plat::setShortcut},
               {"send to", plat::setSendTo}};
  const bool iconHere = exists("velquin.ico");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const vq::Error err = c.set(true, "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "cannot find the program's own path");
  }
  EXPECT_FALSE(readValue(runValue));
  for (const std::string& path : {desktopLink(), programsLink(), sendLink(), sendCopyLink()}) {
    EXPECT_FALSE(exists(path)) << path;
  }
  expectNothingAtTheUsualPlaces();
  EXPECT_EQ(exists("velquin.ico"), iconHere);
}

// ---------------------------------------------------------------------------
// The clipboard

// Opens the clipboard, retrying while another program holds it.
bool openClipboard() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::OpenClipboard(nullptr)) return true;
    ::Sleep(20);
  }
  return false;
}

struct ClipboardRead {
  bool opened = false;
  std::optional<std::wstring> text;  // none when the clipboard holds no text
};

// Read on a thread of its own, as another program would: a clipboard left
// open by the code under test cannot be opened there.
ClipboardRead readClipboard() {
  ClipboardRead out;
  std::thread([&] {
    if (!openClipboard()) return;
    out.opened = true;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      const auto* text = static_cast<const wchar_t*>(::GlobalLock(data));
      if (text != nullptr) {
        const size_t cap = ::GlobalSize(data) / sizeof(wchar_t);
        out.text = std::wstring(text, wcsnlen(text, cap));
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
  }).join();
  return out;
}

void putClipboardText(const std::wstring& text) {
  if (!openClipboard()) return;
  ::EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(::GlobalLock(mem), text.c_str(), bytes);
    ::GlobalUnlock(mem);
    if (::SetClipboardData(CF_UNICODETEXT, mem) == nullptr) ::GlobalFree(mem);
  }
  ::CloseClipboard();
}

class Clipboard : public testing::Test {
 protected:
  void SetUp() override {
    if (!openClipboard()) GTEST_SKIP() << "this system has no clipboard to open";
    ::CloseClipboard();
    saved_ = readClipboard().text;
  }
  void TearDown() override {
    if (saved_) putClipboardText(*saved_);
  }

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(Clipboard, HoldsTheTextUnchanged) {
  const std::string cases[] = {
      "https://velquin.example/s/Ab3dE9?x=1&y=2",
      "Grüße — 日本語 ✓",
      "say \"hi\" 'there' $HOME; rm -rf / & echo %PATH% `x`",
      "line one\nline two\r\nline three\n",
      vqtest::letterPattern(200000),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    putClipboardText(L"something else");
    const vq::Error err = plat::copyToClipboard(text);
    ASSERT_FALSE(err) << err.message();
    const ClipboardRead got = readClipboard();
    ASSERT_TRUE(got.opened) << "the clipboard was left open";
    ASSERT_TRUE(got.text) << "no text on the clipboard";
    EXPECT_TRUE(*got.text == widen(text))
        << got.text->size() << " characters: " << narrow(got.text->substr(0, 60));
  }
}

// ---------------------------------------------------------------------------
// Content types

// Registers `ext` with `type` (none: the key without a "Content Type")
// under `root`'s classes; removed again on destruction.
class RegisteredExtension {
 public:
  RegisteredExtension(HKEY root, const std::wstring& ext, const std::optional<std::wstring>& type)
      : root_(root), key_(L"Software\\Classes\\" + ext) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
      return;
    }
    made_ = true;
    const std::wstring progId = L"velquin.testfile";
    ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId.c_str()),
                     static_cast<DWORD>((progId.size() + 1) * sizeof(wchar_t)));
    if (type) {
      ::RegSetValueExW(key, L"Content Type", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(type->c_str()),
                       static_cast<DWORD>((type->size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
  }
  ~RegisteredExtension() {
    if (!made_) return;
    ::RegDeleteTreeW(root_, key_.c_str());
    ::RegDeleteKeyW(root_, key_.c_str());
  }
  RegisteredExtension(const RegisteredExtension&) = delete;
  RegisteredExtension& operator=(const RegisteredExtension&) = delete;
  bool made() const { return made_; }

 private:
  HKEY root_;
  std::wstring key_;
  bool made_ = false;
};

bool classesRootShows(const std::wstring& ext) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, ext.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

// Where a test registers its types: the user's own classes, which Windows
// merges into the classes root; Wine's classes root shows only the
// machine's.
HKEY testClasses() {
  RegisteredExtension probe(HKEY_CURRENT_USER, L".vqtestprobe", std::nullopt);
  return classesRootShows(L".vqtestprobe") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

TEST(MimeTypes, RegisteredContentTypeByExtension) {
  const HKEY root = testClasses();
  SCOPED_TRACE(root == HKEY_CURRENT_USER ? "registered for the user"
                                         : "registered for the machine");
  RegisteredExtension user(root, L".vqtestext", L"application/x-velquin-test");
  RegisteredExtension bare(root, L".vqtestbare", std::nullopt);
  ASSERT_TRUE(user.made());
  ASSERT_TRUE(bare.made());
  ASSERT_TRUE(classesRootShows(L".vqtestext"));
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.vqtestext", "application/x-velquin-test"},
      {"REPORT.VQTESTEXT", "application/x-velquin-test"},
      {"Grüße 日本.vqtestext", "application/x-velquin-test"},
      {"archive.tar.vqtestext", "application/x-velquin-test"},
      {"notes.vqtestbare", "application/octet-stream"},
      {"archive.vqnotregistered", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
      {"vqtestext", "application/octet-stream"},
      {"ends-with-a-dot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::mimeTypeFor(c.name), c.want) << c.name;
}

// Most types are registered for the whole machine: the merged classes view
// holds them too.
TEST(MimeTypes, MachineWideRegistrationCounts) {
  RegisteredExtension machine(HKEY_LOCAL_MACHINE, L".vqtestmachine",
                              L"application/x-velquin-machine");
  if (!machine.made()) GTEST_SKIP() << "the machine's classes cannot be written here";
  EXPECT_EQ(plat::mimeTypeFor("data.vqtestmachine"), "application/x-velquin-machine");
}

// ---------------------------------------------------------------------------
// Drive roots and the download folder

TEST(DriveRoots, EveryAnsweringRootInLetterOrder) {
  std::vector<std::string> answering;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (::GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES) {
      answering.push_back(root);
    }
  }
  const std::vector<std::string> roots = plat::driveRoots();
  EXPECT_EQ(roots, answering);
  for (const char* r : {"C:\\", "Z:\\"}) {
    EXPECT_TRUE(std::find(roots.begin(), roots.end(), r) != roots.end()) << r << " missing";
  }
}

// A letter the system knows whose root does not answer (a drive whose
// target is gone) is left out.
TEST(DriveRoots, LetterWhoseRootDoesNotAnswerIsLeftOut) {
  char free = 0;
  const DWORD used = ::GetLogicalDrives();
  for (char letter = 'Q'; letter <= 'Y' && free == 0; ++letter) {
    if ((used & (1u << (letter - 'A'))) == 0) free = letter;
  }
  ASSERT_NE(free, 0) << "no free drive letter";
  vqtest::TempDir tmp;
  const std::wstring device = std::wstring(1, static_cast<wchar_t>(free)) + L":";
  const std::wstring target = widen(windowsPath(tmp.path()) + "\\gone");
  std::filesystem::create_directory(std::filesystem::path(target));
  if (!::DefineDosDeviceW(0, device.c_str(), target.c_str())) {
    GTEST_SKIP() << "no drive letter can be defined here: " << ::GetLastError();
  }
  std::filesystem::remove_all(std::filesystem::path(target));
  const std::string root = std::string(1, free) + ":\\";
  const bool answers = ::GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool listed = (::GetLogicalDrives() & (1u << (free - 'A'))) != 0;
  const std::vector<std::string> roots = plat::driveRoots();
  ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, device.c_str(), nullptr);
  if (answers || !listed) GTEST_SKIP() << "the system does not keep a drive whose target is gone";
  std::string all;
  for (const std::string& r : roots) all += r + " ";
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), root) == roots.end())
      << root << " listed among " << all;
}

TEST(DownloadDir, IsTheKnownDownloadsFolder) {
  const std::string want = knownFolder(FOLDERID_Downloads);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(plat::downloadDir(), want);
}

}  // namespace
