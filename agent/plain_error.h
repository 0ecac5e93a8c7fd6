// The class of an error a person is shown: one plain sentence per class
// instead of the transport's or the system's own text, which stays in the
// log (and, on the page, behind "Details").
//
// Terms:
// - kind: the class, also sent to the page by its name ("unreachable"),
//   which picks its translated sentence from it.
// - plain sentence: the English sentence of a kind, for terminals.
#pragma once

#include <string>

#include "error.h"

namespace vq {

enum class ErrorKind {
  none,
  unreachable,   // no connection to the server
  timedOut,      // connected, but no answer in time
  untrusted,     // the server's certificate is not trusted
  serverError,   // the server answered with an error status
  full,          // the account's storage is full
  inactive,      // the backup service is not active on the account
  disconnected,  // this computer's device token was revoked
  unreadable,    // a file could not be read
};

// The kind of `err`. An error that is none of the server's or the
// connection's is taken for the file's own (the only other step of a
// backup that fails).
ErrorKind errorKind(const Error& err);

// "unreachable", "timed_out", ...; "" for none.
const char* errorKindName(ErrorKind kind);

// True for the kinds that say the server could not be reached at all.
bool unreachableKind(ErrorKind kind);

// The English sentence for `err` by its kind; `path` names the file for
// an unreadable one.
std::string plainSentence(const Error& err, const std::string& path);

// What a person is shown for `err`: the plain sentence when the connection
// or the server failed (the transport's text stays in the log), the error's
// own text otherwise (a file's own reason, a damaged backup).
std::string personSentence(const Error& err);

}  // namespace vq
