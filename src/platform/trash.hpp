// The user's trash, the freedesktop.org one, through GIO.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace kovra::platform {

// Moves `path` (a link itself, never its target) into the trash of its file
// system without asking anything. Nothing is ever deleted for good: where no
// trash can take the item the call fails. The failure is GIO's description.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace kovra::platform
