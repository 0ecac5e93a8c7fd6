// The desktop seam on Linux, with the freedesktop standards:
// - starting at sign-in: an XDG autostart entry;
// - shortcuts: a desktop entry in the XDG desktop folder and one in the
//   applications menu, with velquin.png beside the installed copy as icon;
// - the send entries: Nautilus scripts, Dolphin service menus, Nemo actions,
//   Thunar custom actions (merged into the user's own uca.xml) and
//   FileManager-Actions entries (Caja, PCManFM-Qt);
// - notifications: org.freedesktop.Notifications over D-Bus;
// - the clipboard: wl-copy, xclip or xsel, fed on standard input;
// - the window: a Chromium-family browser in app mode, else xdg-open, on a
//   redirect page only this user can read (the token is never an argument).
//
// Values reach other programs only as arguments, environment entries,
// standard input or D-Bus arguments. The desktop entries carry the
// program's path in their Exec keys, quoted as the Desktop Entry
// specification says (parsed, never given to a shell); GLib looks the
// program up before it undoes the "%%" escape, so a program whose path holds
// "%" is started through /bin/sh with a fixed script that runs its first
// argument. Thunar parses its commands as GLib's shell parser does (quoting
// only, no expansion) after putting in the files. The Nautilus scripts
// are fixed texts: the program they start is the one a link beside them
// points to, so no path is ever written into a script.
#include "desktop_linux.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "../../http.h"
#include "../desktop.h"
#include "../files.h"
#include "../icon.h"
#include "../platform.h"
#include "../window_page.h"
#include "session_bus.h"

extern char** environ;

namespace vq::platform {
namespace desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string homeDir() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

std::string configHome() {
  auto dir = userConfigDir();
  return dir ? *dir : homeDir() + "/.config";
}

std::string dataHome() {
  const std::string xdg = env("XDG_DATA_HOME");
  return !xdg.empty() && xdg[0] == '/' ? xdg : homeDir() + "/.local/share";
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder named in user-dirs.dirs, else `fallback` under the home folder.
std::string userDir(std::string_view key, const char* fallback) {
  const std::string home = homeDir();
  const std::string named = userDirFrom(readText(configHome() + "/user-dirs.dirs"), key, home);
  return named.empty() ? home + "/" + fallback : named;
}

std::string desktopDir() { return userDir("XDG_DESKTOP_DIR", "Desktop"); }

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string entryValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> launchable(const std::vector<std::string>& args) {
  if (args.empty() || args[0].find('%') == std::string::npos) return args;
  // "$0" is the program, "$@" its arguments: the path stays an argument.
  std::vector<std::string> out{"/bin/sh", "-c", "exec \"$0\" \"$@\""};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string execLine(const std::vector<std::string>& command) {
  // Characters that the specification reserves; an argument holding one
  // (and the program's path, always) goes in double quotes.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const std::vector<std::string> args = launchable(command);
  const size_t program = args.size() - command.size();
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool quote =
        i == 0 || i == program || arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    if (i > 0) line += ' ';
    if (quote) line += '"';
    for (char c : arg) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      line += c;
      if (c == '%') line += '%';
    }
    if (quote) line += '"';
  }
  return line;
}

std::string execValue(const std::vector<std::string>& args) { return entryValue(execLine(args)); }

std::string thunarCommand(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    gchar* quoted = g_shell_quote(arg.c_str());
    if (!line.empty()) line += ' ';
    for (const char* c = quoted; *c != '\0'; ++c) {
      line += *c;
      if (*c == '%') line += '%';
    }
    g_free(quoted);
  }
  return line + " %F";
}

