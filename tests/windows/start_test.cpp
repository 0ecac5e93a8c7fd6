// The Windows program's start: the installed copy under the roaming
// application-data folder, and where its messages go when it has no
// standard streams (a GUI program started from Explorer or the Run value).
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "encoding.h"
#include "fake_server.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/windows/utf16_windows.h"
#include "testutil.h"
#include "version.h"
#include "windows_support.h"

namespace {

using vq::platform::win::narrow;
using vq::platform::win::widen;

// The full path of the program running these tests, which the installed copy is compared with. A
// null module means the process's own executable; the count returned leaves out the terminating
// zero, so exactly `n` characters are converted.
std::string selfPath() {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return narrow({path, n});
}

// The file's identity on its volume: a replaced file gets a new one.
uint64_t fileId(const std::string& path) {
  // Asking for no access rights is enough to read a file's information and does not clash with how
  // others have it open.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // 0 means the file could not be opened, so comparing two identities tells something only while
  // the file is there.
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
  // give 0x100000002.
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Members are initialised in the order they are declared: `bin` has to come before `target` and
// `aside`, which are built from it.
class InstalledExe : public testing::Test {
 protected:
  const std::string bin = wintest::roamingAppData() + "\\velquin-stoweld\\bin";
  const std::string target = bin + "\\Velquin-Backup.exe";
  const std::string self = selfPath();
  wintest::SetAside aside{bin};
};

TEST_F(InstalledExe, CopiesOnceThenReusesTheCurrentCopy) {
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(vqtest::readFile(target), vqtest::readFile(self));
  EXPECT_FALSE(vqtest::exists(target + ".new"));

  // The identity shows a replacement that the contents cannot: a second copy of the same program
  // would have equal bytes but a new identity.
  const uint64_t first = fileId(target);
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(fileId(target), first) << "a current copy is not replaced";
}

TEST_F(InstalledExe, ReplacesACopyOfAnotherSize) {
  // Nine bytes, so the size alone tells this copy from the running program.
  vqtest::writeFile(target, "old build");
  EXPECT_EQ(vq::installedExe(), target);
  EXPECT_EQ(vqtest::readFile(target), vqtest::readFile(self));
  EXPECT_FALSE(vqtest::exists(target + ".new"));
}

// A running installed copy cannot be replaced: Windows keeps a running
// program's file open without sharing its deletion.
TEST_F(InstalledExe, RunningOlderCopyStaysInUse) {
  vqtest::writeFile(target, "old build");
  // Stands in for the running program: sharing reading but not deletion makes Windows refuse to
  // delete or rename over the file until the handle is closed. The call under test must therefore
  // come before CloseHandle.
  const HANDLE held = ::CreateFileW(widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The older copy's path is still the answer, not this program's own, and the failed attempt must
  // leave no ".new" file behind.
  EXPECT_EQ(vq::installedExe(), target);
  ::CloseHandle(held);
  EXPECT_EQ(vqtest::readFile(target), "old build");
  EXPECT_FALSE(vqtest::exists(target + ".new"));
}

TEST_F(InstalledExe, FallsBackToItselfWhenNoCopyCanBeMade) {
  // A plain file named like the folder keeps the folder from being created, so there is no place
  // for a copy and the program's own path comes back.
  vqtest::writeFile(bin, "a file where the folder should be");
  EXPECT_EQ(vq::installedExe(), self);
}

// ---------------------------------------------------------------------------
// The program without standard streams

struct Started {
  DWORD status = 0;
  std::string err;  // what it wrote to a standard error it was given
};

// Waits (at most a minute) for a started program to end and closes its
// handles; its exit status.
DWORD waitForExit(PROCESS_INFORMATION& pi) {
  if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 255);
    ADD_FAILURE() << "the program did not end";
  }
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return status;
}

// Runs velquin-backup.exe with `args`; with `streams` its standard error
// and output are a pipe that is read here, without them it gets none.
Started runAgent(const std::string& args, bool streams) {
  Started out;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Without streams: none at all, as Explorer starts a program (Wine would
  // otherwise hand on this program's own).
  si.dwFlags = STARTF_USESTDHANDLES;
  if (streams) {
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      ADD_FAILURE() << "CreatePipe";
      return out;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
  }
  std::wstring line = L"\"" + widen(vqtest::binPath("velquin-backup.exe")) + L"\" " + widen(args);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, streams, 0, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
    return out;
  }
  if (streams) {
    ::CloseHandle(writeEnd);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) out.err.append(buf, n);
    ::CloseHandle(readEnd);
  }
  out.status = waitForExit(pi);
  return out;
}

