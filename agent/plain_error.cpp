/*
 * Sorts an error into one ErrorKind and words it for the page's lookup, a terminal or a person.
 * errorKind() looks for typed errors first and falls back to answeredStatus(), which reads a
 * status out of the message text. The sentence functions all start from that kind, so a new kind
 * needs a case in both errorKindName() and plainSentence().
 */
#include "plain_error.h"

#include <regex>

#include "client.h"
#include "http.h"

namespace vq {

namespace {

// The status of an error answer, from its sentence ("the server answered
// 503", "the server refused a file (error 500)"); 0 when it names none.
int answeredStatus(const Error& err) {
  // The typed code wins over text. Otherwise each message down the chain of causes is searched,
  // since a wrapping error may not repeat the status.
  if (const auto* refusal = errorAs<UploadError>(err)) return refusal->Code;
  // The word boundary demands exactly three digits: "answered 503" gives 503, "answered 5031"
  // gives no match.
  static const std::regex answered(R"((?:the server answered |\(error )(\d{3})\b)");
  for (Error e = err; e; e = e.cause()) {
    std::smatch m;
    if (std::regex_search(e.message(), m, answered)) return std::stoi(m[1]);
  }
  return 0;
}

}  // namespace

ErrorKind errorKind(const Error& err) {
  if (!err) return ErrorKind::none;
  if (const auto* t = errorAs<TransportError>(err)) {
    switch (t->failure) {
      case TransportFailure::unreachable:
      case TransportFailure::other:
        return ErrorKind::unreachable;
      case TransportFailure::timedOut:
        return ErrorKind::timedOut;
      case TransportFailure::untrusted:
        return ErrorKind::untrusted;
    }
  }
  if (err.is(errStoppedAnswering)) return ErrorKind::timedOut;
  // Only an UploadError gets these three kinds. A 507 known just from message text, as in "the
  // server answered 507", ends as serverError below.
  if (const auto* refusal = errorAs<UploadError>(err)) {
    if (refusal->Code == 507) return ErrorKind::full;
    if (refusal->Code == 402) return ErrorKind::inactive;
    if (refusal->Code == 401) return ErrorKind::disconnected;
  }
  // Must follow the specific codes, because it would also catch 507, 402 and 401.
  if (answeredStatus(err) != 0) return ErrorKind::serverError;
  return ErrorKind::unreadable;
}

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::none:
      return "";
    case ErrorKind::unreachable:
      return "unreachable";
    case ErrorKind::timedOut:
      return "timed_out";
    case ErrorKind::untrusted:
      return "untrusted";
    case ErrorKind::serverError:
      return "server_error";
    case ErrorKind::full:
      return "full";
    case ErrorKind::inactive:
      return "inactive";
    case ErrorKind::disconnected:
      return "disconnected";
    case ErrorKind::unreadable:
      return "unreadable";
  }
  return "";
}

bool unreachableKind(ErrorKind kind) {
  return kind == ErrorKind::unreachable || kind == ErrorKind::timedOut ||
         kind == ErrorKind::untrusted;
}

std::string plainSentence(const Error& err, const std::string& path) {
  switch (errorKind(err)) {
    case ErrorKind::none:
      return "";
    case ErrorKind::unreachable:
      return "The Velquin server can't be reached. Check your internet connection.";
    case ErrorKind::timedOut:
      return "The connection to the Velquin server timed out.";
    case ErrorKind::untrusted:
      return "The server's certificate isn't trusted, so nothing was sent.";
    case ErrorKind::serverError:
      // The number is never 0 here, as errorKind() gives serverError only when answeredStatus()
      // found one.
      return "The server answered with an error (" + std::to_string(answeredStatus(err)) + ").";
    case ErrorKind::full:
      return "Your Velquin storage is full.";
    case ErrorKind::inactive:
      return "Stoweld isn't active on your account.";
    case ErrorKind::disconnected:
      return "This computer was disconnected from your account.";
    case ErrorKind::unreadable:
      return path.empty() ? "A file couldn't be read." : "A file couldn't be read: " + path;
  }
  return "";
}

std::string personSentence(const Error& err) {
  const ErrorKind kind = errorKind(err);
  // The empty path is harmless: plainSentence() uses it only for unreadable, which takes the
  // error's own message here.
  return kind == ErrorKind::none || kind == ErrorKind::unreadable ? err.message()
                                                                  : plainSentence(err, "");
}

}  // namespace vq
