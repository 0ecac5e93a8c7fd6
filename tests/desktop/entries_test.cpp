// The three switches in a throwaway home: the exact files each one writes
// and removes, what the probes answer, and that every entry starts the
// program with exactly the intended arguments, however odd its path.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_support.h"
#include "fake_server.h"
#include "json.h"
#include "platform/desktop.h"
#include "platform/icon.h"
#include "platform/linux/desktop_linux.h"

namespace {

namespace desk = vq::platform::desktop;
using vqtest::exists;
using vqtest::readFile;
using vqtest::writeFile;

// A folder name that would break any shell text or naive quoting ("%" has
// a test of its own below).
const std::string oddFolder = "we\"ird $HOME; `x` \\ 'q' & | <a>";

// Uses lstat, so a symlink would report its own mode, not its target's. The mask drops the file
// type bits and keeps the permissions with setuid, setgid and sticky. When lstat fails, the check
// is recorded and the zeroed struct yields mode 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A recording stand-in for the installed copy, in `folder` under the home.
std::string fakeExe(const dtest::Home& home, const std::string& folder = "bin") {
  // The recorder writes its notes beside this path, so the value returned here is also the one to
  // pass to launch() and recordedArgs().
  const std::string exe = home / (folder + "/Velquin-Backup");
  dtest::writeRecorder(exe);
  return exe;
}

// Starts a desktop entry's Exec value from `group` the way GLib's desktop
// launcher does, with `files` for the file field codes, and returns what
// the program received.
std::vector<std::string> launch(const std::string& entryFile, const std::string& group,
                                const std::string& exe,
                                const std::vector<std::string>& files = {}) {
  // The entry is read as a plain key file because the Exec to test may sit in a group such as
  // "Nemo Action", which GLib cannot start as an application. Its Exec is moved into a minimal
  // application entry built in memory.
  GKeyFile* source = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(source, entryFile.c_str(), G_KEY_FILE_NONE, nullptr));
  // get_value returns the text with its backslash escapes intact, and set_value below stores it
  // the same way. Reading with get_string would undo one layer of escaping and GLib would then
  // launch a different command.
  gchar* raw = g_key_file_get_value(source, group.c_str(), "Exec", nullptr);
  EXPECT_NE(raw, nullptr) << entryFile;
  GKeyFile* app = g_key_file_new();
  g_key_file_set_value(app, "Desktop Entry", "Type", "Application");
  g_key_file_set_value(app, "Desktop Entry", "Name", "test");
  g_key_file_set_value(app, "Desktop Entry", "Exec", raw != nullptr ? raw : "");
  // GLib returns null for an Exec it cannot parse or whose program it cannot find. The result then
  // stays empty, so the caller's comparison fails as well.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(app);
  EXPECT_NE(info, nullptr) << "GLib refused Exec=" << (raw ? raw : "");
  std::vector<std::string> got;
  if (info != nullptr) {
    GList* list = nullptr;
    for (const std::string& f : files) list = g_list_append(list, g_file_new_for_path(f.c_str()));
    GError* err = nullptr;
    ::unlink((exe + ".args").c_str());
    // The launch returns once the program is spawned, not when it has finished, which is why
    // recordedArgs() waits for the record below. Deleting the previous record first keeps the
    // arguments of an earlier launch from passing for this one's.
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), list, nullptr, &err))
        << (err ? err->message : "");
    g_clear_error(&err);
    // The list holds the references made by g_file_new_for_path, so freeing it has to release each
    // file too.
    g_list_free_full(list, g_object_unref);
    g_object_unref(info);
    got = dtest::recordedArgs(exe);
  }
  g_free(raw);
  g_key_file_free(app);
  g_key_file_free(source);
  return got;
}

// An Exec value passes through two layers. Exec quoting puts a backslash before a quote, dollar,
// backtick or backslash inside double quotes, then the key file layer doubles each backslash. So
// /q"d becomes "/q\"d" and finally "/q\\"d", while one backslash in a path ends up as four.
TEST(DesktopEntryQuoting, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::vector<std::string> args;
    // The text as it stands in the file, after both layers. The program path is quoted even when
    // plain; later arguments are quoted when they need it, so --background stays bare while "a b"
    // and the empty argument get quotes. A percent sign is doubled, since a single one starts a
    // field code.
    std::string want;
  } cases[] = {
      {{"/opt/v/Velquin-Backup", "--background"}, R"("/opt/v/Velquin-Backup" --background)"},
      {{"/x", "--link", "168", "a b", "", "50%"}, R"("/x" --link 168 "a b" "" 50%%)"},
      {{"/a b/x"}, R"("/a b/x")"},
      {{R"(/q"d)"}, R"("/q\\"d")"},
      {{"/$HOME/`x`"}, R"("/\\$HOME/\\`x\\`")"},
      {{R"(/back\slash)"}, R"("/back\\\\slash")"},
      // GLib looks the program up before undoing "%%": such a path goes behind sh.
      {{"/50%", "--send"}, R"("/bin/sh" -c "exec \\"\\$0\\" \\"\\$@\\"" "/50%%" --send)"},
      {{"/semi;colon'quote"}, R"("/semi;colon'quote")"},
      {{"/line\nbreak\ttab"}, R"("/line\nbreak\ttab")"},
  };
  // In the case behind sh, the first word after the -c text becomes $0 and the rest become "$@".
  // The exec therefore starts the real path with its arguments, and the percent sign is undone
  // before sh sees it.
  for (const Case& c : cases) EXPECT_EQ(desk::execValue(c.args), c.want) << c.want;
  // entryValue applies the key file layer alone: the backslash is doubled and the newline becomes
  // the two characters \n, which keeps the value on one line.
  EXPECT_EQ(desk::entryValue("a\\b\nc"), "a\\\\b\\nc");
}

// Thunar's command is a shell-style line, so single quotes do the work and $HOME or backticks
// inside them stay literal. A single quote in a path closes the quoting, adds \' and opens it
// again. The percent sign is doubled here too, because %F is expanded in the same text.
TEST(DesktopEntryQuoting, ThunarCommandsAreShellQuotedWithPercentDoubled) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"/opt/v/Velquin-Backup", "--send"}, "'/opt/v/Velquin-Backup' '--send' %F"},
      {{"/a b/50%/x", "--link", "168"}, "'/a b/50%%/x' '--link' '168' %F"},
      {{"/it's $HOME/`x`"}, R"('/it'\''s $HOME/`x`' %F)"},
  };
  for (const Case& c : cases) EXPECT_EQ(desk::thunarCommand(c.args), c.want) << c.want;
}

