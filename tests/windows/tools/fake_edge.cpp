// Stands in for msedge.exe when the tests run the Windows agent under Wine:
// notes "--app=<address>" for the window the agent opened, with the redirect
// page it was given replaced by the address that page leads to, as one line
// appended to the file VQ_WINDOW_RECORD names. Beside itself it leaves
// "msedge.exe.started" with its arguments, one a line, so a test can tell
// which of two copies ran.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "file:///C:/a%20b" → "C:/a b".
std::string pageTarget(const std::string& pageURL) {
  const std::string path = percentDecoded(pageURL.substr(std::string("file:///").size()));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string page = text.str(), marker = "content=\"0;url=";
  const size_t start = page.find(marker);
  if (start == std::string::npos) return "";
  const size_t from = start + marker.size();
  return page.substr(from, page.find('"', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("VQ_WINDOW_RECORD");
  if (argc < 2 || record == nullptr) return 2;
  std::string arg = argv[1];
  const std::string app = "--app=";
  if (arg.rfind(app + "file:///", 0) == 0) arg = app + pageTarget(arg.substr(app.size()));
  std::ofstream(record, std::ios::app | std::ios::binary) << arg << "\n";
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::ofstream started(std::string(self, n) + ".started", std::ios::binary);
  for (int i = 1; i < argc; ++i) started << argv[i] << "\n";
  return 0;
}
