// The "open folder in KOVRA" entry of the file manager: a freedesktop
// application entry for folders, installed for the current user only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::app {

class CommandTable;

// One argument of an Exec line, in double quotes with `"`, `` ` ``, `$` and
// `\` escaped by a backslash and `%` doubled.
std::string desktop_exec_quote(std::string_view arg);

// A value of string type in a desktop entry file: `\`, newline, tab and
// carriage return written as escapes.
std::string desktop_string_escape(std::string_view value);

// The whole entry file for the executable at `exe` (UTF-8); it names the
// folder type when `for_folders`.
std::string context_menu_entry(std::string_view exe, bool for_folders);

// $XDG_DATA_HOME/applications/kovra-open-folder.desktop ($XDG_DATA_HOME when
// absolute, else ~/.local/share).
Result<std::filesystem::path> context_menu_entry_path();

// Writes the entry for the running executable; failures give the system error
// text. The default handler of folders stays what it was: the entry offers
// itself for folders only after that handler is pinned as the user's choice.
Status install_context_menu_entries();

// Removes the entry; a missing entry is no error.
Status uninstall_context_menu_entries();

// True when the entry is a regular file; never fails.
bool context_menu_installed();

void register_context_menu_commands(CommandTable& table);

}  // namespace kovra::app