TEST(Autostart, WritesOneEntryThatStartsTheProgramInTheBackground) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  const std::string file = home / ".config/autostart/velquin-backup.desktop";
  EXPECT_FALSE(vq::platform::autostartEnabled());

  // The switches return a vq::Error that tests true when something went wrong, so ASSERT_FALSE
  // here means the call succeeded.
  ASSERT_FALSE(vq::platform::setAutostart(true, exe));
  EXPECT_EQ(readFile(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velquin Backup\n"
            "Comment=Velquin Backup - automatic, encrypted folder backup\n"
            "Exec=\"" +
                exe +
                "\" --background\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_TRUE(vq::platform::autostartEnabled());
  // Comparing the text alone would not show that the quoting is understood, so the entry is also
  // started and the received arguments are compared.
  EXPECT_EQ(launch(file, "Desktop Entry", exe), (std::vector<std::string>{exe, "--background"}));

  ASSERT_FALSE(vq::platform::setAutostart(false, exe));
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(vq::platform::autostartEnabled());
  EXPECT_FALSE(vq::platform::setAutostart(false, exe)) << "off twice is not an error";
}

TEST(Autostart, OddProgramPathArrivesUnchanged) {
  dtest::Home home;
  const std::string exe = fakeExe(home, oddFolder);
  // Here the folder holds quotes, a dollar sign, backticks, a backslash and shell operators. A
  // mistake in either escaping layer would change the received path or stop GLib from finding the
  // program.
  ASSERT_FALSE(vq::platform::setAutostart(true, exe));
  EXPECT_EQ(launch(home / ".config/autostart/velquin-backup.desktop", "Desktop Entry", exe),
            (std::vector<std::string>{exe, "--background"}));
}

TEST(Autostart, EntrySwitchedOffByTheDesktopReadsOffUntilSwitchedOn) {
  // Three ways to read as off: the Hidden key, GNOME's own key, and a file that does not parse.
  // The file exists in all three, so its mere presence must not count as enabled.
  const char* disabled[] = {
      "[Desktop Entry]\nType=Application\nName=Velquin Backup\nExec=x\nHidden=true\n",
      "[Desktop Entry]\nType=Application\nName=Velquin Backup\nExec=x\n"
      "X-GNOME-Autostart-enabled=false\n",
      "not a desktop entry at all\n",
  };
  for (const char* text : disabled) {
    // A fresh home per text, so the entry written by the previous round cannot influence the
    // probe.
    dtest::Home home;
    const std::string file = home / ".config/autostart/velquin-backup.desktop";
    writeFile(file, text);
    EXPECT_FALSE(vq::platform::autostartEnabled()) << text;
    // Switching on has to replace the existing entry, not keep its keys: a surviving Hidden=true
    // would leave the probe reading off.
    ASSERT_FALSE(vq::platform::setAutostart(true, fakeExe(home)));
    EXPECT_TRUE(vq::platform::autostartEnabled()) << text;
  }
}

TEST(Autostart, OnWithoutAProgramPathFails) {
  dtest::Home home;
  const vq::Error err = vq::platform::setAutostart(true, "");
  ASSERT_TRUE(err);
  // An empty path is reported as an error with this exact message, not written out as an entry
  // with no program to start.
  EXPECT_EQ(err.message(), "cannot find the program's own path");
}

// The expected text for both copies of the shortcut. The path is inserted without escaping, so
// this suits plain paths like the bin folder used by its caller, not oddFolder.
std::string shortcutText(const std::string& exe) {
  // Cuts the path at its last slash to get the program's folder, where the icon is expected:
  // /h/bin/Velquin-Backup gives /h/bin, hence /h/bin/velquin.png.
  const std::string dir = exe.substr(0, exe.rfind('/'));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velquin Backup\n"
         "Comment=Velquin Backup - automatic, encrypted folder backup\n"
         "Exec=\"" +
         exe +
         "\"\n"
         "Icon=" +
         dir +
         "/velquin.png\n"
         "Terminal=false\n"
         "Categories=Utility;Archiving;\n"
         "Actions=quit;\n"
         "\n"
         "[Desktop Action quit]\n"
         "Name=Quit Velquin Backup\n"
         "Exec=\"" +
         exe + "\" --quit\n";
}

TEST(Shortcut, WritesDesktopAndMenuEntriesAndTheIcon) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  const std::string onDesktop = home / "Desktop/velquin-backup.desktop";
  const std::string inMenu = home / ".local/share/applications/velquin-backup.desktop";
  const std::string icon = home / "bin/velquin.png";
  EXPECT_FALSE(vq::platform::shortcutEnabled());

  ASSERT_FALSE(vq::platform::setShortcut(true, exe));
  EXPECT_EQ(readFile(onDesktop), shortcutText(exe));
  EXPECT_EQ(readFile(inMenu), shortcutText(exe));
  // The two copies have the same text but different modes: the launcher lying on the desktop
  // carries the execute bit, the menu entry does not.
  EXPECT_EQ(modeOf(onDesktop), 0755u);
  EXPECT_EQ(modeOf(inMenu), 0644u);
  EXPECT_EQ(readFile(icon), std::string(vq::platform::icon::png()));
  // Ties the picture built into the program to the 256-pixel asset file, so changing one without
  // the other fails here.
  EXPECT_EQ(readFile(icon), readFile(std::string(VQ_ASSETS_DIR) + "/velquin-256.png"));
  EXPECT_TRUE(vq::platform::shortcutEnabled());
  // The list holds the program path alone: the main entry passes no switch, and the --quit in the
  // action's group must not leak into it.
  EXPECT_EQ(launch(inMenu, "Desktop Entry", exe), (std::vector<std::string>{exe}));

  ASSERT_FALSE(vq::platform::setShortcut(false, exe));
  EXPECT_FALSE(exists(onDesktop));
  EXPECT_FALSE(exists(inMenu));
  EXPECT_FALSE(vq::platform::shortcutEnabled());
}

