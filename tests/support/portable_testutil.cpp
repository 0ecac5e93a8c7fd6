// The helpers of testutil.h that need no process control: built for both
// systems, so the Windows test programs share them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "config.h"
#include "platform/platform.h"
#include "testutil.h"

namespace vqtest {
namespace fs = std::filesystem;

bool onWindows() { return std::string_view(vq::platform::osName()) == "windows"; }

namespace {

void setVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetVariable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

}  // namespace

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const fs::path base = fs::temp_directory_path();  // $TMPDIR, else /tmp; %TEMP% on Windows
  // A name already taken by a folder costs one attempt and draws a new number; other failures
  // throw from create_directory straight away.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "vqtest-" << std::hex << rng();
    const fs::path dir = base / name.str();
    // create_directory is false when the name exists: the folder is ours alone.
    if (fs::create_directory(dir)) {
      // Replacing, not adding, drops whatever group and other bits the umask let through.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      // The generic form has forward slashes on Windows too, so joining names with "/" gives
      // uniform paths.
      path_ = dir.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  // Errors go to `ec`, since throwing from a destructor would end the test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The bits are added while the iterator stands on the folder, before increment() descends into
    // it. Links are skipped because the change would reach their target, which may lie outside
    // this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

// Only the pointer to `name` is kept, so the string must outlive this object; a literal does. An
// unset `old_` means the variable did not exist, which differs from its being empty.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setVariable(name, value);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setVariable(name_, *old_);
  } else {
    unsetVariable(name_);
  }
}

std::string randomData(size_t n, unsigned seed) {
  // The C++ standard fixes this generator's sequence, so a seed gives the same bytes with any
  // library.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

std::string letterPattern(size_t n) {
  std::string s(n, '\0');
  // Steps of 7 repeat every 26 letters, so i / 251 shifts the pattern by one in each block: i = 0,
  // 1, 2 give a, h, o, and i = 251 gives q where the plain step would give p.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

int countLogLines(const std::string& log, const std::string& message) {
  int n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    // The space before the message keeps longer words out: for "done", the line "12:00 done"
    // counts, while "12:00 undone" and a bare "done" do not.
    if (line.size() > message.size() && line.ends_with(message) &&
        line[line.size() - message.size() - 1] == ' ') {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

vq::Config pairedConfig(const std::string& masterKey, const std::string& keyStore, bool confirmed) {
  vq::Config cfg;
  cfg.ServerURL = "http://127.0.0.1:9";
  cfg.DeviceToken = "device-token";
  cfg.MasterKey = masterKey;
  cfg.KeyStore = keyStore;
  cfg.KeyConfirmed = confirmed;
  return cfg;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link exists too.
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string binPath(const std::string& name) { return std::string(VQ_BIN_DIR) + "/" + name; }

std::string sharedPath(const std::string& rel) { return std::string(VQ_SHARED_DIR) + "/" + rel; }

}  // namespace vqtest