class LogFile : public testing::Test {
 protected:
  // A log that was never created reads as "", so a test can expect "no messages" without caring
  // whether the file exists.
  std::string logText() const {
    return vqtest::exists(log) ? vqtest::readFile(log) : std::string();
  }

  wintest::UserConfig config;
  const std::string log = wintest::localAppData() + "\\velquin-stoweld\\velquin-backup.log";
  wintest::SetAside aside{log};
};

const std::string notConfigured =
    "not configured yet — run the app normally once to pair it with your Velquin account\n";

// Stamped, as every line of the log.
TEST_F(LogFile, WithoutStandardStreamsMessagesGoToTheLogFile) {
  const Started r = runAgent("--sync-once", false);
  EXPECT_EQ(r.status, 1u);
  const std::string text = logText();
  EXPECT_EQ(vqtest::countLogLines(text, notConfigured.substr(0, notConfigured.size() - 1)), 1)
      << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST_F(LogFile, WithoutStandardStreamsTheSummaryIsAStampedLine) {
  vq::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:9";
  cfg.DeviceToken = "device-token";
  std::vector<uint8_t> key(32, 7);
  ASSERT_FALSE(cfg.setMasterKey(vq::SecretBytes(std::span<const uint8_t>(key)), true));
  config.write(cfg);
  const Started r = runAgent("--sync-once", false);
  EXPECT_EQ(r.status, 0u);
  const std::string text = logText();
  EXPECT_EQ(vqtest::countLogLines(text, "sync complete — 0 file(s) uploaded, 0 failed"), 1) << text;
}

TEST_F(LogFile, GivenStandardErrorTheMessageGoesThere) {
  const Started r = runAgent("--sync-once", true);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.err, notConfigured);
  EXPECT_EQ(logText(), "") << "a message the caller saw is not kept";
}

// Log lines are kept in the file in either case, each once and stamped.
TEST_F(LogFile, LogLinesAreKeptOnceWithOrWithoutStandardError) {
  vq::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:9";
  cfg.DeviceToken = "device-token";
  cfg.MasterKey = "=";
  cfg.KeyStore = "dpapi";
  cfg.KeyConfirmed = true;
  config.write(cfg);
  const std::string logged =
      " stoweld: can't read the recovery key: dpapi: stored key is damaged\n";
  const std::string noKey =
      "no recovery key yet — open the app once and create one before backing up\n";
  for (const bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "with standard error" : "without");
    wintest::removeFile(log);
    const Started r = runAgent("--sync-once", streams);
    EXPECT_EQ(r.status, 1u);
    const std::string text = logText();
    const size_t at = text.find(logged);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(logged, at + 1), std::string::npos) << "written twice: " << text;
    // The stamp: local date and time.
    EXPECT_EQ(text.find('\n'), at + logged.size() - 1);
    EXPECT_TRUE(text.size() > 19 && text[4] == '/' && text[13] == ':') << text;
    if (streams) {
      EXPECT_NE(r.err.find(logged), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(noKey)) << r.err;
      EXPECT_EQ(text.find(noKey), std::string::npos);
    } else {
      EXPECT_EQ(vqtest::countLogLines(text, noKey.substr(0, noKey.size() - 1)), 1) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// The terminal run modes started from cmd.exe

// A program of this one's console started through `cmd /c`, handed no
// standard streams, as Windows' cmd.exe hands a GUI program none (Wine's
// would hand on its console's), so whatever it shows it writes to the
// console itself. Needs a console: ctest runs these under a terminal.
class FromCmd : public testing::Test {
 protected:
  void SetUp() override {
    screen_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen_ == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen_, &info)) {
      FAIL() << "no console (the test \"console\" runs these under a terminal)";
    }
    size_ = info.dwSize;
  }
  void TearDown() override {
    if (screen_ != INVALID_HANDLE_VALUE) ::CloseHandle(screen_);
  }

  // The lines the run left on the console, without their trailing blanks.
  Started run(const std::string& args) {
    const DWORD cells = static_cast<DWORD>(size_.X) * static_cast<DWORD>(size_.Y);
    DWORD n = 0;
    ::FillConsoleOutputCharacterW(screen_, L' ', cells, {0, 0}, &n);
    ::SetConsoleCursorPosition(screen_, {0, 0});
    Started out;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    std::string exe = vqtest::binPath("velquin-backup.exe");
    std::replace(exe.begin(), exe.end(), '/', '\\');
    std::wstring line = L"cmd /c \"\"" + widen(exe) + L"\" " + widen(args) + L"\"";
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi)) {
      ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
      return out;
    }
    out.status = waitForExit(pi);
    std::wstring row(static_cast<size_t>(size_.X), L' ');
    for (SHORT y = 0; y < size_.Y; ++y) {
      ::ReadConsoleOutputCharacterW(screen_, row.data(), static_cast<DWORD>(row.size()), {0, y},
                                    &n);
      std::wstring text = row.substr(0, row.find_last_not_of(L' ') + 1);
      // A full row goes on in the next one.
      const bool wraps = text.size() == row.size();
      // Wine's C runtime writes the bytes of a character past ASCII to a
      // console one at a time, each shown as a replacement character (a
      // Windows console is given them whole, in its UTF-8 code page).
      for (size_t at; (at = text.find(L"\uFFFD\uFFFD\uFFFD")) != std::wstring::npos;) {
        text.replace(at, 3, L"\u2014");
      }
      if (!text.empty()) out.err += narrow(text) + (wraps ? "" : "\n");
    }
    return out;
  }

  HANDLE screen_ = INVALID_HANDLE_VALUE;
  COORD size_{};
  wintest::UserConfig config;
};