TEST(Shortcut, DesktopFolderComesFromUserDirs) {
  dtest::Home home;
  writeFile(home / ".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // The test does not create Schreibtisch, so the switch has to make the folder itself. The check
  // on Desktop below shows that the default name is not created alongside it.
  ASSERT_FALSE(vq::platform::setShortcut(true, fakeExe(home)));
  EXPECT_TRUE(exists(home / "Schreibtisch/velquin-backup.desktop"));
  EXPECT_FALSE(exists(home / "Desktop"));
}

TEST(Shortcut, MenuEntryWithoutTheDesktopOneReadsOffAndOnRestoresBoth) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  ASSERT_FALSE(vq::platform::setShortcut(true, exe));
  // Removes the desktop copy behind the program's back and leaves the menu copy. The probe must
  // then answer off, so a menu entry by itself is not enough.
  ASSERT_EQ(::unlink((home / "Desktop/velquin-backup.desktop").c_str()), 0);
  EXPECT_FALSE(vq::platform::shortcutEnabled());
  // Switching on must cope with the menu entry that is still there and bring the missing copy
  // back.
  ASSERT_FALSE(vq::platform::setShortcut(true, exe));
  EXPECT_TRUE(vq::platform::shortcutEnabled());
  EXPECT_TRUE(exists(home / "Desktop/velquin-backup.desktop"));
  EXPECT_TRUE(exists(home / ".local/share/applications/velquin-backup.desktop"));
}

TEST(Shortcut, SwitchingOffStillRewritesTheIcon) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  // Stale content shows whether the file was really rewritten. The shortcut was not on before, so
  // the off call refreshes the icon even with no entry to remove.
  writeFile(home / "bin/velquin.png", "stale");
  ASSERT_FALSE(vq::platform::setShortcut(false, exe));
  EXPECT_EQ(readFile(home / "bin/velquin.png"), std::string(vq::platform::icon::png()));
}

TEST(Shortcut, OddProgramPathArrivesUnchanged) {
  dtest::Home home;
  const std::string exe = fakeExe(home, oddFolder);
  ASSERT_FALSE(vq::platform::setShortcut(true, exe));
  EXPECT_EQ(launch(home / "Desktop/velquin-backup.desktop", "Desktop Entry", exe),
            (std::vector<std::string>{exe}));
  EXPECT_TRUE(exists(home / (oddFolder + "/velquin.png")));
}

struct SendFiles {
  std::vector<std::string> all;  // every file the switch writes
};

// The two Thunar actions are not in this list because they live in uca.xml together with the
// user's own, a file that stays after switching off. The dotted name under nautilus/scripts is the
// symlink to the program that the scripts go through.
SendFiles sendFiles(const dtest::Home& home) {
  const std::string share = home / ".local/share";
  return {{
      share + "/nautilus/scripts/Send to Velquin",
      share + "/nautilus/scripts/Send to Velquin and copy a link",
      share + "/nautilus/scripts/.velquin-backup",
      share + "/kio/servicemenus/velquin-send.desktop",
      share + "/kio/servicemenus/velquin-send-link.desktop",
      share + "/nemo/actions/velquin-send.nemo_action",
      share + "/nemo/actions/velquin-send-link.nemo_action",
      share + "/file-manager/actions/velquin-send.desktop",
      share + "/file-manager/actions/velquin-send-link.desktop",
  }};
}

// Thunar's custom actions as Thunar reads them: (unique id, command) pairs.
std::vector<std::pair<std::string, std::string>> thunarActions(const std::string& file) {
  // State shared by the three callbacks below through the user data pointer: the actions collected
  // so far and the element whose text is being read.
  struct Reader {
    std::vector<std::pair<std::string, std::string>> actions;
    std::string element;
  } reader;
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar**, const gchar**,
                            gpointer data, GError**) {
    auto* r = static_cast<Reader*>(data);
    r->element = name;
    // A new pair is opened when the action starts, so the id and command that follow can be
    // appended to the last pair in whichever order they come.
    if (r->element == "action") r->actions.emplace_back();
  };
  parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    // Clearing the name at an end tag makes the line breaks and tabs between elements belong to
    // nothing. Otherwise the whitespace after </command> would be added to the command.
    static_cast<Reader*>(data)->element.clear();
  };
  parser.text = [](GMarkupParseContext*, const gchar* text, gsize size, gpointer data, GError**) {
    auto* r = static_cast<Reader*>(data);
    // Text can arrive before the first action, such as the whitespace after <actions>, when there
    // is no last pair to append to.
    if (r->actions.empty()) return;
    // Appends instead of assigning, so text handed over in more than one piece is kept whole.
    // GMarkup has already resolved entities such as &amp; at this point.
    if (r->element == "unique-id") r->actions.back().first.append(text, size);
    if (r->element == "command") r->actions.back().second.append(text, size);
  };
  const std::string text = readFile(file);
  GMarkupParseContext* ctx =
      g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &reader, nullptr);
  GError* err = nullptr;
  // end_parse is needed as well, since it reports a document that stops with elements still open.
  // The && skips it after a failed parse, when the error is already set.
  EXPECT_TRUE(
      g_markup_parse_context_parse(ctx, text.data(), static_cast<gssize>(text.size()), &err) &&
      g_markup_parse_context_end_parse(ctx, &err))
      << file << ": " << (err ? err->message : "");
  g_clear_error(&err);
  g_markup_parse_context_free(ctx);
  return reader.actions;
}

