/*
 * Turns a status line from a tab's coding tool into stored session state and an event for the
 * windows. handle_status_line first matches the line to a live session, then applies it through
 * apply_status_line while the session-table lock is held. It releases that lock before the slower
 * work of reading a transcript and sending the event. A full event carries the whole stored
 * session; a light one carries only what the line itself says and is used when there is no full
 * one to send.
 */
#include "hooks/status_lines.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/ascii.hpp"
#include "hooks/hook_events.hpp"
#include "hooks/payload_fields.hpp"
#include "hooks/services.hpp"
#include "hooks/session_status.hpp"

namespace kovra::hooks {

using agent_state::AgentSessionState;
using agent_state::AgentState;
namespace http = platform::loopback_http;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares against max - b, which cannot wrap, instead of testing the sum afterwards: max - 1
  // plus 5 gives max, not 3.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

double tenths(double v) {
  // Makes changes below the first decimal invisible: 42.31 and 42.34 both give 423, while 42.36
  // gives 424 and counts as a change.
  return std::round(v * 10.0);
}

// `/workspace/project_dir` as sent, else `cwd` (trimmed or as sent).
std::optional<std::string> project_dir(const json::Json& line) {
  const json::Json* workspace = member(line, "workspace");
  return workspace ? string_member(*workspace, "project_dir") : std::nullopt;
}

// The trimmed `conversation_id`, else the trimmed `session_id`.
std::string session_id_trimmed(const json::Json& line) {
  std::string id = trimmed(string_member(line, "conversation_id").value_or(""));
  if (id.empty()) id = trimmed(string_member(line, "session_id").value_or(""));
  return id;
}

// `conversation_id`, else `session_id`, as sent.
std::string session_id_raw(const json::Json& line) {
  // Unlike the trimmed form, an empty `conversation_id` is returned as it is: with "" and a
  // `session_id` of "s1" this gives "", the trimmed form "s1".
  if (auto id = string_member(line, "conversation_id")) return *id;
  return string_member(line, "session_id").value_or("");
}

// Prefers a reported percentage above 0 and up to 100, then one computed from token counts. With
// 30000 input, 50000 cache-read and 20000 cache-creation tokens in a window of 200000 the result
// is 50. A reported 0 counts only when the token counts are unusable, and with no usable figure
// the old value stays.
void apply_context(AgentSessionState& s, const json::Json& window) {
  const std::optional<double> used = number_member(window, "used_percentage");
  if (used && *used > 0 && *used <= 100) {
    s.contextPct = *used;
    return;
  }
  const std::optional<uint64_t> size = unsigned_member(window, "context_window_size");
  const json::Json* usage = member(window, "current_usage");
  const std::optional<uint64_t> input = usage ? unsigned_member(*usage, "input_tokens") : std::nullopt;
  if (size && *size > 0 && input) {
    uint64_t sum = *input;
    sum = saturating_add(sum, unsigned_member(*usage, "cache_read_input_tokens").value_or(0));
    sum = saturating_add(sum, unsigned_member(*usage, "cache_creation_input_tokens").value_or(0));
    s.contextPct = std::min(100.0, 100.0 * static_cast<double>(sum) / static_cast<double>(*size));
    return;
  }
  if (used && *used == 0) s.contextPct = 0.0;
}

}  // namespace

// A pending confirmation outranks the named state. An unknown or absent state gives "", which
// keeps handle_status_line from touching the stored session.
std::string map_agent_state(const json::Json& line) {
  if (bool_member(line, "tool_confirmation_pending") == true) return "waiting";
  const std::string state = string_member(line, "agent_state").value_or("");
  if (state == "idle") return "idle";
  if (state == "working" || state == "tool_use" || state == "initializing") return "working";
  if (state == "reviewing" || state == "authenticating") return "waiting";
  return {};
}

