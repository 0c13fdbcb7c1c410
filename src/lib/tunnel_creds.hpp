// The phone credentials the tunnel registers with, read from mobile.json of
// the data folder and made there when missing. Stands in for the phone
// gateway's own credentials until the tunnel's slots are wired to them.
#pragma once

#include <filesystem>
#include <string>

namespace kovra::app {

// The token or the room of mobile.json; a missing one is made (32 hex
// digits) and saved beside the other, a failed save ignored.
std::string tunnel_phone_token(const std::filesystem::path& data_dir);
std::string tunnel_relay_room(const std::filesystem::path& data_dir);

}  // namespace kovra::app