TEST_F(FromCmd, VerifyPrintsItsSummaryOnTheConsole) {
  vqtest::FakeServer server;
  server.on("GET", "/api/stoweld/files", vqtest::Reply::json(200, "[]"));
  vq::Config cfg;
  cfg.ServerURL = server.url();
  cfg.DeviceToken = "device-token";
  std::vector<uint8_t> key(32, 7);
  ASSERT_FALSE(cfg.setMasterKey(vq::SecretBytes(std::span<const uint8_t>(key)), true));
  config.write(cfg);
  const Started r = run("--verify");
  EXPECT_EQ(r.status, 0u) << r.err;
  // After the progress line.
  EXPECT_TRUE(r.err.ends_with("\nverify complete — 0 of 0 backup(s) open, 0 damaged, 0 missing\n"))
      << r.err;
}

// Each terminal mode's own message, with its exit status through cmd.
TEST_F(FromCmd, TerminalModesPrintTheirMessagesWithTheirExitStatus) {
  const std::string version = "velquin-backup " + std::string(vq::programVersion()) + "\n";
  struct Case {
    const char* args;
    DWORD status;
    const char* text;
  };
  const Case cases[] = {
      {"--sync-once", 1, notConfigured.c_str()},
      {"--verify", 1, notConfigured.c_str()},
      {"--restore", 2,
       "usage: velquin-backup --restore DIR [--path PATH]... [--as-of YYYY-MM-DD] [--newest] "
       "[--key-file F]\n"},
      {"--version", 0, version.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Started r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.text);
  }
  // The usage, asked for or after an unknown option.
  const Case usages[] = {
      {"--help", 0, "usage: velquin-backup [--background]"},
      {"-h", 0, "usage: velquin-backup [--background]"},
      {"--bogus", 2,
       "velquin-backup: unknown option --bogus\nusage: velquin-backup [--background]"},
  };
  for (const Case& c : usages) {
    SCOPED_TRACE(c.args);
    const Started r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("velquin-backup --help | --version\n"), std::string::npos) << r.err;
  }
}

