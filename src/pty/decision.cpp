/*
 * Translates a choice made in the front end into key presses for a terminal menu. Moving and
 * confirming are separate calls: with `current` 1 and `selected` 3 two Down keys are sent, and a
 * later call with both at 3 sends Enter. Validation runs under the session table lock, the write
 * runs after it is released, and a confirmation then goes back to the store to clear the question.
 */
#include "pty/decision.hpp"

#include <algorithm>

namespace kovra::pty {

namespace {

// Positions run from 0 to 11, so at most 11 arrow keys are sent and the casts to 32 bits below
// lose nothing.
constexpr std::uint64_t kMaxOptions = 12;

}  // namespace

std::string repeat_keys(std::string_view key, std::uint32_t n) {
  std::string out;
  out.reserve(key.size() * n);
  for (std::uint32_t i = 0; i < n; ++i) out.append(key);
  return out;
}

Status answer_decision(PtyState& state, agent_state::AgentStateStore& store, std::string_view tab_id,
                       std::string_view session_id, std::uint64_t pty_gen, std::string_view decision_id,
                       std::uint64_t current, std::uint64_t selected) {
  // 1.
  if (current >= kMaxOptions || selected >= kMaxOptions || pty_gen == 0 || session_id.empty())
    return fail("问题或选项无效");
  // 2.
  const bool confirm = current == selected;
  const std::string keys = confirm              ? std::string(kKeyEnter)
                           : selected > current ? repeat_keys(kKeyDown, static_cast<std::uint32_t>(selected - current))
                                                : repeat_keys(kKeyUp, static_cast<std::uint32_t>(current - selected));
  const std::string tab(tab_id);
  const std::string sid(session_id);
  const std::string did(decision_id);

  // Shared ownership keeps the writer usable after the lock is released, even if the session is
  // taken out of the table meanwhile.
  std::shared_ptr<InputWriter> writer;
  {
    // 3-5.
    auto table = state.tables.sessions->lock();
    PtySession* session = table.find(tab);
    if (!session) return fail("终端进程已退出。");
    if (session->ptyGen != pty_gen) return fail("终端进程代次已改变。");
    if (!session->localAgy || session->accountLogin) return fail("请在原会话中回答");
    // 6.
    if (state.services.app_input_held) KOVRA_TRY(state.services.app_input_held(tab));
    // 7. The checks; the decision stays pending until its keys are written.
    KOVRA_TRY(store.with_sessions([&](agent_state::AgentStateStore::Sessions& sessions) -> Status {
      auto it = sessions.find(sid);
      if (it == sessions.end()) return fail("会话已结束");
      const auto& record = it->second;
      if (!record.pending) return fail("问题已失效或已提交");
      const auto& d = *record.pending;
      // Everything the caller saw must still hold: same tab, generation and question, both
      // positions inside the option list, and no background tasks. Otherwise the keys could land
      // in a different menu.
      if (record.state != agent_state::AgentState::Waiting || record.waitingKind != "question" || d.tabId != tab ||
          d.ptyGen != pty_gen || d.id != did || std::max(current, selected) >= d.options.size() ||
          record.bgTasks != 0)
        return fail("问题、选项或会话状态已变化，请前往会话核对");
      return {};
    }));
    writer = session->writer;
  }
  // 8.
  if (!writer) return fail("终端进程已退出。");
  KOVRA_TRY(writer->write(keys));
  // A confirmation that reached the console ends the decision it answered.
  if (confirm) {
    // The store was not held during the write, so the record is looked up again. Comparing the id
    // keeps a newer question that arrived in between from being cleared.
    store.with_sessions([&](agent_state::AgentStateStore::Sessions& sessions) {
      auto it = sessions.find(sid);
      if (it != sessions.end() && it->second.pending && it->second.pending->id == did) it->second.pending.reset();
    });
  }
  return {};
}

}  // namespace kovra::pty
