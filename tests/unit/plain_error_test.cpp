// The class of an error a person is shown, and its plain sentence.
#include "plain_error.h"

#include <gtest/gtest.h>

#include "client.h"
#include "http.h"

namespace {

using vq::Error;
using vq::ErrorKind;

TEST(PlainError, EachErrorGetsItsClassAndSentence) {
  // Used twice below, bare and wrapped by a second message: wrapping must not lose the class. The
  // address in this text must not show up in the sentence.
  const Error refused = vq::transportError(
      "Post \"http://127.0.0.1:9/api/stoweld/upload\": Failed to connect to 127.0.0.1 port 9",
      vq::TransportFailure::unreachable);
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    const char* kindName;
    std::string sentence;
  };
  // Some classes rest on the message alone: `Error::make` gets nothing but text, yet "the server
  // answered 503" and "open /d/a: Permission denied" are each given a class. Rewording such a
  // message where it is made can change what a person is told. Among the upload errors 401, 402
  // and 507 have a class of their own, while 500 is a server error that shows its number.
  const Case cases[] = {
      {"none", Error(), ErrorKind::none, "", ""},
      {"refused connection", refused, ErrorKind::unreachable, "unreachable",
       "The Velquin server can't be reached. Check your internet connection."},
      {"wrapped by the client", Error::wrap("can't reach the server", refused),
       ErrorKind::unreachable, "unreachable",
       "The Velquin server can't be reached. Check your internet connection."},
      {"time limit", vq::transportError("Get \"x\": timeout", vq::TransportFailure::timedOut),
       ErrorKind::timedOut, "timed_out", "The connection to the Velquin server timed out."},
      {"idle limit",
       Error::wrap("Put \"x\": the server stopped answering", vq::errStoppedAnswering),
       ErrorKind::timedOut, "timed_out", "The connection to the Velquin server timed out."},
      {"certificate",
       vq::transportError("Get \"x\": SSL peer certificate", vq::TransportFailure::untrusted),
       ErrorKind::untrusted, "untrusted",
       "The server's certificate isn't trusted, so nothing was sent."},
      {"refused file", vq::uploadError(500), ErrorKind::serverError, "server_error",
       "The server answered with an error (500)."},
      {"answered", Error::make("the server answered 503"), ErrorKind::serverError, "server_error",
       "The server answered with an error (503)."},
      {"full", vq::uploadError(507), ErrorKind::full, "full", "Your Velquin storage is full."},
      {"inactive", vq::uploadError(402), ErrorKind::inactive, "inactive",
       "Stoweld isn't active on your account."},
      {"disconnected", vq::uploadError(401), ErrorKind::disconnected, "disconnected",
       "This computer was disconnected from your account."},
      {"file", Error::make("open /d/a: Permission denied"), ErrorKind::unreadable, "unreadable",
       "A file couldn't be read: /d/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::errorKind(c.err), c.kind);
    // Compares the characters; EXPECT_EQ on two `const char*` would compare addresses.
    EXPECT_STREQ(vq::errorKindName(vq::errorKind(c.err)), c.kindName);
    // Every row passes the same path, but only the unreadable file's sentence names it.
    EXPECT_EQ(vq::plainSentence(c.err, "/d/a"), c.sentence);
  }
}

}  // namespace