std::string userDirFrom(std::string_view text, std::string_view key, const std::string& home) {
  std::string found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with('=')) continue;
    l.remove_prefix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with('"')) continue;
    l.remove_prefix(1);
    std::string path;
    if (l.starts_with("$HOME")) {
      l.remove_prefix(5);
      if (!l.starts_with('/') && !l.starts_with('"')) continue;
      path = home;
    } else if (!l.starts_with('/')) {
      continue;  // only absolute paths and paths under $HOME are allowed
    }
    bool closed = false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '"') {
        closed = true;
        break;
      }
      if (l[i] == '\\' && i + 1 < l.size()) ++i;
      path += l[i];
    }
    if (!closed) continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found = path;  // a later line wins, as in the shell the file is written for
  }
  return found;
}

std::vector<std::string> rootsFromMounts(std::string_view mounts, const std::string& user) {
  std::vector<std::string> points;
  std::istringstream lines{std::string(mounts)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (!(fields >> device >> point)) continue;
    // Blanks and backslashes in mount points are written as octal escapes.
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() &&
          std::all_of(point.begin() + static_cast<long>(i) + 1,
                      point.begin() + static_cast<long>(i) + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.push_back(decoded);
  }
  std::vector<std::string> roots{"/"};
  std::vector<std::string> bases{"/mnt"};
  if (!user.empty()) bases.insert(bases.begin(), {"/media/" + user, "/run/media/" + user});
  for (const std::string& base : bases) {
    std::vector<std::string> group;
    for (const std::string& p : points) {
      if ((p == base || p.starts_with(base + "/")) &&
          std::find(group.begin(), group.end(), p) == group.end()) {
        group.push_back(p);
      }
    }
    std::sort(group.begin(), group.end());
    roots.insert(roots.end(), group.begin(), group.end());
  }
  return roots;
}

// The package's desktop-file ID, also its icon's name (CMakeLists.txt).
constexpr const char* packageID = VELQUIN_APP_ID;

std::string autostartFile() { return configHome() + "/autostart/velquin-backup.desktop"; }
std::string desktopShortcutFile() { return desktopDir() + "/velquin-backup.desktop"; }
std::string menuShortcutFile() { return dataHome() + "/applications/velquin-backup.desktop"; }
std::string packagedMenuFile() {
  return dataHome() + "/applications/" + std::string(packageID) + ".desktop";
}

const std::vector<SendEntry>& sendEntries() {
  static const std::vector<SendEntry> entries{
      {"Send to Velquin", {"--send"}},
      {"Send to Velquin and copy a link", {"--send", "--link", "168"}},
  };
  return entries;
}

std::string nautilusScriptsDir() { return dataHome() + "/nautilus/scripts"; }
// Hidden, so Nautilus does not list it as a script of its own.
std::string nautilusProgramLink() { return nautilusScriptsDir() + "/.velquin-backup"; }

std::vector<std::string> dolphinMenuFiles() {
  const std::string dir = dataHome() + "/kio/servicemenus";
  return {dir + "/velquin-send.desktop", dir + "/velquin-send-link.desktop"};
}

std::vector<std::string> nemoActionFiles() {
  const std::string dir = dataHome() + "/nemo/actions";
  return {dir + "/velquin-send.nemo_action", dir + "/velquin-send-link.nemo_action"};
}

std::vector<std::string> fileManagerActionFiles() {
  const std::string dir = dataHome() + "/file-manager/actions";
  return {dir + "/velquin-send.desktop", dir + "/velquin-send-link.desktop"};
}

std::string thunarActionsFile() { return configHome() + "/Thunar/uca.xml"; }

const std::vector<std::string>& thunarActionIDs() {
  static const std::vector<std::string> ids{"velquin-backup-send", "velquin-backup-send-link"};
  return ids;
}

}  // namespace desktop

using namespace desktop;

namespace {

constexpr const char* appName = "Velquin Backup";
constexpr const char* appComment = "Velquin Backup - automatic, encrypted folder backup";

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Error::make("remove " + path + ": " + std::strerror(errno));
}

Error writeEntry(const std::string& path, const std::string& text, unsigned mode) {
  const size_t slash = path.rfind('/');
  if (Error e = makeFolders(path.substr(0, slash), 0755)) return e;
  return writeFileAtomically(path, text, mode);
}

