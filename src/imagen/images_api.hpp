// The channel request of a task: dispatch by mode, and the images API
// (generations, multipart edits), its retries and the download of result
// pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "imagen/agent.hpp"
#include "imagen/channel.hpp"

namespace kovra::imagen {

ChannelResult call_images_api(const ImagenChannel& channel, ImagenState& state, std::string_view task_id);

Value build_generation_body(const ImagenChannel& channel);

// POST with up to 3 attempts (429 and 5xx and transport failures retried
// after 1.5 s and 3 s). The key goes as "Bearer {key}" when `bearer`.
Result<Value> post_json_with_retries(std::string_view url, std::string_view key, bool bearer, const Value& body,
                                     uint32_t limit_secs, std::string_view proxy);

// Who a result picture's address may be fetched from, and with what.
struct FetchContext {
  std::string_view key;
  std::string_view proxy;
  // The channel's base: the key is sent after a 401 or 403 only to the same
  // scheme, host and port.
  std::string_view base_url;
  // Only public addresses, checked on the address connected to (addresses
  // from outside the window).
  bool guarded = false;
};

ChannelResult parse_images_response(const Value& answer, const FetchContext& fetch);

struct FetchedImage {
  std::string bytes;
  std::string mime;
};
Result<FetchedImage> fetch_result_image(std::string_view url, const FetchContext& fetch);
Result<std::string> download_bytes(const ChannelAgent& agent, std::string_view url, std::string_view key,
                                   bool send_key, bool guarded = false);

// The bytes and sniffed type of a reference picture: its stored file, else
// its address; none for an entry with neither.
std::optional<Result<FetchedImage>> reference_image(const ImagenRefImage& ref, const FetchContext& fetch);

std::vector<std::string> collect_result_urls(const Value& array);
ChannelFailure download_failed_error(std::string_view message, std::vector<std::string> urls);

// Same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// The address check of guarded fetches. `resolve` gives the numeric
// addresses of a host; `admit` says whether one may be connected to. Tests
// replace them to let their fake servers on 127.0.0.1 through.
struct AddressGuard {
  std::function<Result<std::vector<std::string>>(const std::string& host, uint16_t port)> resolve;
  std::function<bool(const std::string& address)> admit;
};
AddressGuard& address_guard();
bool is_public_address(const std::string& address);

// Multipart field names and values: CR, LF or a quote is refused.
Status check_multipart_text(std::string_view text);

// Reads a reference file: regular files only, at most 24 MiB (one byte more
// tells an oversized one).
Result<std::string> read_reference_file(const std::string& path);

}  // namespace kovra::imagen
