/*
 * Adapts the terminal-session table to the status server's session directory: it finds the session
 * under the table's lock, compares the hook token, and hands the still-held lock to the caller.
 */
#include "hooks/pty_sessions.hpp"

#include "pty/launch.hpp"
#include "pty/session.hpp"

namespace kovra::hooks {

namespace {

class PtyDirectory : public SessionDirectory {
 public:
  explicit PtyDirectory(std::shared_ptr<pty::SessionTable> table) : table_(std::move(table)) {}

  std::optional<SessionGuard> lock_if_current(const std::string& tab, uint64_t gen,
                                              std::string_view token) override {
    std::optional<pty::CurrentSession> current = pty::lock_if_current_gen(*table_, tab, gen);
    // A wrong token returns here with `current` destroyed, so the lock it holds does not outlast
    // the call.
    if (!current || !tokens_equal(current->session.hookToken, token)) return std::nullopt;
    return SessionGuard(std::move(current->table));
  }

  std::optional<std::string> tab_of_sanitised(std::string_view sanitised, uint64_t gen) override {
    return pty::status_line_tab(sanitised, gen);
  }

 private:
  std::shared_ptr<pty::SessionTable> table_;
};

}  // namespace

std::shared_ptr<SessionDirectory> pty_session_directory(std::shared_ptr<pty::SessionTable> table) {
  return std::make_shared<PtyDirectory>(std::move(table));
}

}  // namespace kovra::hooks