Error needExe(const std::string& exe) {
  if (exe.empty()) return Error::make("cannot find the program's own path");
  return {};
}

// The package's icon is in the icon theme, under the package's ID; a copy's
// is the file beside it.
std::string iconFileFor(const std::string& exe) {
  return isPackagedProgram(exe) ? std::string(packageID) : desktop::folderOf(exe) + "/velquin.png";
}

// (Re)writes the icon beside a copy of the program; a failure only costs the
// icon.
void writeIcon(const std::string& exe) {
  if (exe.empty() || isPackagedProgram(exe)) return;
  (void)writeFileAtomically(iconFileFor(exe), std::string(icon::png()), 0644);
}

// An entry that starts a packaged program starts nothing once the package
// is removed.
std::string tryExecLine(const std::string& exe) {
  return isPackagedProgram(exe) ? "TryExec=" + entryValue(exe) + "\n" : "";
}

// The start of an application's desktop entry that runs `command`.
std::string applicationEntry(const std::vector<std::string>& command) {
  return std::string("[Desktop Entry]\nType=Application\nName=") + appName +
         "\nComment=" + appComment + "\nExec=" + execValue(command) + "\n" +
         tryExecLine(command.front());
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting at sign-in

bool autostartEnabled() {
  // An entry that the desktop's own settings switched off reads as off.
  GKeyFile* kf = g_key_file_new();
  const bool loaded =
      isFile(autostartFile()) &&
      g_key_file_load_from_file(kf, autostartFile().c_str(), G_KEY_FILE_NONE, nullptr);
  bool on = loaded && g_key_file_has_group(kf, "Desktop Entry");
  if (on) {
    GError* err = nullptr;
    if (g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", &err)) on = false;
    g_clear_error(&err);
    const gboolean enabled =
        g_key_file_get_boolean(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", &err);
    if (err == nullptr && !enabled) on = false;
    g_clear_error(&err);
  }
  g_key_file_free(kf);
  return on;
}

Error setAutostart(bool on, const std::string& exe) {
  if (!on) return removeIfPresent(autostartFile());
  if (Error e = needExe(exe)) return e;
  const std::string text = applicationEntry({exe, "--background"}) +
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return writeEntry(autostartFile(), text, 0644);
}

// ---------------------------------------------------------------------------
// Shortcuts

bool shortcutEnabled() { return isFile(desktopShortcutFile()); }

Error setShortcut(bool on, const std::string& exe) {
  writeIcon(exe);
  // A packaged program's menu entry has the package's desktop-file ID, so it
  // takes the place of the package's own; the copy's is another file. Only
  // one of the two is ever left.
  const bool packaged = isPackagedProgram(exe);
  const std::string menu = packaged ? packagedMenuFile() : menuShortcutFile();
  const std::string otherMenu = packaged ? menuShortcutFile() : packagedMenuFile();
  if (!on) {
    Error first = removeIfPresent(desktopShortcutFile());
    Error second = removeIfPresent(menuShortcutFile());
    Error third = removeIfPresent(packagedMenuFile());
    return first ? first : second ? second : third;
  }
  if (Error e = needExe(exe)) return e;
  if (Error e = removeIfPresent(otherMenu)) return e;
  // "Quit" ends an agent that no tray shows (stock GNOME has none).
  const std::string text = applicationEntry({exe}) + "Icon=" + entryValue(iconFileFor(exe)) +
                           "\n"
                           "Terminal=false\n"
                           "Categories=Utility;Archiving;\n"
                           "Actions=quit;\n"
                           "\n"
                           "[Desktop Action quit]\n"
                           "Name=Quit Velquin Backup\n"
                           "Exec=" +
                           execValue({exe, "--quit"}) + "\n";
  // File managers run a launcher on the desktop only when it is executable.
  if (Error e = writeEntry(desktopShortcutFile(), text, 0755)) return e;
  return writeEntry(menu, text, 0644);
}

// ---------------------------------------------------------------------------
// Send entries

namespace {

// The same text for every entry but the arguments; see the file's comment.
std::string nautilusScript(const SendEntry& entry) {
  std::string args;
  for (const std::string& a : entry.args) args += " " + a;
  return "#!/bin/sh\n"
         "# Velquin Backup: \"" +
         entry.title +
         "\" for the selected files.\n"
         "# Written and removed by Velquin Backup's send-entries switch; the program\n"
         "# it starts is the one that .velquin-backup beside this script links to.\n"
         "case $0 in */*) here=${0%/*} ;; *) here=. ;; esac\n"
         "for f do\n"
         "  case $f in /*) ;; *) f=$PWD/$f ;; esac\n"
         "  set -- \"$@\" \"$f\"\n"
         "  shift\n"
         "done\n"
         "exec \"$here/.velquin-backup\"" +
         args + " \"$@\"\n";
}

std::vector<std::string> withFiles(const std::string& exe, const SendEntry& entry) {
  std::vector<std::string> args{exe};
  args.insert(args.end(), entry.args.begin(), entry.args.end());
  return args;
}

std::string dolphinMenu(const std::string& exe, const SendEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Service\n" + tryExecLine(exe) +
                     "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                     "MimeType=all/allfiles;\nActions=send;\n\n[Desktop Action send]\n";
  text += "Name=" + entry.title + "\n";
  text += "Icon=" + entryValue(iconFileFor(exe)) + "\n";
  // %F stays outside the quotes: the file manager replaces it with the files.
  text += "Exec=" + execValue(withFiles(exe, entry)) + " %F\n";
  return text;
}

std::string nemoAction(const std::string& exe, const SendEntry& entry) {
  std::string text = "[Nemo Action]\n";
  text += "Name=" + entry.title + "\n";
  text += "Comment=" + entry.title + "\n";
  text += "Exec=" + execValue(withFiles(exe, entry)) + " %F\n";
  text += "Selection=notnone\nExtensions=nodirs;\n";
  return text;
}

// A FileManager-Actions entry: one profile for any selection of files.
std::string fileManagerAction(const std::string& exe, const SendEntry& entry) {
  GKeyFile* kf = g_key_file_new();
  const char* top = "Desktop Entry";
  const char* profile = "X-Action-Profile send";
  g_key_file_set_string(kf, top, "Type", "Action");
  g_key_file_set_string(kf, top, "Name", entry.title.c_str());
  g_key_file_set_string(kf, top, "Tooltip", entry.title.c_str());
  g_key_file_set_string(kf, top, "Icon", iconFileFor(exe).c_str());
  g_key_file_set_string(kf, top, "Profiles", "send;");
  g_key_file_set_string(kf, profile, "Exec", (execLine(withFiles(exe, entry)) + " %F").c_str());
  g_key_file_set_string(kf, profile, "MimeTypes", "all/allfiles;");
  g_key_file_set_string(kf, profile, "SelectionCount", ">0");
  gchar* data = g_key_file_to_data(kf, nullptr, nullptr);
  std::string text = data;
  g_free(data);
  g_key_file_free(kf);
  return text;
}

// --- Thunar's uca.xml: the user's actions stay as they are; ours are the
// <action> blocks whose <unique-id> is one of `thunarActionIDs`.

std::string markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string thunarAction(const std::string& exe, const SendEntry& entry, const std::string& id) {
  return "<action>\n"
         "\t<icon>" +
         markup(iconFileFor(exe)) + "</icon>\n\t<name>" + markup(entry.title) +
         "</name>\n\t<submenu></submenu>\n\t<unique-id>" + id + "</unique-id>\n\t<command>" +
         markup(thunarCommand(withFiles(exe, entry))) + "</command>\n\t<description>" +
         markup(entry.title) +
         "</description>\n\t<range></range>\n\t<patterns>*</patterns>\n"
         "\t<audio-files/>\n\t<image-files/>\n\t<other-files/>\n\t<text-files/>\n"
         "\t<video-files/>\n</action>\n";
}

bool wellFormed(const std::string& text) {
  static const GMarkupParser nothing{};
  GMarkupParseContext* ctx =
      g_markup_parse_context_new(&nothing, G_MARKUP_DEFAULT_FLAGS, nullptr, nullptr);
  const bool ok =
      g_markup_parse_context_parse(ctx, text.data(), static_cast<gssize>(text.size()), nullptr) &&
      g_markup_parse_context_end_parse(ctx, nullptr);
  g_markup_parse_context_free(ctx);
  return ok;
}

bool isOurAction(std::string_view block) {
  for (const std::string& id : thunarActionIDs()) {
    if (block.find("<unique-id>" + id + "</unique-id>") != std::string_view::npos) return true;
  }
  return false;
}

// `text` without our action blocks (and the line end after each).
std::string withoutOurActions(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t start = text.find("<action>", from);
    const size_t end = start == std::string::npos ? start : text.find("</action>", start);
    if (end == std::string::npos) break;
    size_t stop = end + std::string_view("</action>").size();
    if (!isOurAction(std::string_view(text).substr(start, stop - start))) {
      out.append(text, from, stop - from);
    } else {
      size_t lineStart = start;
      while (lineStart > from && (text[lineStart - 1] == ' ' || text[lineStart - 1] == '\t')) {
        --lineStart;
      }
      out.append(text, from, lineStart - from);
      if (stop < text.size() && text[stop] == '\n') ++stop;
    }
    from = stop;
  }
  out.append(text, from, std::string::npos);
  return out;
}

Error thunarError() {
  return Error::make(thunarActionsFile() + " is not a Thunar actions file; it was left as it is");
}

// Writes uca.xml with our actions replaced by `ours` (nothing: removed).
Error updateThunarActions(const std::string& ours) {
  const std::string path = thunarActionsFile();
  const bool present = isFile(path);
  const std::string text = present ? desktop::readText(path) : std::string();
  if (!present && ours.empty()) return {};
  std::string next;
  if (!present || text.find_first_not_of(" \t\r\n") == std::string::npos) {
    next = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + ours + "</actions>\n";
  } else {
    if (!wellFormed(text)) return thunarError();
    next = withoutOurActions(text);
    if (const size_t close = next.rfind("</actions>"); close != std::string::npos) {
      next.insert(close, ours);
    } else if (const size_t empty = next.rfind("<actions/>"); empty != std::string::npos) {
      next.replace(empty, std::string_view("<actions/>").size(),
                   "<actions>\n" + ours + "</actions>");
    } else {
      return thunarError();
    }
  }
  if (present && next == text) return {};
  return writeEntry(path, next, 0644);
}

bool hasThunarAction(const std::string& id) {
  const std::string text = desktop::readText(thunarActionsFile());
  return text.find("<unique-id>" + id + "</unique-id>") != std::string::npos && wellFormed(text);
}

Error linkProgram(const std::string& exe) {
  const std::string link = nautilusProgramLink();
  if (Error e = makeFolders(nautilusScriptsDir(), 0755)) return e;
  const std::string temp = link + ".new";
  ::unlink(temp.c_str());
  if (::symlink(exe.c_str(), temp.c_str()) != 0) {
    return Error::make("link " + link + ": " + std::strerror(errno));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return Error::make("link " + link + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace

bool sendToEnabled() {
  // The first entry, in every file manager; the second is not consulted.
  const SendEntry& first = sendEntries().front();
  struct stat st {};
  return isFile(nautilusScriptsDir() + "/" + first.title) &&
         ::lstat(nautilusProgramLink().c_str(), &st) == 0 && isFile(dolphinMenuFiles().front()) &&
         isFile(nemoActionFiles().front()) && isFile(fileManagerActionFiles().front()) &&
         hasThunarAction(thunarActionIDs().front());
}

Error setSendTo(bool on, const std::string& exe) {
  writeIcon(exe);
  const auto& entries = sendEntries();
  const auto dolphin = dolphinMenuFiles();
  const auto nemo = nemoActionFiles();
  const auto actions = fileManagerActionFiles();
  if (!on) {
    Error first;
    for (size_t i = 0; i < entries.size(); ++i) {
      for (const std::string& path :
           {nautilusScriptsDir() + "/" + entries[i].title, dolphin[i], nemo[i], actions[i]}) {
        if (Error e = removeIfPresent(path); e && !first) first = e;
      }
    }
    if (Error e = removeIfPresent(nautilusProgramLink()); e && !first) first = e;
    if (Error e = updateThunarActions(""); e && !first) first = e;
    return first;
  }
  if (Error e = needExe(exe)) return e;
  if (Error e = linkProgram(exe)) return e;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Error e = writeEntry(nautilusScriptsDir() + "/" + entries[i].title,
                             nautilusScript(entries[i]), 0755)) {
      return e;
    }
    // Dolphin runs user service menus only when they are executable.
    if (Error e = writeEntry(dolphin[i], dolphinMenu(exe, entries[i]), 0755)) return e;
    if (Error e = writeEntry(nemo[i], nemoAction(exe, entries[i]), 0644)) return e;
    if (Error e = writeEntry(actions[i], fileManagerAction(exe, entries[i]), 0644)) return e;
  }
  std::string thunar;
  for (size_t i = 0; i < entries.size(); ++i) {
    thunar += thunarAction(exe, entries[i], thunarActionIDs()[i]);
  }
  return updateThunarActions(thunar);
}

// ---------------------------------------------------------------------------
// Notifications

namespace {

constexpr int notifyTimeoutMs = 2500;

std::string escapeMarkup(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

GVariant* callNotifications(GDBusConnection* bus, const char* method, GVariant* args,
                            const char* replyType) {
  return g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", method, args, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, notifyTimeoutMs, nullptr, nullptr);
}

// Whether the server reads the body as markup; null when it does not answer.
std::optional<bool> bodyIsMarkup(GDBusConnection* bus) {
  GVariant* reply = callNotifications(bus, "GetCapabilities", nullptr, "(as)");
  if (reply == nullptr) return std::nullopt;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap))
    markup = markup || std::strcmp(cap, "body-markup") == 0;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

// The 48-pixel picture as a notification image (RGBA rows).
GVariant* notificationImage() {
  for (const icon::Pixmap& p : icon::pixmaps()) {
    if (p.width != 48) continue;
    const size_t n = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
    std::string rgba(n * 4, '\0');
    for (size_t i = 0; i < n; ++i) {
      rgba[4 * i] = static_cast<char>(p.argb[4 * i + 1]);
      rgba[4 * i + 1] = static_cast<char>(p.argb[4 * i + 2]);
      rgba[4 * i + 2] = static_cast<char>(p.argb[4 * i + 3]);
      rgba[4 * i + 3] = static_cast<char>(p.argb[4 * i]);
    }
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), 1);
    return g_variant_new("(iiibii@ay)", p.width, p.height, p.width * 4, TRUE, 8, 4, data);
  }
  return nullptr;
}

// Activating one of this process's notices runs what `setNoticeActivation`
// gave; the server says so with its ActionInvoked signal.
struct Activation {
  std::mutex mu;
  std::function<void()> run;
  std::set<guint32> ours;
};
Activation& activation() {
  static Activation& a = *new Activation;  // never destroyed under the listener
  return a;
}

void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer) {
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  std::function<void()> run;
  {
    Activation& a = activation();
    std::lock_guard lock(a.mu);
    if (std::strcmp(action, "default") != 0 || a.ours.count(id) == 0) return;
    run = a.run;
  }
  if (run) std::thread(run).detach();
}

// The signals arrive on a main loop of their own, on a thread of its own.
void listenForActivation(GDBusConnection* bus) {
  std::thread([bus] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.Notifications",
                                       "org.freedesktop.Notifications", "ActionInvoked",
                                       "/org/freedesktop/Notifications", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, onActionInvoked, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop);
  }).detach();
}

}  // namespace

