// Input, resize and kill of a tab's live session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "pty/session.hpp"

namespace kovra::pty {

// pty_write: typed input reaches whatever session is live for the tab unless a
// generation is given and is not the live one; application input must carry
// the live generation and goes only to a local agy session that is not the
// account-login terminal, unless an account switch holds the tab. The bytes
// are handed to the session's writer after the table lock is released.
Status write_input(PtyState& state, std::string_view tab_id, std::string_view data, std::optional<std::uint64_t> pty_gen,
                   bool application);

// Sets the live session's size; 0 columns or rows, no session or a refused
// size change nothing.
void resize_session(SessionTable& table, std::string_view tab_id, std::uint16_t cols, std::uint16_t rows);

// pty_resize: ignored while a phone is attached to the tab.
void resize_from_desktop(PtyState& state, std::string_view tab_id, std::uint16_t cols, std::uint16_t rows);

// Takes the tab's session out, marks it killed, then (with the table lock
// released) signals its process group, ends its launch files and releases it.
void kill_session(PtyTables& tables, std::string_view tab_id);

// pty_kill: forgets the tab's engineering record, then kill_session.
void kill_from_desktop(PtyState& state, std::string_view tab_id);

}  // namespace kovra::pty
