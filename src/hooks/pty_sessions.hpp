// The terminal-session table as the status server's session directory.
#pragma once

#include <memory>

#include "hooks/services.hpp"

namespace kovra::pty {
class SessionTable;
}

namespace kovra::hooks {

// Live sessions by tab and generation, checked against their engineering
// hook token; status-line tabs through the launches' sanitised ids.
std::shared_ptr<SessionDirectory> pty_session_directory(std::shared_ptr<pty::SessionTable> table);

}  // namespace kovra::hooks