void setNoticeActivation(std::function<void()> open) {
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return;
  static std::once_flag once;
  {
    Activation& a = activation();
    std::lock_guard lock(a.mu);
    a.run = std::move(open);
  }
  std::call_once(once, [bus] { listenForActivation(bus); });
}

std::string notifyReplace(const std::string& id, const std::string& title,
                          const std::string& message) {
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return "";
  // A server that does not answer this costs one time-out, not two.
  const std::optional<bool> markup = bodyIsMarkup(bus);
  if (!markup) return "";
  guint32 replaces = 0;
  if (!id.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(id.c_str(), &end, 10);
    if (*end == '\0' && n <= 0xffffffffULL) replaces = static_cast<guint32>(n);
  }
  const std::string summary = dbusText(title);
  const std::string body = *markup ? escapeMarkup(dbusText(message)) : dbusText(message);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velquin-backup"));
  if (GVariant* image = notificationImage()) {
    g_variant_builder_add(&hints, "{sv}", "image-data", image);
  }
  bool activates = false;
  {
    Activation& a = activation();
    std::lock_guard lock(a.mu);
    activates = static_cast<bool>(a.run);
  }
  // The default action is what a click on the notice does.
  const gchar* const actions[] = {"default", "Open Velquin Backup", nullptr};
  GVariant* args = g_variant_new("(susss^asa{sv}i)", appName, replaces, "", summary.c_str(),
                                 body.c_str(), activates ? actions : actions + 2, &hints, -1);
  GVariant* reply = callNotifications(bus, "Notify", args, "(u)");
  if (reply == nullptr) return "";
  guint32 newID = 0;
  g_variant_get(reply, "(u)", &newID);
  g_variant_unref(reply);
  if (activates) {
    Activation& a = activation();
    std::lock_guard lock(a.mu);
    a.ours.insert(newID);
  }
  return std::to_string(newID);
}

