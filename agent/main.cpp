// Entry point: the first argument picks the run mode.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "exit_status.h"
#include "log.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "recovery.h"
#include "send.h"
#include "version.h"

namespace {

// Has no final line end because printMessage adds one.
constexpr char usageText[] =
    "usage: velquin-backup [--background]\n"
    "       velquin-backup --sync-once [--force]\n"
    "       velquin-backup --restore DIR [--key-file F] [--path PATH]... [--as-of YYYY-MM-DD]\n"
    "                      [--newest]\n"
    "       velquin-backup --verify [--key-file F]\n"
    "       velquin-backup --list [PATH] [--versions]\n"
    "       velquin-backup --send FILE...\n"
    "       velquin-backup --history | --quit\n"
    "       velquin-backup --help | --version\n"
    "\n"
    "  (none)        run the agent and open its window\n"
    "  --background  run the agent; its window opens only to pair this computer\n"
    "  --sync-once   back up the folders that are due, then exit; --force: all of them,\n"
    "                also while paused, on a metered connection or on battery\n"
    "  --restore     restore every backed-up file into the folder DIR\n"
    "  --verify      download every backup and check that it opens\n"
    "  --key-file    the recovery key from the file F (\"-\": standard input)\n"
    "  --path        restore only the stored PATH, or everything under it\n"
    "  --as-of       restore each path as it was at the end of that day\n"
    "  --newest      restore only the newest version of each path\n"
    "  --list        list the backed-up files under PATH\n"
    "  --send        send files to your Velquin\n"
    "  --history     the last backups and restores, with the files that failed\n"
    "  --quit        end this user's running agent (exit status 1 when none ran)";

// The run modes a person starts from a terminal and reads the results of
// there (not the resident agent, nor `--send`, which Send To starts and
// which talks through notifications).
bool reportsOnTerminal(const std::string& mode) {
  // knownMode builds on this list, so a mode named here needs no second entry there.
  for (const char* terminalMode : {"--sync-once", "--restore", "--verify", "--version", "--help",
                                   "-h", "--list", "--history", "--quit"}) {
    if (mode == terminalMode) return true;
  }
  return false;
}

// Adds the two modes that don't report on a terminal. A mode that main dispatches but neither list
// names would be turned away as unknown before its dispatch is reached.
bool knownMode(const std::string& mode) {
  if (reportsOnTerminal(mode)) return true;
  for (const char* other : {"--background", "--send"}) {
    if (mode == other) return true;
  }
  return false;
}

// An option this program does not know; any other first argument starts
// the agent as before.
bool unknownOption(const std::string& mode) { return mode.starts_with("-") && !knownMode(mode); }

}  // namespace

int main(int argc, char** argv) {
  vq::platform::tuneAllocator();
  vq::platform::ignoreBrokenPipes();
  const std::vector<std::string> args = vq::platform::commandLineArguments(argc, argv);
  // Without arguments the mode is empty, matches no option and falls through to
  // runResident(false).
  const std::string mode = args.empty() ? "" : args.front();
  // Comes before the first printMessage below. An unknown option is included because its error and
  // the usage text are meant for the person at the terminal.
  if (reportsOnTerminal(mode) || unknownOption(mode)) vq::platform::useParentConsole();
  // These print and end before anything is set up, started or contacted.
  if (mode == "--version") {
    vq::printMessage(stdout, "velquin-backup " + std::string(vq::programVersion()));
    return 0;
  }
  if (mode == "--help" || mode == "-h") {
    vq::printMessage(stdout, usageText);
    return 0;
  }
  // A mistyped option such as "--restor" must end here: further down it would match no mode and
  // start the resident agent.
  if (unknownOption(mode)) {
    vq::printMessage(stderr, "velquin-backup: unknown option " + mode + "\n" + usageText);
    return vq::exitUsage;
  }
  vq::platform::findSessionBus();
  // copyLogTo has to be called before any thread logs, so it stands ahead of every run mode.
  // Without a log file, lines go to standard error only.
  if (auto logFile = vq::platform::setUpLogFile()) vq::copyLogTo(std::move(*logFile));
  // Drops the mode itself: "--restore DIR --newest" leaves "DIR" and "--newest". The offset is 0
  // for empty args, since begin() + 1 would then lie past end().
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (mode == "--sync-once") return vq::runHeadlessSyncOnce(rest);
  if (mode == "--restore") return vq::runHeadlessRestore(rest);
  if (mode == "--verify") return vq::runHeadlessVerify(rest);
  if (mode == "--list") return vq::runHeadlessList(rest);
  if (mode == "--history") return vq::runHistory();
  if (mode == "--quit") return vq::runQuit();
  if (mode == "--send") return vq::runSend(rest);
  // Reached with "--background", with no argument and with a first argument that doesn't start
  // with "-". Such an argument is not passed on; runResident learns only whether the mode was
  // "--background".
  return vq::runResident(mode == "--background");
}
