#include "delivery/request.hpp"

namespace kovra::delivery {

Result<Request> deserialize_request(std::string_view text) { return json::read_text<Request>(text); }

Result<Request> request_from_value(const json::Node& value) { return json::read<Request>(value); }

json::Json serialize_request(const Request& request) {
  return json::Codec<Request>::write(request, json::Context{});
}

Result<std::vector<Command>> deserialize_command_list(const json::Node& value) {
  return json::read<std::vector<Command>>(value);
}

Request clone_request(const Request& request) { return request; }

}  // namespace kovra::delivery
