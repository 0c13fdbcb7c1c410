#include "tunnel/wire.hpp"

#include <utility>

namespace kovra::tunnel {

std::string frame_head(TunnelFrameType type, uint32_t stream_id) {
  return frame(type, stream_id, {});
}

std::string frame(TunnelFrameType type, uint32_t stream_id, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream_id >> shift) & 0xFF));
  out.append(payload);
  return out;
}

std::optional<ParsedFrame> parse_frame(std::string_view message) {
  if (message.size() < 5) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(message[i])); };
  ParsedFrame f;
  f.type = static_cast<uint8_t>(byte(0));
  f.stream_id = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
  f.payload = message.substr(5);
  return f;
}

std::string registration_json(std::string_view room, std::string_view secret, std::string_view token,
                              const std::vector<app::TunnelMapping>& mappings) {
  // nlohmann's object keeps its keys sorted, which is the byte order asked for.
  nlohmann::json tunnels = nlohmann::json::array();
  for (const auto& m : mappings) tunnels.push_back({{"enabled", m.enabled}, {"sub", m.subdomain}});
  const nlohmann::json reg = {{"room", room},
                              {"secret", secret},
                              {"token", token},
                              {"tunnels", std::move(tunnels)},
                              {"type", "tunnel-register"}};
  return reg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> parse_name_list(const nlohmann::json* value) {
  std::vector<std::string> names;
  if (!value || !value->is_array()) return names;
  for (const auto& item : *value)
    if (item.is_string()) names.push_back(item.get<std::string>());
  return names;
}

InputCharge::InputCharge(std::shared_ptr<std::atomic<std::size_t>> stream,
                         std::shared_ptr<std::atomic<std::size_t>> link, std::size_t bytes)
    : stream_(std::move(stream)), link_(std::move(link)), bytes_(bytes) {
  stream_->fetch_add(bytes_);
  link_->fetch_add(bytes_);
}

InputCharge::InputCharge(InputCharge&& other) noexcept
    : stream_(std::move(other.stream_)), link_(std::move(other.link_)), bytes_(std::exchange(other.bytes_, 0)) {}

InputCharge::~InputCharge() {
  if (!stream_) return;
  stream_->fetch_sub(bytes_);
  link_->fetch_sub(bytes_);
}

InputBudget::InputBudget(std::size_t per_stream, std::size_t per_link) : per_stream_(per_stream), per_link_(per_link) {}

std::optional<InputCharge> InputBudget::charge(const std::shared_ptr<std::atomic<std::size_t>>& stream,
                                               std::size_t bytes) {
  const std::size_t own = stream->load();
  const std::size_t all = link_->load();
  if ((own > 0 && own + bytes > per_stream_) || (all > 0 && all + bytes > per_link_)) return std::nullopt;
  return InputCharge(stream, link_, bytes);
}

}  // namespace kovra::tunnel
