// The design picker's page script: highlights the element under the pointer
// and reports a click as a console mark and a POST to the status server.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::preview {

// The script with the status server's port and the injection's token (the
// status server's design routes take only that token) written in.
std::string inject_design_picker(std::uint16_t hook_port, const std::string& token);

}  // namespace kovra::preview