// Runs the Thunar action `id` on `files` as Thunar does: %F becomes the
// files, each quoted for the shell parser, %% a %; then GLib's shell parser
// splits the line and the program starts.
vqtest::RunResult runThunarAction(const std::string& id, const std::vector<std::string>& files) {
  // An id that is not found leaves this empty and is recorded as a failure below. If an id
  // occurred twice, the later command would win.
  std::string command;
  for (const auto& [got, cmd] : thunarActions(desk::thunarActionsFile())) {
    if (got == id) command = cmd;
  }
  EXPECT_FALSE(command.empty()) << "no Thunar action " << id;
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    // A percent sign in last position has no code after it and is copied as it is, which also
    // keeps the read of the next character inside the string.
    if (command[i] != '%' || i + 1 == command.size()) {
      line += command[i];
      continue;
    }
    // Steps over the code character so it is not copied as text. For example '/a/50%%/x' '--send'
    // %F with the files f and g becomes '/a/50%/x' '--send' 'f' 'g'. Codes other than %% and %F
    // are dropped.
    const char code = command[++i];
    if (code == '%') {
      line += '%';
    } else if (code == 'F') {
      for (size_t f = 0; f < files.size(); ++f) {
        gchar* q = g_shell_quote(files[f].c_str());
        line += (f > 0 ? " " : "") + std::string(q);
        g_free(q);
      }
    }
  }
  gchar** argv = nullptr;
  // This splits and unquotes the line but runs no shell, so a dollar sign or backtick in a path
  // stays plain text.
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    ADD_FAILURE() << "GLib cannot parse " << line;
    return {};
  }
  std::vector<std::string> args;
  for (gchar** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  return vqtest::run(args);
}

TEST(SendTo, WritesTwoEntriesForEachFileManagerAndRemovesThem) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  const SendFiles files = sendFiles(home);
  EXPECT_FALSE(vq::platform::sendToEnabled());

  ASSERT_FALSE(vq::platform::setSendTo(true, exe));
  for (const std::string& f : files.all) EXPECT_TRUE(exists(f)) << f;
  EXPECT_TRUE(vq::platform::sendToEnabled());
  const std::string share = home / ".local/share";
  // readlink does not add a terminating zero. The buffer starts zeroed and one byte is held back
  // from the call, so the result is a valid string.
  char target[4096] = {};
  ASSERT_GT(
      ::readlink((share + "/nautilus/scripts/.velquin-backup").c_str(), target, sizeof target - 1),
      0);
  // The link is the one place in the scripts folder that names the program. The scripts start it
  // through the link, which spares them from quoting the path; the search for exe in the script
  // below checks this.
  EXPECT_EQ(std::string(target), exe);
  EXPECT_EQ(modeOf(share + "/nautilus/scripts/Send to Velquin"), 0755u);
  EXPECT_EQ(modeOf(share + "/kio/servicemenus/velquin-send.desktop"), 0755u);
  // The link variant differs from the plain one by "--link 168", a lifetime in hours. %F stands
  // bare, outside the quotes, so that it expands to one argument per file.
  EXPECT_EQ(readFile(share + "/kio/servicemenus/velquin-send-link.desktop"),
            "[Desktop Entry]\n"
            "Type=Service\n"
            "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
            "MimeType=all/allfiles;\n"
            "Actions=send;\n"
            "\n"
            "[Desktop Action send]\n"
            "Name=Send to Velquin and copy a link\n"
            "Icon=" +
                home.path() +
                "/bin/velquin.png\n"
                "Exec=\"" +
                exe + "\" --send --link 168 %F\n");
  EXPECT_EQ(readFile(share + "/nemo/actions/velquin-send.nemo_action"),
            "[Nemo Action]\n"
            "Name=Send to Velquin\n"
            "Comment=Send to Velquin\n"
            "Exec=\"" +
                exe +
                "\" --send %F\n"
                "Selection=notnone\n"
                "Extensions=nodirs;\n");
  const std::string script = readFile(share + "/nautilus/scripts/Send to Velquin");
  EXPECT_EQ(script.find(exe), std::string::npos) << "no path inside a script";

  ASSERT_FALSE(vq::platform::setSendTo(false, exe));
  for (const std::string& f : files.all) EXPECT_FALSE(exists(f)) << f;
  EXPECT_FALSE(vq::platform::sendToEnabled());
  EXPECT_FALSE(vq::platform::setSendTo(false, exe)) << "off twice is not an error";
  // As with the shortcut, switching off leaves the icon in place with its current content.
  EXPECT_EQ(readFile(home / "bin/velquin.png"), std::string(vq::platform::icon::png()));
}

TEST(SendTo, OnlyTheSecondEntryPresentReadsOff) {
  dtest::Home home;
  ASSERT_FALSE(vq::platform::setSendTo(true, fakeExe(home)));
  const std::string share = home / ".local/share";
  // Removes the plain entry of three file managers and keeps their link entries. The entries for
  // Thunar and under file-manager/actions are untouched, and the probe must still read off.
  for (const char* first :
       {"/nautilus/scripts/Send to Velquin", "/kio/servicemenus/velquin-send.desktop",
        "/nemo/actions/velquin-send.nemo_action"}) {
    ASSERT_EQ(::unlink((share + first).c_str()), 0);
  }
  EXPECT_TRUE(exists(share + "/nautilus/scripts/Send to Velquin and copy a link"));
  EXPECT_FALSE(vq::platform::sendToEnabled());
}