void notify(const std::string& title, const std::string& message) {
  (void)notifyReplace("", title, message);
}

// ---------------------------------------------------------------------------
// Starting other programs

namespace {

std::string findOnPath(const std::string& name) {
  std::string path = desktop::env("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry is the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Spawn settings shared by every program the agent starts: the agent's
// blocked quit signals and open descriptors stay behind, standard output
// and error go nowhere (a token on a command line must not reach a log).
struct Spawn {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attrs;

  explicit Spawn(int stdinFd, bool ownSession) {
    posix_spawn_file_actions_init(&files);
    if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&files, stdinFd, 0);
    } else {
      posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_init(&attrs);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attrs, flags);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attrs);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  pid_t start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &files, &attrs, args.data(), environ) != 0) return -1;
    return pid;
  }
};

// Starts a program without waiting for it; false when it could not start.
bool startDetached(const std::vector<std::string>& argv) {
  Spawn spawn(-1, true);
  const pid_t pid = spawn.start(argv);
  if (pid < 0) return false;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Writes all of `data` to a pipe without the process dying of SIGPIPE.
bool writeAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (!data.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!ok && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSig, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Runs a program with `input` on its standard input and waits for it.
Error runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::make(name + ": " + std::strerror(errno));
  Spawn spawn(fds[0], false);
  const pid_t pid = spawn.start(argv);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return Error::make("cannot start " + name);
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const bool written = writeAll(fds[1], input, deadline);
  ::close(fds[1]);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Error::make(name + " did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::make(name + " failed (exit status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128) + ")");
  }
  if (!written) return Error::make(name + " did not read the text");
  return {};
}

