/*
 * Covers the desktop entry that opens a folder in the program, from the text functions that build
 * it to the commands that install, report and remove it. The fixture points the XDG folders into a
 * temporary one, so both the commands and the xdg-mime tool work on files the tests wrote. The
 * last tests call the install functions directly with data folders that are unusable or ignored.
 */
#include "lib/context_menu.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "lib/dispatcher.hpp"
#include "main_loop.hpp"
#include "core/text.hpp"
#include "platform/dynlib.hpp"
#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::answer_text;

// The whole argument goes in double quotes, even an empty one. Inside, a backslash is put before a
// double quote, backtick, dollar sign or backslash, and a percent sign is doubled because Exec
// reads a single one as a field code such as %f. Single quotes and non-ASCII text stay as they
// are.
TEST(DesktopExecQuote, EscapesTheReservedCharacters) {
  struct Case {
    std::string_view arg, quoted;
  };
  const Case cases[] = {
      {"/opt/kovra/kovra", R"("/opt/kovra/kovra")"},
      {"/home/a b/kovra", R"("/home/a b/kovra")"},
      {R"(/x"y)", R"("/x\"y")"},
      {"/x`y", R"("/x\`y")"},
      {"/x$HOME", R"("/x\$HOME")"},
      {R"(/x\y)", R"("/x\\y")"},
      {"/100%/k", R"("/100%%/k")"},
      {"/目录/'单'", R"("/目录/'单'")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

// Turns a control character into two visible ones, so a line feed becomes a backslash and an n and
// the value stays on one line of the file.
TEST(DesktopStringEscape, EscapesBackslashAndControls) {
  struct Case {
    std::string_view value, escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_string_escape(c.value), c.escaped) << c.value;
}

TEST(ContextMenuEntry, ExecLineQuotesThenEscapesTheValue) {
  // A literal backslash inside a quoted argument takes four in the file.
  std::string entry = context_menu_entry(R"(/a "b" $c\d)", true);
  // Quoting turns a double quote into \" and the string escape then doubles that backslash, giving
  // \\" in the file. The order matters: escaping first would give other text. The %f stays outside
  // the quotes and keeps its single percent sign, since it is a real field code.
  EXPECT_NE(entry.find(R"(Exec="/a \\"b\\" \\$c\\\\d" --open %f)" "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=inode/directory;\n"), std::string::npos) << entry;
  // The second argument decides whether the entry claims folders at all.
  EXPECT_EQ(context_menu_entry("/k", false).find("MimeType"), std::string::npos);
}

class ContextMenuCommands : public ::testing::Test {
 protected:
  ContextMenuCommands() {
    register_context_menu_commands(table);
    loop.attach(app);
  }
  std::string call(std::string name) { return answer_text(test::call_command(app, table, std::move(name), "{}")); }
  fs::path entry() const { return home / "data" / "applications" / "kovra-open-folder.desktop"; }
  // An application of the system's data folder that opens folders.
  void system_folder_app(const std::string& name) {
    test::write_file(home / "sys" / "applications" / name,
                     "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %f\nMimeType=inode/directory;\n");
  }
  // Asks xdg-mime which application opens folders. Taking the first word drops the line end, and
  // the result is empty when there is no default.
  static std::string folder_default() {
    platform::RunOptions options;
    options.program = "xdg-mime";
    options.args = {"query", "default", "inode/directory"};
    auto out = platform::run(options);
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stderr : out.error());
    return out ? std::string(core::first_word(out->stdout)) : "";
  }

  // The desktop's files all in the temp folder; xdg-mime's generic mode.
  test::TempDir home;
  // These guards cover both the user's and the system's data and config folders; one left out
  // would let the machine's own applications into the default lookup.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (home / "config").string()};
  test::ScopedEnv xdg_dirs{"XDG_DATA_DIRS", (home / "sys").string()};
  test::ScopedEnv xdg_config_dirs{"XDG_CONFIG_DIRS", (home / "sys-config").string()};
  test::ScopedEnv desktop_env{"XDG_CURRENT_DESKTOP", std::nullopt};
  App app;
  CommandTable table;
  test::MainLoop loop;
};

TEST_F(ContextMenuCommands, InstallWritesTheEntryForTheRunningExecutable) {
  // With another application for folders present, the installed entry lists the folder type, which
  // the expected text below relies on.
  system_folder_app("files.desktop");
  EXPECT_EQ(call("context_menu_status"), "ok false");
  EXPECT_EQ(call("install_context_menu"), "ok null");
  EXPECT_EQ(call("context_menu_status"), "ok true");

  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error();
  // The expected text pastes the path in unescaped, so it would not match for a path containing
  // characters that need escaping.
  ASSERT_EQ(exe->string().find_first_of("\"`$\\% "), std::string::npos) << "test needs a plain path";
  EXPECT_EQ(test::read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=在 KOVRA 中打开\n"
            "Icon=folder-open\n"
            "Exec=\"" + exe->string() + "\" --open %f\n"
            "MimeType=inode/directory;\n"
            "NoDisplay=true\n"
            "Terminal=false\n");
}

// Installing never changes which application opens folders (xdg-open DIR).
TEST_F(ContextMenuCommands, InstallKeepsTheDefaultHandlerOfFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> system_apps;
    std::string user_choice;  // in the user's mimeapps.list; empty: none
    bool earlier_entry;       // our entry of an earlier install, listing folders
    std::string before, after;
    bool lists_folders;
  };
  // The entry lists the folder type only when another application is the default. With none,
  // listing it would make this entry the default. In the last case the old entry had become the
  // default, so the new one drops the type and files.desktop takes over again.
  const Case cases[] = {
      {"a file manager of the system", {"files.desktop"}, "", false, "files.desktop", "files.desktop", true},
      {"the user's own choice", {"files.desktop", "other.desktop"}, "other.desktop", false, "other.desktop",
       "other.desktop", true},
      {"no application for folders", {}, "", false, "", "", false},
      {"an earlier entry took over", {"files.desktop"}, "", true, "kovra-open-folder.desktop", "files.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so each starts by clearing what the one before left.
    fs::remove_all(home / "sys");
    fs::remove_all(home / "config");
    fs::remove_all(home / "data");
    for (const auto& a : c.system_apps) system_folder_app(a);
    if (!c.user_choice.empty())
      test::write_file(home / "config" / "mimeapps.list",
                       "[Default Applications]\ninode/directory=" + c.user_choice + "\n");
    if (c.earlier_entry)
      test::write_file(entry(), "[Desktop Entry]\nType=Application\nName=K\nExec=/old/kovra %f\n"
                                "MimeType=inode/directory;\n");
    EXPECT_EQ(folder_default(), c.before);
    EXPECT_EQ(call("install_context_menu"), "ok null");
    EXPECT_EQ(folder_default(), c.after);
    EXPECT_EQ(test::read_file(entry()).find("MimeType=inode/directory;") != std::string::npos, c.lists_folders);
    // By now the program's own entry is in place and may list folders; a second install must not
    // take that for a change of the default.
    EXPECT_EQ(call("install_context_menu"), "ok null");  // again: still the same
    EXPECT_EQ(folder_default(), c.after);
  }
}

TEST_F(ContextMenuCommands, InstallTwiceLeavesOneEntry) {
  test::write_file(entry(), "[Desktop Entry]\nExec=/old/kovra\n");
  EXPECT_EQ(call("install_context_menu"), "ok null");
  const std::string first = test::read_file(entry());
  EXPECT_EQ(first.find("/old/kovra"), std::string::npos);
  EXPECT_EQ(call("install_context_menu"), "ok null");
  EXPECT_EQ(test::read_file(entry()), first);
  // The folder must hold the entry and nothing else, so a leftover temporary file would fail the
  // test too.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(entry().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kovra-open-folder.desktop"});
}

TEST_F(ContextMenuCommands, UninstallRemovesAndToleratesAMissingEntry) {
  // Removing is idempotent: a missing entry, or even a missing folder, counts as success.
  EXPECT_EQ(call("uninstall_context_menu"), "ok null");  // nothing installed, no folder either
  ASSERT_EQ(call("install_context_menu"), "ok null");
  EXPECT_EQ(call("uninstall_context_menu"), "ok null");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("context_menu_status"), "ok false");
  EXPECT_EQ(call("uninstall_context_menu"), "ok null");
}

TEST_F(ContextMenuCommands, AFolderInTheEntrysPlaceIsNotAnEntry) {
  fs::create_directories(entry());
  // The file inside keeps the folder from being removed as an empty one, so uninstalling has to
  // report the system's error.
  test::write_file(entry() / "inside", "x");
  EXPECT_EQ(call("context_menu_status"), "ok false");
  std::string answer = call("uninstall_context_menu");
  EXPECT_TRUE(answer.starts_with("error ") && answer.find("(os error") != std::string::npos) << answer;
}

// The data folder's parent is a regular file, so no folder can be created below it. Installing
// reports the system's error, while uninstalling succeeds.
TEST(ContextMenuFailures, DataFolderBelowARegularFile) {
  test::TempDir home;
  test::write_file(home / "file", "x");
  test::ScopedEnv xdg{"XDG_DATA_HOME", (home / "file" / "data").string()};
  auto installed = install_context_menu_entries();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("(os error"), std::string::npos) << installed.error();
  EXPECT_FALSE(context_menu_installed());
  EXPECT_TRUE(uninstall_context_menu_entries());  // nothing can be there
}

TEST(ContextMenuFailures, DefaultsToTheHomeDataFolder) {
  test::TempDir home;
  // The XDG rules require an absolute path here, so a relative value is ignored and the folder
  // under HOME is used.
  test::ScopedEnv xdg{"XDG_DATA_HOME", "relative/ignored"};
  test::ScopedEnv h{"HOME", home.path().string()};
  auto path = context_menu_entry_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home / ".local/share/applications/kovra-open-folder.desktop");
}

}  // namespace
}  // namespace kovra::app