TEST(SendTo, EveryEntryHandsTheSelectedFilesOverUnchanged) {
  dtest::Home home;
  const std::string exe = fakeExe(home, oddFolder);
  ASSERT_FALSE(vq::platform::setSendTo(true, exe));
  const std::string share = home / ".local/share";
  // The names test both sides of the handover: quotes, a dollar sign and a semicolon would break
  // careless quoting, and a file called --link would read as an option if passed without its
  // folder.
  const std::string a = home / "docs/report \"final\" $1;.pdf";
  const std::string b = home / "docs/--link";
  writeFile(a, "a");
  writeFile(b, "b");

  // Dolphin service menus and Nemo actions: Exec with %F, as GLib runs it.
  struct Case {
    std::string file, group;
    std::vector<std::string> args;
  } cases[] = {
      {share + "/kio/servicemenus/velquin-send.desktop", "Desktop Action send", {"--send"}},
      {share + "/kio/servicemenus/velquin-send-link.desktop",
       "Desktop Action send",
       {"--send", "--link", "168"}},
      {share + "/nemo/actions/velquin-send.nemo_action", "Nemo Action", {"--send"}},
      {share + "/nemo/actions/velquin-send-link.nemo_action",
       "Nemo Action",
       {"--send", "--link", "168"}},
      {share + "/file-manager/actions/velquin-send.desktop", "X-Action-Profile send", {"--send"}},
      {share + "/file-manager/actions/velquin-send-link.desktop",
       "X-Action-Profile send",
       {"--send", "--link", "168"}},
  };
  for (const Case& c : cases) {
    // The expected order is the program, then the entry's own switches, then the files in the
    // order they were selected.
    std::vector<std::string> want{exe};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.push_back(a);
    want.push_back(b);
    EXPECT_EQ(launch(c.file, c.group, exe, {a, b}), want) << c.file;
  }

  // Thunar's custom actions.
  for (size_t i = 0; i < desk::sendEntries().size(); ++i) {
    ::unlink((exe + ".args").c_str());
    // thunarActionIDs() and sendEntries() run in parallel, so index i gives both the action to
    // start and the switches it must pass.
    EXPECT_EQ(runThunarAction(desk::thunarActionIDs()[i], {a, b}).status, 0);
    std::vector<std::string> want{exe};
    const auto& args = desk::sendEntries()[i].args;
    want.insert(want.end(), args.begin(), args.end());
    want.push_back(a);
    want.push_back(b);
    EXPECT_EQ(dtest::recordedArgs(exe), want) << desk::thunarActionIDs()[i];
  }

  // Nautilus runs a script with the selected names relative to the folder
  // shown; the script makes them absolute so none reads as an option.
  const struct {
    std::string script;
    std::vector<std::string> args;
  } scripts[] = {{"Send to Velquin", {"--send"}},
                 {"Send to Velquin and copy a link", {"--send", "--link", "168"}}};
  for (const auto& s : scripts) {
    ::unlink((exe + ".args").c_str());
    // After the -c text, "sh" is $0, the folder is $1, the script $2 and the two files $3 and $4.
    // The first file is relative to the folder, the second already absolute, and both must reach
    // the program as absolute paths.
    const vqtest::RunResult r =
        vqtest::run({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\" \"$4\"", "sh", home / "docs",
                     share + "/nautilus/scripts/" + s.script, "report \"final\" $1;.pdf", b});
    ASSERT_EQ(r.status, 0) << r.err;
    // The program sees the link's path as its own name because the script starts it through the
    // link. The recording is still found beside the real program, so it is read with exe below.
    std::vector<std::string> want{share + "/nautilus/scripts/.velquin-backup"};
    want.insert(want.end(), s.args.begin(), s.args.end());
    want.push_back(a);
    want.push_back(b);
    EXPECT_EQ(dtest::recordedArgs(exe), want) << s.script;
  }
}

// `gio launch` of an application entry, or (for an action's group) of one
// carrying that action's Exec, after GLib's own parser has accepted it.
void gioLaunchEntry(const std::string& file, const std::string& group,
                    const std::vector<std::string>& files) {
  // An application entry is launched as it is. For an action's group, this is replaced by a
  // scratch entry holding that group's Exec.
  std::string entry = file;
  // Declared outside the block because the scratch entry must still exist when gio reads it; the
  // folder goes away with this object at the end of the function.
  vqtest::TempDir scratch;
  if (group != "Desktop Entry") {
    GKeyFile* source = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(source, file.c_str(), G_KEY_FILE_NONE, nullptr));
    // The raw value again, so the escapes are copied into the scratch entry exactly as the switch
    // wrote them.
    gchar* raw = g_key_file_get_value(source, group.c_str(), "Exec", nullptr);
    entry = scratch / "action.desktop";
    writeFile(entry, std::string("[Desktop Entry]\nType=Application\nName=action\nExec=") +
                         (raw != nullptr ? raw : "") + "\n");
    g_free(raw);
    g_key_file_free(source);
  }
  // Loading the entry first separates an entry GLib rejects from a failure in the launch itself.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  EXPECT_NE(info, nullptr) << "GLib refuses " << file;
  if (info != nullptr) g_object_unref(info);
  std::vector<std::string> argv{"/usr/bin/gio", "launch", entry};
  argv.insert(argv.end(), files.begin(), files.end());
  // The status is that of gio, not of the program it starts. Callers have to wait separately for
  // what the program does.
  const vqtest::RunResult r = vqtest::run(argv);
  EXPECT_EQ(r.status, 0) << file << ": " << r.err;
}