bool hasDisplay() {
  return !desktop::env("DISPLAY").empty() || !desktop::env("WAYLAND_DISPLAY").empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// Clipboard

Error copyToClipboard(const std::string& text) {
  struct Tool {
    const char* name;
    std::vector<std::string> args;
    const char* display;  // the variable the tool needs
  };
  const Tool tools[] = {
      {"wl-copy", {}, "WAYLAND_DISPLAY"},
      {"xclip", {"-selection", "clipboard"}, "DISPLAY"},
      {"xsel", {"--clipboard", "--input"}, "DISPLAY"},
  };
  Error last;
  for (const Tool& tool : tools) {
    if (desktop::env(tool.display).empty()) continue;
    const std::string path = findOnPath(tool.name);
    if (path.empty()) continue;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    last = runWithInput(argv, text);
    if (!last) return {};
  }
  if (last) return last;
  if (!hasDisplay()) return Error::make("there is no display whose clipboard could take the text");
  return Error::make("no clipboard tool found: install wl-clipboard, xclip or xsel");
}

// ---------------------------------------------------------------------------
// Folder picker roots

std::vector<std::string> driveRoots() {
  std::string user = desktop::env("USER");
  if (user.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) user = pw->pw_name;
  }
  return rootsFromMounts(desktop::readText("/proc/self/mounts"), user);
}

