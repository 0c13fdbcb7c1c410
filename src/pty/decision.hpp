// Answers to a pending single-choice question of a local agy session: the
// arrow keys that move the highlight, or Enter that confirms it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_state.hpp"
#include "core/result.hpp"
#include "pty/session.hpp"

namespace kovra::pty {

inline constexpr std::string_view kKeyEnter = "\r";
inline constexpr std::string_view kKeyDown = "\x1b[B";
inline constexpr std::string_view kKeyUp = "\x1b[A";

// `key` repeated `n` times.
std::string repeat_keys(std::string_view key, std::uint32_t n);

// Checks that the question is still pending exactly as the front end saw it,
// writes the keys, and (for a confirmation) clears the pending decision only
// once its Enter has been written.
Status answer_decision(PtyState& state, agent_state::AgentStateStore& store, std::string_view tab_id,
                       std::string_view session_id, std::uint64_t pty_gen, std::string_view decision_id,
                       std::uint64_t current, std::uint64_t selected);

}  // namespace kovra::pty
