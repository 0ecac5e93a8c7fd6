// velquin-devserver: a reference Velquin server and storage API for demos
// and tests. The command line: one command, then "--option value" pairs and
// the command's file argument. Wrong usage prints the usage text and exits 2.
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "serve.h"
#include "server.h"

namespace {

// An option named here must also stand in the `allowed` table in `main`, or `parseArgs` refuses
// it.
constexpr const char* usageText =
    "usage:\n"
    "  velquin-devserver serve --data DIR [--listen HOST:PORT] [--read-timeout SECONDS]\n"
    "                          [--token-ttl SECONDS] [--fail-complete N] [--busy FIRST:COUNT]\n"
    "  velquin-devserver add-device --data DIR --name NAME\n"
    "  velquin-devserver revoke --data DIR --name NAME\n"
    "  velquin-devserver push --data DIR --device NAME [--name SHOWN] FILE\n"
    "  velquin-devserver share --data DIR --device NAME [--name SHOWN] (FILE | --id ID)\n"
    "  velquin-devserver account --data DIR [--username NAME] [--premium yes|no]\n"
    "                          [--quota BYTES] [--max-file-bytes BYTES] [--direct-upload yes|no]\n"
    "                          [--key-check HEX] [--key-device NAME]\n"
    "  velquin-devserver show --data DIR\n";

// Returns the status rather than exiting, so that callers can end with `return usage(...)`.
int usage(const std::string& problem) {
  std::cerr << "velquin-devserver: " << problem << "\n" << usageText;
  return 2;
}

// `opts` is keyed by the option with its dashes, as in "--data". An option given twice keeps its
// last value.
struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> files;
};

// Every option takes a value; anything else is a file argument.
bool parseArgs(int argc, char** argv, const std::set<std::string>& allowed, Args& out,
               std::string& problem) {
  // Starts at 2, past the program's name and the command.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // A bare "--" or a single-dash word such as "-x" counts as a file.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      // The comma expression stores the problem and then yields false.
      if (!allowed.count(a)) return problem = "unknown option " + a, false;
      if (i + 1 >= argc) return problem = a + " needs a value", false;
      // The next word is the value whatever it looks like: "--name --data" names the device
      // "--data".
      out.opts[a] = argv[++i];
    } else {
      out.files.push_back(a);
    }
  }
  // The command handlers read "--data" with `at`, which would throw if it were absent.
  if (!out.opts.count("--data") || out.opts["--data"].empty()) {
    return problem = "--data DIR is required", false;
  }
  return true;
}