bool FirstSeen::first(const std::string& tab_id, uint64_t gen) {
  auto pair = std::pair(tab_id, gen);
  if (seen_.contains(pair)) return false;
  // Bounds the memory by forgetting everything at once; a pair seen before then counts as first
  // again.
  if (seen_.size() > kBound) seen_.clear();
  seen_.insert(std::move(pair));
  return true;
}

StatusLineUpdate apply_status_line(AgentSessionState& s, const json::Json& line) {
  // Taken before the line is applied, since the notification and the `full` decision below compare
  // old with new.
  const std::string prev_effective(agent_state::effective_state(s));
  const std::size_t prev_subagents = s.subagents.size();
  const uint32_t prev_bg = s.bgTasks;
  const std::string prev_model = s.model, prev_effort = s.effort, prev_title = s.title;
  const std::optional<double> prev_ctx = s.contextPct;
  StatusLineUpdate u;

  if (std::string title = trimmed(string_member(line, "conversation_title").value_or("")); !title.empty()) {
    s.title = std::move(title);
  }
  if (const json::Json* model = member(line, "model"); model && model->is_object()) {
    std::optional<std::string> name = string_member(*model, "display_name");
    if (!name) name = string_member(*model, "id");
    if (name && !name->empty()) {
      s.model = *name;
      u.tab_model = std::move(*name);
    }
    if (auto effort = string_member(*model, "effort")) s.effort = std::move(*effort);
  }
  if (const json::Json* window = member(line, "context_window"); window && window->is_object()) {
    apply_context(s, *window);
  }
  if (const json::Json* subagents = member(line, "subagents"); subagents && subagents->is_array()) {
    // The list replaces the stored one, while a line without the array leaves it alone.
    s.subagents.clear();
    for (std::size_t i = 0; i < subagents->size(); ++i) {
      const json::Json& item = (*subagents)[i];
      const std::optional<std::string> status = string_member(item, "status");
      if (!status || status->empty() || core::ascii_lower(*status) != "running") continue;
      const std::string name = string_member(item, "name").value_or("subagent");
      // The index is the position in the sent array, skipped entries included, so equal names get
      // distinct ids: a running "lint" after a finished entry becomes "lint-1".
      std::string id = fmt::format("{}-{}", name, i);
      s.subagents[id] = agent_state::SubagentInfo{id, name, string_member(item, "role").value_or("")};
    }
  }
  s.bgTasks = static_cast<uint32_t>(unsigned_member(line, "task_count").value_or(0));

  const std::string agent = string_member(line, "agent_state").value_or("");
  if (bool_member(line, "tool_confirmation_pending") == true) {
    s.state = AgentState::Waiting;
    s.waitingKind = "permission";
    s.pending.reset();
  } else if (agent == "working" || agent == "tool_use" || agent == "initializing") {
    // A session waiting on a question stays so, with its pending decision, even though the tool
    // reports work.
    if (s.waitingKind != "question") {
      s.state = AgentState::Working;
      s.waitingKind.clear();
      s.pending.reset();
    }
  } else if (agent == "reviewing" || agent == "authenticating") {
    s.state = AgentState::Waiting;
    s.waitingKind = "notice";
    s.pending.reset();
  } else if (agent == "idle") {
    s.state = AgentState::Idle;
    s.waitingKind.clear();
    s.pending.reset();
  }

  const std::string_view now = agent_state::effective_state(s);
  // Only the change into waiting notifies, so repeated waiting lines stay quiet. Done needs
  // working to idle without an interruption.
  if (now == "waiting" && prev_effective != "waiting") {
    u.notify = NotifyKind::Attention;
  } else if (prev_effective == "working" && now == "idle" && !s.interrupted) {
    u.notify = NotifyKind::Done;
  }
  const bool ctx_changed = s.contextPct && (!prev_ctx || tenths(*prev_ctx) != tenths(*s.contextPct));
  // A line with a session id always asks for a full event; the comparisons decide only for lines
  // without one.
  u.full = !session_id_trimmed(line).empty() || now != prev_effective || s.subagents.size() != prev_subagents ||
           s.bgTasks != prev_bg || s.model != prev_model || s.effort != prev_effort || s.title != prev_title ||
           ctx_changed;
  return u;
}

