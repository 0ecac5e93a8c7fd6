// Pieces shared by the Windows test programs: the user's real per-user
// folders (Wine keeps them inside the test prefix), set aside while a test
// uses them, and what the logger wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "json.h"

namespace wintest {

// A known folder of the user, as the shell reports it.
std::string roamingAppData();
std::string localAppData();

// A file or folder that a test may change: whatever is there is moved
// aside on construction and put back on destruction.
class SetAside {
 public:
  explicit SetAside(std::string path);
  ~SetAside();
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

 private:
  std::string path_, saved_;
  bool had_ = false;
};

// The user's configuration file, empty at the start of each use.
class UserConfig {
 public:
  UserConfig();
  const std::string& file() const { return file_; }
  // Writes the record as the agent would.
  void write(const vq::Config& cfg) const;
  std::string readText() const;
  vq::Json readJSON() const;
  vq::Config load() const;

 private:
  std::string file_;
  SetAside aside_;
};

// What the logger wrote while it lived: its lines are copied into a file of
// the capture's own.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;
  // How many lines are "<local date and time> `message`".
  int count(const std::string& message) const;

 private:
  std::string file_;
};

// Removes a file; silent when there is none.
void removeFile(const std::string& path);

}  // namespace wintest