// A user's file with details that parsing and rewriting could alter: tabs, an &amp; entity, empty
// elements and a %f command. The tests compare it byte for byte.
const char* userThunarActions =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<actions>\n"
    "<action>\n"
    "\t<icon>utilities-terminal</icon>\n"
    "\t<name>Open Terminal Here</name>\n"
    "\t<unique-id>1600000000000000-1</unique-id>\n"
    "\t<command>exo-open --working-directory %f --launch TerminalEmulator</command>\n"
    "\t<description>Example for a custom action &amp; more</description>\n"
    "\t<patterns>*</patterns>\n"
    "\t<startup-notify/>\n"
    "\t<directories/>\n"
    "</action>\n"
    "</actions>\n";

TEST(SendTo, ThunarActionsKeepTheUsersOwn) {
  dtest::Home home;
  const std::string file = home / ".config/Thunar/uca.xml";
  writeFile(file, userThunarActions);
  const std::string exe = fakeExe(home);
  const auto ids = [&] {
    std::vector<std::string> got;
    for (const auto& action : thunarActions(file)) got.push_back(action.first);
    return got;
  };

  ASSERT_FALSE(vq::platform::setSendTo(true, exe));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1600000000000000-1", "velquin-backup-send",
                                             "velquin-backup-send-link"}));
  // Everything before the closing </actions> must be unchanged, which means the new actions are
  // inserted right in front of that tag.
  EXPECT_TRUE(readFile(file).starts_with(
      std::string(userThunarActions).substr(0, std::string(userThunarActions).rfind("</actions>"))))
      << "the user's action stays byte for byte";
  EXPECT_TRUE(vq::platform::sendToEnabled());
  // On again (a new program path): replaced, not repeated.
  ASSERT_FALSE(vq::platform::setSendTo(true, fakeExe(home, "other")));
  // The user's action plus two of the program's. A second switch-on that appended without removing
  // the old pair would give five.
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_NE(readFile(file).find(home / "other/Velquin-Backup"), std::string::npos);
  EXPECT_EQ(readFile(file).find(exe), std::string::npos);

  ASSERT_FALSE(vq::platform::setSendTo(false, exe));
  // Switching off takes out exactly what was inserted, including any whitespace added with it, or
  // this comparison would fail.
  EXPECT_EQ(readFile(file), userThunarActions);
  EXPECT_FALSE(vq::platform::sendToEnabled());
}

TEST(SendTo, ThunarFileWrittenFreshAndOneThatIsNotXMLLeftAlone) {
  {
    // The inner block ends this home before the next one is made, so the environment is restored
    // first and the two do not overlap.
    dtest::Home home;
    ASSERT_FALSE(vq::platform::setSendTo(true, fakeExe(home)));
    const auto actions = thunarActions(home / ".config/Thunar/uca.xml");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].first, "velquin-backup-send");
    EXPECT_EQ(actions[1].first, "velquin-backup-send-link");
    ASSERT_FALSE(vq::platform::setSendTo(false, fakeExe(home)));
    // The helper also checks that the file parses, so after switching off it must still be a
    // well-formed document, just without actions.
    EXPECT_TRUE(thunarActions(home / ".config/Thunar/uca.xml").empty());
  }
  dtest::Home home;
  const std::string file = home / ".config/Thunar/uca.xml";
  const std::string broken = "<actions><action><name>half";
  writeFile(file, broken);
  const vq::Error err = vq::platform::setSendTo(true, fakeExe(home));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), file + " is not a Thunar actions file; it was left as it is");
  EXPECT_EQ(readFile(file), broken);
  // The Thunar error does not keep the other file managers from getting their entries, although
  // the call as a whole reports failure and the probe reads off.
  EXPECT_TRUE(exists(home / ".local/share/file-manager/actions/velquin-send.desktop"));
  EXPECT_FALSE(vq::platform::sendToEnabled());
  // Switching off reports an error for the same file too, and again must not touch it.
  EXPECT_TRUE(vq::platform::setSendTo(false, fakeExe(home)));
  EXPECT_EQ(readFile(file), broken);
}

TEST(SendTo, FileManagerActionsAreActionEntriesForFiles) {
  dtest::Home home;
  const std::string exe = fakeExe(home);
  ASSERT_FALSE(vq::platform::setSendTo(true, exe));
  // The files come in the order of sendEntries(), which lets the index below pick the matching
  // title.
  const auto files = desk::fileManagerActionFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, files[i].c_str(), G_KEY_FILE_NONE, nullptr));
    const auto get = [&](const char* group, const char* key) {
      gchar* v = g_key_file_get_string(kf, group, key, nullptr);
      // A missing key gives "(none)" instead of an empty string, so the failure message tells the
      // two apart.
      std::string out = v != nullptr ? v : "(none)";
      g_free(v);
      return out;
    };
    const std::string& title = desk::sendEntries()[i].title;
    EXPECT_EQ(get("Desktop Entry", "Type"), "Action");
    EXPECT_EQ(get("Desktop Entry", "Name"), title);
    EXPECT_EQ(get("Desktop Entry", "Tooltip"), title);
    EXPECT_EQ(get("Desktop Entry", "Icon"), home / "bin/velquin.png");
    // The profile named here is the link to the group "X-Action-Profile send", which holds the
    // Exec and the conditions checked next.
    EXPECT_EQ(get("Desktop Entry", "Profiles"), "send;");
    EXPECT_EQ(get("X-Action-Profile send", "MimeTypes"), "all/allfiles;");
    EXPECT_EQ(get("X-Action-Profile send", "SelectionCount"), ">0");
    g_key_file_free(kf);
  }
}