// Matches exact lower-case words; anything else, the empty string included, gives nothing.
std::optional<bool> parseYesNo(const std::string& v) {
  if (v == "yes" || v == "on" || v == "true") return true;
  if (v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

// Splits HOST:PORT and writes to `o` only once both halves are valid. An IPv6 host may stand in
// brackets: "[::1]:8080" gives host "::1" and port 8080.
bool parseListen(const std::string& v, vqd::ServeOptions& o) {
  std::string host, port;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find("]:");
    if (close == std::string::npos) return false;
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    // Splits at the last colon, so an unbracketed "::1:8080" also gives "::1" and 8080.
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos) return false;
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  const auto p = vqd::parseCount(port);
  // Port 0 passes: the system then picks a free port, and `runServe` prints the one the listener
  // got.
  if (host.empty() || !p || *p > 65535) return false;
  o.host = host;
  o.port = static_cast<int>(*p);
  return true;
}

// FIRST:COUNT, FIRST counted from 1.
bool parseBusy(const std::string& v, vqd::FaultOptions& f) {
  // "3:2" sets `busyFrom` 3 and `busyCount` 2. FIRST may not be 0, which means off in
  // `FaultOptions`; a COUNT of 0 is accepted and makes no request busy.
  const size_t colon = v.find(':');
  if (colon == std::string::npos) return false;
  const auto first = vqd::parseCount(v.substr(0, colon));
  const auto count = vqd::parseCount(v.substr(colon + 1));
  if (!first || *first == 0 || !count) return false;
  f.busyFrom = *first;
  f.busyCount = *count;
  return true;
}

int serve(const Args& a) {
  vqd::ServeOptions o;
  o.dataDir = a.opts.at("--data");
  if (!a.files.empty()) return usage("serve takes no file");
  if (auto it = a.opts.find("--listen"); it != a.opts.end() && !parseListen(it->second, o)) {
    return usage("--listen needs HOST:PORT");
  }
  // Pairs each option with the field it fills, so both share one check. An option not given leaves
  // the field's default.
  for (auto [opt, field] :
       {std::pair{"--read-timeout", &o.readTimeout}, std::pair{"--token-ttl", &o.tokenTtl}}) {
    if (auto it = a.opts.find(opt); it != a.opts.end()) {
      const auto n = vqd::parseCount(it->second);
      // The upper bound is 31,536,000 seconds, a year of 365 days.
      if (!n || *n == 0 || *n > 365 * 24 * 3600) return usage(std::string(opt) + " needs seconds");
      *field = std::chrono::seconds(*n);
    }
  }
  // `keyTtl` has no option of its own and must not exceed `tokenTtl`, so this has to follow the
  // loop above. With "--token-ttl 5", a longer `keyTtl` drops to 5 seconds.
  o.keyTtl = std::min(o.keyTtl, o.tokenTtl);
  if (auto it = a.opts.find("--fail-complete"); it != a.opts.end()) {
    const auto n = vqd::parseCount(it->second);
    // 0 is refused here because it is the value that turns the fault off.
    if (!n || *n == 0) return usage("--fail-complete needs the number of an upload token");
    o.faults.failCompleteOf = *n;
  }
  if (auto it = a.opts.find("--busy"); it != a.opts.end() && !parseBusy(it->second, o.faults)) {
    return usage("--busy needs FIRST:COUNT, the first busy upload-token request and how many");
  }
  return vqd::runServe(o);
}

// Fills only the fields whose options were given; the others stay without a value, which keeps
// "not asked" apart from "no", 0 or an empty text.
int account(const Args& a) {
  vqd::AccountChanges c;
  const auto& o = a.opts;
  if (!a.files.empty()) return usage("account takes no file");
  if (o.count("--username")) c.username = o.at("--username");
  for (auto [opt, field] :
       {std::pair{"--premium", &c.premium}, std::pair{"--direct-upload", &c.directUpload}}) {
    if (o.count(opt)) {
      *field = parseYesNo(o.at(opt));
      // `*field` is the optional itself, not the bool inside, so "--premium no" passes and only an
      // unreadable word is refused.
      if (!*field) return usage(std::string(opt) + " takes yes or no");
    }
  }
  for (auto [opt, field] :
       {std::pair{"--quota", &c.totalBytes}, std::pair{"--max-file-bytes", &c.maxFileBytes}}) {
    if (o.count(opt)) {
      *field = vqd::parseCount(o.at(opt));
      // Again this tests for a value, not for its size: 0 bytes is accepted.
      if (!*field) return usage(std::string(opt) + " needs a number of bytes");
    }
  }
  // Tests for presence, not content, so an empty "--key-check" gets through and stands for an
  // account without a key.
  if (o.count("--key-check")) c.keyCheck = o.at("--key-check");
  if (o.count("--key-device")) c.keyDevice = o.at("--key-device");
  return vqd::runAccount(o.at("--data"), c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string cmd = argv[1];
  // Serves both as the list of known commands and as the options each one takes. A new command
  // needs an entry here and a branch below, since whatever reaches the end of `main` is run as
  // `share`.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"serve",
       {"--data", "--listen", "--read-timeout", "--token-ttl", "--fail-complete", "--busy"}},
      {"add-device", {"--data", "--name"}},
      {"revoke", {"--data", "--name"}},
      {"push", {"--data", "--device", "--name"}},
      {"share", {"--data", "--device", "--name", "--id"}},
      {"account",
       {"--data", "--username", "--premium", "--quota", "--max-file-bytes", "--direct-upload",
        "--key-check", "--key-device"}},
      {"show", {"--data"}},
  };
  const auto known = allowed.find(cmd);
  if (known == allowed.end()) return usage("unknown command " + cmd);
  Args a;
  std::string problem;
  if (!parseArgs(argc, argv, known->second, a, problem)) return usage(problem);
  const std::string& dir = a.opts["--data"];
  // Gives an empty string for a missing option, so the checks below treat missing and empty alike.
  // It asks `count` first because `[]` alone would insert the name, and `share` later counts
  // "--id".
  auto opt = [&](const char* name) { return a.opts.count(name) ? a.opts[name] : std::string(); };

  if (cmd == "serve") return serve(a);
  if (cmd == "account") return account(a);
  if (cmd == "show") return a.files.empty() ? vqd::runShow(dir) : usage("show takes no file");
  if (cmd == "add-device" || cmd == "revoke") {
    if (opt("--name").empty() || !a.files.empty()) return usage(cmd + " needs --name NAME");
    return cmd == "add-device" ? vqd::runAddDevice(dir, opt("--name"))
                               : vqd::runRevoke(dir, opt("--name"));
  }
  // Only `push` and `share` get this far, and both need a device.
  if (opt("--device").empty()) return usage(cmd + " needs --device NAME");
  if (cmd == "push") {
    if (a.files.size() != 1) return usage("push needs one FILE");
    return vqd::runPush(dir, opt("--device"), a.files[0], opt("--name"));
  }
  // share
  if (a.files.size() + (a.opts.count("--id") ? 1 : 0) != 1) {
    // Exactly one source is allowed: a file together with "--id" adds up to 2, neither adds up to
    // 0, and both cases end here.
    return usage("share needs one FILE or --id ID");
  }
  // The source that was not given is passed as an empty string.
  return vqd::runShare(dir, opt("--device"), a.files.empty() ? "" : a.files[0], opt("--id"),
                       opt("--name"));
}
