#include "delivery/request.hpp"

#include <exception>

namespace kovra::delivery {

Result<Request> deserialize_request(std::string_view text) { return json::read_text<Request>(text); }

Result<Request> request_from_value(const json::Node& value) { return json::read<Request>(value); }

json::Json serialize_request(const Request& request) {
  return json::Codec<Request>::write(request, json::Context{});
}

Result<std::string> request_json_text(const std::optional<Request>& request) {
  if (!request) return std::string("null");
  try {
    return serialize_request(*request).dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<Command>> deserialize_command_list(const json::Node& value) {
  return json::read<std::vector<Command>>(value);
}

Request clone_request(const Request& request) { return request; }

}  // namespace kovra::delivery