// Every entry the switches write, checked with GLib's own parser and started
// with `gio launch` from a home whose path holds "%" and other odd
// characters; the recorder beside the program notes what it received.
TEST(Entries, EveryEntryStartsFromAHomeHoldingPercent) {
  // With the percent sign in the home itself, the program path, the icon path and the selected
  // file all contain it.
  dtest::Home home("50% of $HOME \"q\" = 'x'");
  const std::string exe = fakeExe(home);
  ASSERT_FALSE(vq::platform::setAutostart(true, exe));
  ASSERT_FALSE(vq::platform::setShortcut(true, exe));
  ASSERT_FALSE(vq::platform::setSendTo(true, exe));
  const std::string share = home / ".local/share";
  const std::string doc = home / "docs/100% done.txt";
  writeFile(doc, "d");

  // Drops the previous record, launches, then waits for the new one, so a case that starts nothing
  // yields an empty list instead of the last case's arguments.
  const auto gioLaunch = [&](const std::string& file, const std::string& group,
                             const std::vector<std::string>& files) {
    ::unlink((exe + ".args").c_str());
    gioLaunchEntry(file, group, files);
    return dtest::recordedArgs(exe);
  };
  struct Case {
    std::string file, group;
    std::vector<std::string> args, files;
  } cases[] = {
      {home / ".config/autostart/velquin-backup.desktop", "Desktop Entry", {"--background"}, {}},
      {home / "Desktop/velquin-backup.desktop", "Desktop Entry", {}, {}},
      {share + "/applications/velquin-backup.desktop", "Desktop Entry", {}, {}},
      {share + "/kio/servicemenus/velquin-send.desktop", "Desktop Action send", {"--send"}, {doc}},
      {share + "/kio/servicemenus/velquin-send-link.desktop",
       "Desktop Action send",
       {"--send", "--link", "168"},
       {doc}},
      {share + "/nemo/actions/velquin-send.nemo_action", "Nemo Action", {"--send"}, {doc}},
      {share + "/nemo/actions/velquin-send-link.nemo_action",
       "Nemo Action",
       {"--send", "--link", "168"},
       {doc}},
      {share + "/file-manager/actions/velquin-send.desktop",
       "X-Action-Profile send",
       {"--send"},
       {doc}},
      {share + "/file-manager/actions/velquin-send-link.desktop",
       "X-Action-Profile send",
       {"--send", "--link", "168"},
       {doc}},
  };
  for (const Case& c : cases) {
    // The program is still expected as the first argument although a path with a percent sign is
    // started through sh: the exec in that command passes the path on as the program's name.
    std::vector<std::string> want{exe};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.insert(want.end(), c.files.begin(), c.files.end());
    EXPECT_EQ(gioLaunch(c.file, c.group, c.files), want) << c.file;
  }
  for (size_t i = 0; i < desk::sendEntries().size(); ++i) {
    ::unlink((exe + ".args").c_str());
    EXPECT_EQ(runThunarAction(desk::thunarActionIDs()[i], {doc}).status, 0);
    std::vector<std::string> want{exe};
    const auto& args = desk::sendEntries()[i].args;
    want.insert(want.end(), args.begin(), args.end());
    want.push_back(doc);
    EXPECT_EQ(dtest::recordedArgs(exe), want) << desk::thunarActionIDs()[i];
  }
}

