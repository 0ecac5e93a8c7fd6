// Recovery from the command line, without the resident agent: everything
// the account holds restored into a folder (`--restore DIR`), every
// backup downloaded and opened to prove it still can be (`--verify`), or
// the account's catalogue listed (`--list`).
//
// Both run on a computer that only has to be paired and hold the recovery
// key, so they serve a new computer as well as the old one. They use the
// restore's own per-file steps (restore.h) and show their progress through
// progress_line.h. The key is the one this computer holds, or the one in
// the file of `--key-file F` (the page's saved file; "-": standard input);
// either is compared with the account's key check before anything is
// downloaded. Exit status (exit_status.h): 0 when every file came back or
// opened, 3 when some did not (each named with its reason), 4 when the key
// is not the account's or the list of backups could not be had, 1 when the
// run could not start, 2 on wrong usage.
#pragma once

#include <string>
#include <vector>

namespace vq {

// `--restore DIR [--key-file F]`; `args` are the arguments after "--restore".
int runHeadlessRestore(const std::vector<std::string>& args);

// `--verify [--key-file F]`; `args` are the arguments after "--verify".
int runHeadlessVerify(const std::vector<std::string>& args);

// `--list [PATH] [--versions]`: the account's catalogue under PATH, one line
// per stored path (its newest version's size and time, and how many
// versions it has), each version beneath it with `--versions`, then the
// backups that could not be opened. Exit status 0 once the list was had.
int runHeadlessList(const std::vector<std::string>& args);

}  // namespace vq