// ---------------------------------------------------------------------------
// The control window

namespace {

// A folder that only this user can change: a real folder (no link) owned
// by this user that no one else may write to.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Only a person at a terminal may see the address: it holds the token.
void tellTerminal(const char* why, const std::string& url) {
  if (standardErrorIsTerminal()) {
    std::fprintf(stderr, "Velquin Backup %s; open %s in a browser.\n", why, url.c_str());
  }
}

}  // namespace

namespace desktop {

std::string windowPageDir() {
  if (const std::string runtime = env("XDG_RUNTIME_DIR"); isPrivateFolder(runtime)) {
    return runtime;
  }
  std::string cache = env("XDG_CACHE_HOME");
  if (cache.empty() || cache[0] != '/') cache = homeDir() + "/.cache";
  const std::string dir = cache + "/velquin-backup";
  (void)makeFolders(dir, 0700);
  return isPrivateFolder(dir) ? dir : "";
}

const std::vector<std::string>& appBrowsers() {
  // The names the distributions and the vendors' own packages install.
  static const std::vector<std::string> names{
      "microsoft-edge", "microsoft-edge-stable", "chromium",     "chromium-browser",
      "google-chrome",  "google-chrome-stable",  "brave-browser"};
  return names;
}

void openApp(const std::string& url, std::chrono::milliseconds lifetime) {
  if (!hasDisplay()) return tellTerminal("has no display to open its window on", url);
  // A browser's arguments are readable by every local user for its whole
  // life, so the token travels in a file only this user can read.
  const std::string page = writeWindowPage(windowPageDir(), url, lifetime);
  if (page.empty()) return tellTerminal("could not write the page that opens its window", url);
  const std::string pageURL = fileURL(page);
  for (const std::string& browser : appBrowsers()) {
    const std::string path = findOnPath(browser);
    if (!path.empty() && startDetached({path, "--app=" + pageURL, "--window-size=560,760"})) return;
  }
  if (const std::string open = findOnPath("xdg-open"); !open.empty()) {
    (void)startDetached({open, pageURL});
  }
}

}  // namespace desktop

void openApp(const std::string& url) { desktop::openApp(url, windowPageLifetime); }

// ---------------------------------------------------------------------------
// MIME types and the download folder

std::string mimeTypeFor(const std::string& fileName) {
  const std::string fallback = "application/octet-stream";
  gchar* type = g_content_type_guess(fileName.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return fallback;
  gchar* mime = g_content_type_get_mime_type(type);
  g_free(type);
  std::string out = mime != nullptr ? mime : fallback;
  g_free(mime);
  return out;
}

std::string downloadDir() { return desktop::userDir("XDG_DOWNLOAD_DIR", "Downloads"); }

}  // namespace vq::platform
