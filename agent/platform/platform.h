// The platform seam for process-level facilities: well-known folders, the
// program's own path, the platform's name, the allocator and the quit
// signal. Each platform
// supplies these in platform/<name>/; nothing outside platform/ includes a
// system header for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../error.h"

namespace vq::platform {

// "linux", "windows": the platform's name as reported to the server.
const char* osName();

// The name of the user's language as the system gives it: a locale name
// on Linux (the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set,
// "fr_CA.UTF-8"), the user interface language on Windows ("fr-CA"); ""
// when none is known.
std::string systemLocale();

// The program's arguments after its own name, as UTF-8 text (Windows hands
// `main` its arguments in the ANSI code page, so they are read again there).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of the environment variable `name` as UTF-8 text; nothing when
// it is not set.
std::optional<std::string> environmentVariable(const char* name);

// How far local time is ahead of UTC at the instant `unixSeconds`, in
// seconds (negative west of Greenwich).
int32_t localOffsetSeconds(int64_t unixSeconds);

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> userConfigDir();

// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache; the local,
// not roaming, application-data folder on Windows).
Result<std::string> userCacheDir();

// The per-user folder for state that is no setting and roams nowhere
// ($XDG_STATE_HOME, else ~/.local/state; on Windows the local
// application-data folder).
Result<std::string> userStateDir();

// The user's home folder ($HOME, else the password database).
Result<std::string> homeDir();

// The running program's own path, as the system reports it.
Result<std::string> selfExePath();

// The file name of the installed copy ("Velquin-Backup", ".exe" on Windows).
const char* installedExeName();

// Whether `exe` is the program a package or the installer put in place: on
// Linux one under /usr, on Windows one in the folder that the installer's
// uninstall entry names (its InstallLocation). Such a program has a stable
// path of its own: the entries start it, and no private copy is made.
bool isPackagedProgram(const std::string& exe);

// Where the program's log is kept besides standard error: the file
// "velquin-backup.log" in the folder "velquin-stoweld" of the state folder
// (`userStateDir`). A Windows GUI program started from Explorer, the Run
// value or a shortcut has no standard streams: the messages of its run
// modes (`printMessage`) become stamped lines of that file then. Answers
// the file that log lines are also to be appended to, or nothing. Call
// first in `main`, before any thread starts.
std::optional<std::string> setUpLogFile();

// Whether the process was started without `stream` (stdout or stderr):
// never on Linux, whose programs always have the streams they were given.
bool lacksStandardStream(std::FILE* stream);

// For a run mode that reports on a terminal (`--restore`, `--verify`,
// `--sync-once` and the like): a program started from a console prints
// there. Windows hands a GUI program started from cmd.exe or PowerShell no
// standard streams; it attaches to its parent's console and points the
// streams it lacks there (one its starter redirected stays as it is).
// Nothing on Linux. Call before `setUpLogFile`.
void useParentConsole();

// Every file backed up takes and frees buffers of about a megabyte. Makes
// the allocator keep such memory for the next file rather than hand it back
// to the system and fault it in again page by page, and keeps threads from
// each holding freed memory of their own. Call first in `main`.
void tuneAllocator();

// Makes writing to a socket or pipe whose reader has gone an error of that
// write instead of a signal that ends the process. Call first in `main`,
// before any thread starts.
void ignoreBrokenPipes();

// Routes the quit request (SIGINT, SIGTERM or SIGHUP on Linux: a user's
// interrupt, a service manager's stop or the end of the session; on Windows
// the console's events, a request to close the process's windows such as
// `taskkill` sends, and the end of the session) to `waitForQuit`. Call
// before any thread starts, so that every thread inherits it.
void prepareQuit();

// Blocks the calling thread until the process is asked to quit; the exit
// status that a process ended by that request reports (128 + the signal
// number on Linux).
int waitForQuit();

}  // namespace vq::platform