// The new file managers' entries start the real program's send mode, paired
// with a recording server and storage fake in the private home.
TEST(SendTo, ThunarAndFileManagerActionsSendThroughTheRealProgram) {
  dtest::Home home;
  vqtest::FakeServer srv, store;
  // Points uploads and server calls at the two fakes. Both display variables are unset so the
  // started program finds no display.
  const dtest::EnvScope env({{"VELQUIN_PIXELDRAIN_URL", store.url()},
                             {"VELQUIN_BACKUP_SERVER", srv.url()},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}});
  // An address and device token in the config file are what make the real program count as paired
  // with the fake server.
  writeFile(home / ".config/velquin-stoweld/config.json",
            R"({"server_url":")" + srv.url() + R"(","device_token":"dev-tok"})");
  // The answers the send needs from the server: upload credentials before the file is stored, and
  // a reply to the completion notice afterwards.
  srv.on("POST", "/api/agent/direct-upload-token", vqtest::Reply::json(200, R"({"token":"up"})"));
  srv.on("POST", "/api/agent/direct-upload-key", vqtest::Reply::json(200, R"({"api_key":"k"})"));
  srv.on("POST", "/api/files/direct-upload-complete",
         vqtest::Reply::json(201, R"({"title":"t","link":{"url":"https://l/x"}})"));
  const std::vector<std::string> names{"thunar.txt", "thunar-link.txt", "actions.txt",
                                       "actions-link.txt"};
  for (const std::string& n : names) {
    // Storage gets an answer for each name separately, and each file has a name of its own, so the
    // uploads can be matched to the entry that sent them.
    store.on("PUT", "/api/file/" + n, vqtest::Reply::json(201, R"({"id":"id"})"));
    writeFile(home / ("docs/" + n), n);
  }
  const std::string exe = vqtest::agentCommand().front();
  ASSERT_FALSE(vq::platform::setSendTo(true, exe));

  EXPECT_EQ(runThunarAction(desk::thunarActionIDs()[0], {home / "docs/thunar.txt"}).status, 0);
  // The link entry copies the link too; without a display that step fails.
  (void)runThunarAction(desk::thunarActionIDs()[1], {home / "docs/thunar-link.txt"});
  const auto actions = desk::fileManagerActionFiles();
  gioLaunchEntry(actions[0], "X-Action-Profile send", {home / "docs/actions.txt"});
  gioLaunchEntry(actions[1], "X-Action-Profile send", {home / "docs/actions-link.txt"});

  // Asks the fake server anew at each call, so the loop below sees requests as they arrive.
  const auto completes = [&] { return srv.requests("/api/files/direct-upload-complete"); };
  // gio can return before the program it started has finished sending. This waits up to 200 times
  // 50 ms, about 10 seconds, and stops early once all four completions are in.
  for (int i = 0; i < 200 && completes().size() < names.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::set<std::string> stored;
  for (const auto& req : store.requests()) {
    if (req.method == "PUT") stored.insert(req.path.substr(req.path.rfind('/') + 1));
  }
  // The exact count also catches a file sent twice, which the set of stored names would hide.
  ASSERT_EQ(completes().size(), names.size());
  EXPECT_EQ(stored, std::set<std::string>(names.begin(), names.end()));
  int withLink = 0;
  for (const auto& req : completes()) {
    const auto body = vq::parseJSON(req.body);
    ASSERT_TRUE(body);
    // The 168 from the entry's --link switch must arrive as the number link_hours in the request.
    // The contains check comes first so that a plain send without the field is skipped.
    if (body->contains("link_hours") && (*body)["link_hours"] == 168) ++withLink;
  }
  EXPECT_EQ(withLink, 2) << "the two link entries ask for a 168-hour link";

  ASSERT_FALSE(vq::platform::setSendTo(false, exe));
  EXPECT_FALSE(exists(actions[0]));
  EXPECT_TRUE(thunarActions(desk::thunarActionsFile()).empty());
}

// Covers the format of user-dirs.dirs: blanks around the name and the equals sign are accepted, a
// trailing slash is dropped, \" is unescaped and the last assignment wins. Commented lines,
// relative paths and a missing closing quote give an empty result.
TEST(UserDirs, NamedFoldersAreReadLikeTheShellWould) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
      {"  XDG_DOWNLOAD_DIR = \"/data/dl/\"\n", "/data/dl"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/no\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", "/home/u/a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", "/home/u/second"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
  };
  for (const Case& c : cases) {
    // The home is passed in and the text is given directly, so $HOME expands to /home/u without
    // touching the real environment or disk.
    EXPECT_EQ(desk::userDirFrom(c.text, "XDG_DOWNLOAD_DIR", "/home/u"), c.want) << c.text;
  }
}

TEST(UserDirs, DownloadFolderFallsBackToDownloads) {
  dtest::Home home;
  EXPECT_EQ(vq::platform::downloadDir(), home / "Downloads");
  writeFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // The second call must see the file written just before it, so the answer cannot be kept from
  // the first call.
  EXPECT_EQ(vq::platform::downloadDir(), home / "Fetched");
}

TEST(DriveRoots, RootThenRemovableMountsInOrder) {
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdc1 /mnt/backup ext4 rw 0 0\n"
      "/dev/sdb1 /media/alice/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdb2 /media/alice/CAMERA vfat rw 0 0\n"
      "/dev/sdd1 /media/bob/THEIRS vfat rw 0 0\n"
      "/dev/sde1 /run/media/alice/DISK ext4 rw 0 0\n"
      "/dev/sdf1 /mnt ext4 rw 0 0\n"
      "/dev/sdc1 /mnt/backup ext4 rw 0 0\n"
      "/dev/sdg1 /mntx ext4 rw 0 0\n";
  // The \040 in the table is an octal escape for a space. Within a folder the result is sorted by
  // name, so CAMERA precedes USB STICK, and /mnt/backup appears once although mounted twice.
  // Dropped are proc, another user's stick and /mntx, which merely shares the prefix.
  EXPECT_EQ(desk::rootsFromMounts(mounts, "alice"),
            (std::vector<std::string>{"/", "/media/alice/CAMERA", "/media/alice/USB STICK",
                                      "/run/media/alice/DISK", "/mnt", "/mnt/backup"}));
  EXPECT_EQ(desk::rootsFromMounts("/dev/sda1 / ext4 rw 0 0\n", "alice"),
            (std::vector<std::string>{"/"}));
  // This reads the mounts of the machine running the test, so no more than the leading root can be
  // expected.
  const auto roots = vq::platform::driveRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), "/");
}

TEST(MimeTypes, RegisteredTypesByName) {
  // The upper-case .JPG shows that case does not matter and the page.html case that folders are
  // ignored. A name without an extension or with an unknown one falls back to
  // application/octet-stream.
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"notes.txt", "text/plain"},
      {"photo.JPG", "image/jpeg"},
      {"/some/dir/page.html", "text/html"},
      {"no-extension", "application/octet-stream"},
      {"archive.vq-unknown-ext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(vq::platform::mimeTypeFor(c.name), c.want) << c.name;
}

TEST(Icon, AssetsHoldOnePictureInEverySize) {
  // The Windows icon file: one 32x32 image stored as PNG.
  const std::string ico = readFile(std::string(VQ_ASSETS_DIR) + "/velquin.ico");
  const std::string png32 = readFile(std::string(VQ_ASSETS_DIR) + "/velquin-32.png");
  // An icon file with one image is a 6-byte header, a 16-byte directory entry and the image data,
  // so the PNG starts at offset 22.
  ASSERT_EQ(ico.size(), 6 + 16 + png32.size());
  // The bytes mean reserved 0, type 1 for an icon and a count of 1, as little-endian 16-bit
  // numbers. The length is given explicitly because the text begins with a zero byte and would
  // otherwise be read as empty.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 32);
  EXPECT_EQ(ico.substr(22), png32);
  EXPECT_EQ(png32.substr(0, 8), "\x89PNG\r\n\x1a\n");

  std::vector<int> sizes;
  for (const auto& p : vq::platform::icon::pixmaps()) {
    EXPECT_EQ(p.width, p.height);
    sizes.push_back(p.width);
    // Pixels are stored row by row, 4 bytes each with alpha first. In the 16-pixel picture the
    // centre (8, 8) is at 4 * (8 * 16 + 8) = 544, and index 0 there is its alpha.
    const auto at = [&](int x, int y) { return p.argb + 4 * (y * p.width + x); };
    EXPECT_EQ(at(0, 0)[0], 0) << "transparent corner at " << p.width;
    const unsigned char* centre = at(p.width / 2, p.height / 2);
    EXPECT_EQ(centre[0], 255) << "opaque centre at " << p.width;
  }
  // Compares the order as well as the set of sizes, so the pictures must come smallest first.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  EXPECT_EQ(vq::platform::icon::png().substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