void handle_status_line(app::App& app, const http::Request& request, http::Responder& responder,
                        const std::string& tab, uint64_t gen, FirstSeen& first_seen) {
  // Answered before any work, so the sender waits for neither the lock nor the transcript, and a
  // line dropped below gets the same 200.
  responder.send({200, {}, {}});
  const std::optional<json::Json> line = parse_body(request.body, kStatusLineValues);
  if (!line) return;
  StatusServices* services = app.try_state<StatusServices>();
  if (!services || !services->sessions) return;
  const std::optional<std::string> tab_id = services->sessions->tab_of_sanitised(tab, gen);
  if (!tab_id) return;
  const std::string token(request.header(kHookTokenHeader).value_or(""));
  std::optional<SessionGuard> table = services->sessions->lock_if_current(*tab_id, gen, token);
  if (!table) return;

  const std::string email = trimmed(string_member(*line, "email").value_or(""));
  if (services->quota_feed) services->quota_feed(*line, email);
  const std::string state_text = map_agent_state(*line);
  const std::string session_id = session_id_trimmed(*line);

  std::optional<SessionStatusPayload> full;
  std::optional<NotifyKind> notify;
  auto* store = app.try_state<agent_state::AgentStateStore>();
  if (!state_text.empty() && store) {
    // Without a session id the state is kept under the tab id.
    const std::string key = session_id.empty() ? *tab_id : session_id;
    store->with_session(key, [&](AgentSessionState& s) {
      StatusLineUpdate u = apply_status_line(s, *line);
      if (u.tab_model) store->set_tab_model(*tab_id, *u.tab_model);
      // Loses no notification: each one comes with a changed effective state, which sets `full`.
      if (!u.full) return;
      notify = u.notify;
      SessionStatusPayload p;
      fill_from_session(p, s);
      full = std::move(p);
    });
  }

  if (services->verify_identity) {
    IdentityReport report{*tab_id, gen, session_id_raw(*line), state_text,
                          email.empty() ? std::nullopt : std::optional(email), true};
    if (auto snapshot = services->verify_identity(report)) (void)app.emit("account-switch-state", *snapshot);
  }
  // Reading the transcript below may wait up to its time limit, and the session table must not
  // stay locked meanwhile.
  table->release();

  // Asked before the branch so that a full event also marks the pair as seen.
  const bool first = first_seen.first(*tab_id, gen);
  if (full) {
    std::string cwd = project_dir(*line).value_or(trimmed(string_member(*line, "cwd").value_or("")));
    full->event = "StatusLine";
    full->tabId = *tab_id;
    full->sessionId = session_id;
    full->cwd = cwd;
    if (notify == NotifyKind::Done) {
      if (auto path = string_member(*line, "transcript_path")) {
        if (auto step = read_transcript_within(*services, *path, false).step) full->summary = step->content;
      }
    }
    full->ptyGen = gen;
    full->email = email;
    // Copied because the payload is moved away before the notification needs the text.
    const std::string summary = full->summary;
    (void)emit_session_status(app, std::move(*full));
    if (notify) notify_hook_event(app, session_id.empty() ? *tab_id : session_id, cwd, *notify, "", summary);
    return;
  }
  // The first line of a tab and generation is announced even when it says nothing; later ones need
  // a state or an e-mail.
  if (!first && state_text.empty() && email.empty()) return;
  SessionStatusPayload light;
  light.event = "StatusLine";
  light.tabId = *tab_id;
  light.sessionId = session_id_raw(*line);
  light.cwd = project_dir(*line).value_or(string_member(*line, "cwd").value_or(""));
  light.state = state_text;
  if (bool_member(*line, "tool_confirmation_pending") == true) {
    light.waitingKind = "permission";
  } else if (state_text == "waiting") {
    light.waitingKind = "notice";
  }
  light.ptyGen = gen;
  light.email = email;
  (void)emit_session_status(app, std::move(light));
}

}  // namespace kovra::hooks