// The program carries its icon and a manifest with the settings it needs.
TEST(Program, CarriesItsIconAndManifest) {
  const std::wstring exe = widen(std::string(VQ_BIN_DIR) + "/velquin-backup.exe");
  // Mapped as data only: the resources can be looked up without running any of the program's code.
  const HMODULE image = ::LoadLibraryExW(exe.c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON)),
            nullptr);
  const HRSRC found =
      ::FindResourceW(image, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  ASSERT_NE(found, nullptr);
  // The pointer leads into the mapped image and the text has no terminating zero, so it is copied
  // by its size before FreeLibrary unmaps it.
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
  const std::string manifest(bytes, ::SizeofResource(image, found));
  // Fragments of the manifest. Those ending in "<" fix the whole value, while the one ending in
  // PerMonitorV2 lets further values follow.
  for (const char* setting :
       {"<dpiAwareness "
        "xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2",
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<",
        "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""}) {
    EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
  }
  ::FreeLibrary(image);
}

// The control window: Edge in app mode from the first install folder that
// holds it, "ProgramFiles(x86)" before "ProgramFiles"; the address reaches
// it only inside the private page.
class ControlWindow : public testing::Test {
 protected:
  void SetUp() override {
    auto made = vq::platform::makeTempFolder("vq-edge-");
    ASSERT_TRUE(made);
    root_ = *made;
    for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "VQ_WINDOW_RECORD"}) {
      wchar_t value[1024];
      const DWORD n = ::GetEnvironmentVariableW(widen(variable).c_str(), value, 1024);
      // A length of 0 is kept as nullopt, which TearDown turns into a null pointer, and that
      // removes the variable again.
      saved_.push_back({variable, n > 0 ? std::optional<std::wstring>(value) : std::nullopt});
    }
    setVariable("VQ_WINDOW_RECORD", root_ + "\\windows.txt");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      ::SetEnvironmentVariableW(widen(name).c_str(), value ? value->c_str() : nullptr);
    }
    vq::platform::removeTree(root_);
  }

  // nullopt removes the variable instead of setting it to an empty text.
  static void setVariable(const std::string& name, const std::optional<std::string>& value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
  }
  // Edge's place under `base`, with the stand-in put there.
  std::string installEdge(const std::string& base) const {
    const std::string dir = base + "\\Microsoft\\Edge\\Application";
    std::filesystem::create_directories(widen(dir));
    const std::string edge = dir + "\\msedge.exe";
    // copy_file throws if the target already exists, so each case needs a base folder of its own.
    std::filesystem::copy_file(widen(std::string(VQ_BIN_DIR) + "/../tests/windows/fake-edge.exe"),
                               widen(edge));
    return edge;
  }
  // The arguments the copy at `edge` was started with, once it ran.
  static std::vector<std::string> startedWith(const std::string& edge) {
    const std::string file = edge + ".started";
    for (int i = 0; i < 200 && !vqtest::exists(file); ++i) ::Sleep(50);
    ::Sleep(100);  // written by now
    std::vector<std::string> lines;
    std::istringstream in(vqtest::exists(file) ? vqtest::readFile(file) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::wstring>>> saved_;
};

TEST_F(ControlWindow, EdgeFromTheFirstFolderThatHoldsItInAppMode) {
  const std::string url = "http://127.0.0.1:8787/?t=secret-token";
  struct Case {
    const char* name;
    bool x86Set, x86Edge, plainEdge;
    const char* expected;  // "x86", "plain"
  };
  // In the last case Edge does lie in the x86 folder, but with the variable unset nothing points
  // there, so the plain folder must win.
  const Case cases[] = {
      {"both folders hold Edge", true, true, true, "x86"},
      {"only the plain folder holds it", true, false, true, "plain"},
      {"ProgramFiles(x86) unset", false, true, true, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string x86 = root_ + "\\" + c.name + "\\x86",
                      plain = root_ + "\\" + c.name + "\\plain";
    const std::string x86Edge = c.x86Edge ? installEdge(x86) : "";
    const std::string plainEdge = c.plainEdge ? installEdge(plain) : "";
    setVariable("ProgramFiles(x86)", c.x86Set ? std::optional(x86) : std::nullopt);
    setVariable("ProgramFiles", plain);

    vq::platform::openApp(url);
    const std::string chosen = std::string(c.expected) == "x86" ? x86Edge : plainEdge;
    const std::vector<std::string> args = startedWith(chosen);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0].rfind("--app=file:///", 0), 0u) << args[0];
    EXPECT_EQ(args[0].find("secret-token"), std::string::npos) << "the token is an argument";
    EXPECT_EQ(args[1], "--window-size=560,760");
    // The copy not expected to run, or "" where the case installed only one.
    const std::string other = chosen == x86Edge ? plainEdge : x86Edge;
    if (!other.empty()) {
      EXPECT_FALSE(vqtest::exists(other + ".started")) << "two windows";
    }
  }
  // Each window's page led to the address.
  std::istringstream record(vqtest::readFile(root_ + "\\windows.txt"));
  for (std::string line; std::getline(record, line);) EXPECT_EQ(line, "--app=" + url);
}

}  // namespace
