/*
 * Turns one task into pictures along one of four paths: repeated Gemini calls, async jobs, a
 * multipart edit when reference pictures are given, or a JSON generation request. The last two
 * send through send_with_retries and end in parse_images_response, which decodes inline pictures
 * or downloads linked ones. Reference pictures come from a stored file or through that same
 * download code, where a guarded fetch looks up the host, checks its addresses and pins them
 * before each hop. Waits and address checks go through two shared static objects, channel_clock
 * and address_guard, whose functions can be replaced.
 */
#include "imagen/images_api.hpp"

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "imagen/async_jobs.hpp"
#include "imagen/gemini.hpp"
#include "imagen/image_info.hpp"
#include "platform/file_ops.hpp"
#include "platform/name_lookup.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;

// 48 MiB for one downloaded picture. A reference picture given by address falls under this limit
// too; kMaxReference applies to stored files.
constexpr size_t kMaxDownload = 50'331'648;
constexpr size_t kMaxReference = 25'165'824;

struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  bool valid = false;
};

// `valid` is set only at the end, so each early return hands back an origin that callers must
// treat as unusable, even if scheme or host is already filled in.
Origin parse_origin(std::string_view url) {
  Origin o;
  std::string_view rest = core::trim_unicode_space(url);
  const auto sep = rest.find("://");
  if (sep == std::string_view::npos) return o;
  o.scheme = core::ascii_lower(rest.substr(0, sep));
  rest.remove_prefix(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return o;
    // An IPv6 host is kept without its brackets, the form the lookup takes; guarded_get puts them
    // back when it builds the pin.
    o.host = core::ascii_lower(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return o;
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    o.host = core::ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // A missing port and a bare trailing colon both take the scheme's default. Another scheme gets
  // port 0, and the origin still counts as valid, so callers that need HTTP must test the scheme
  // themselves.
  if (port_text.empty()) {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  } else {
    auto port = core::parse_unsigned<uint16_t>(port_text);
    if (!port) return o;
    o.port = *port;
  }
  o.valid = !o.host.empty();
  return o;
}

// Several tries with a pause between them; `step` answers whether to go on.
Result<core::HttpResponse> send_with_retries(const ChannelAgent& agent, const core::HttpRequest& request) {
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto response = agent.send(request);
    bool retry = false;
    if (!response) {
      last = explain_network_error(response.error().message);
      retry = true;
    } else if (response->status >= 400) {
      last = error_message(response->body, static_cast<uint16_t>(response->status));
      // Only failures that may pass are tried again; another 4xx would meet the same refusal, so
      // it ends the loop at once.
      retry = response->status == 429 || (response->status >= 500 && response->status <= 599);
    } else {
      return std::move(*response);
    }
    // Leaves before the pause, so no time is spent waiting after the third attempt.
    if (!retry || attempt == 3) break;
    pause_for(attempt == 1 ? 1500ms : 3000ms);
  }
  return fail(last);
}

Result<Value> parse_answer(std::string_view body) {
  auto parsed = read_json(body);
  if (!parsed) return fail(fmt::format("响应解析失败: {}", parsed.error()));
  return parsed;
}

std::string extension_for(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

void write_text_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  body += value;
  // The closing CRLF belongs to the format: the next boundary has to begin on a line of its own.
  body += "\r\n";
}

ChannelResult edits_request(const ImagenChannel& ch, const FetchContext& fetch) {
  const std::string boundary = "----KOVRAFormBoundary" + core::random_uuid_hex().substr(0, 16);
  std::string body;
  write_text_part(body, boundary, "model", ch.model);
  write_text_part(body, boundary, "prompt", ch.prompt);
  write_text_part(body, boundary, "n", std::to_string(ch.n));
  write_text_part(body, boundary, "size", ch.resolvedSize);
  if (ch.extraBody && ch.extraBody->is_object()) {
    // Fields this function writes itself, or that would clash with the pictures, cannot be set
    // from extraBody. build_generation_body differs: there extraBody wins.
    static constexpr std::string_view kSkipped[] = {"n", "size", "mask", "model", "image", "prompt", "images"};
    for (const auto& [key, value] : ch.extraBody->items()) {
      if (std::find(std::begin(kSkipped), std::end(kSkipped), key) != std::end(kSkipped)) continue;
      std::string text;
      if (value.is_boolean()) {
        text = value.get<bool>() ? "true" : "false";
      } else if (value.is_number()) {
        text = value.dump();
      } else if (value.is_string()) {
        text = value.get<std::string>();
      } else {
        // Null, arrays and objects have no plain text form here and are left out without an error.
        continue;
      }
      // The key lands inside a quoted header parameter, where a quote or line break would end the
      // name early and start new header text.
      if (auto ok = check_multipart_text(key); !ok) return channel_fail(ok.error());
      write_text_part(body, boundary, key, text);
    }
  }
  // The name follows the number of entries, counted before those with neither path nor address are
  // skipped.
  const std::string field = ch.refImages.size() == 1 ? "image" : "image[]";
  for (size_t i = 0; i < ch.refImages.size(); ++i) {
    auto picture = reference_image(ch.refImages[i], fetch);
    // Two layers of result: an outer empty one means there is nothing to attach and the entry is
    // skipped, while an inner error ends the whole request. A skipped entry still uses up its
    // index, so file names can run ref_0, ref_2.
    if (!picture) continue;
    if (!*picture) return channel_fail(picture->error());
    const std::string& bytes = (*picture)->bytes;
    const std::string& mime = (*picture)->mime;
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"ref_{}.{}\"\r\nContent-Type: {}\r\n\r\n",
                        boundary, field, i, extension_for(mime), mime);
    body += bytes;
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);

  const std::string url = ch.baseUrl + "/images/edits";
  auto agent = http_agent(url, ch.proxyUrl, 360);
  if (!agent) return channel_fail(agent.error());
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + ch.apiKey},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = std::move(body);
  request.total_timeout = 360s;
  auto response = send_with_retries(*agent, request);
  if (!response) return channel_fail(response.error());
  auto answer = parse_answer(response->body);
  if (!answer) return channel_fail(answer.error());
  return parse_images_response(*answer, FetchContext{fetch.key, fetch.proxy, fetch.base_url, false});
}

// One guarded GET: the host's addresses checked and pinned; redirects are
// followed here, each one checked again.
core::HttpResult<core::HttpResponse> guarded_get(const ChannelAgent& agent, core::HttpRequest request) {
  // Hop 0 is the first request, which leaves room for five redirects; the loop ends in an error if
  // the sixth answer redirects again.
  for (int hop = 0; hop <= 5; ++hop) {
    const Origin origin = parse_origin(request.url);
    if (!origin.valid || (origin.scheme != "http" && origin.scheme != "https"))
      return std::unexpected(core::HttpError{core::HttpErrorKind::invalid_request, "参考图地址只接受 http 或 https"});
    // The exit stops calls: it must not wait for a lookup that does not answer.
    auto looked_up = platform::lookup_detached(address_guard().resolve, origin.host, origin.port,
                                               std::chrono::steady_clock::time_point::max(), calls_stopped);
    if (!looked_up) return std::unexpected(core::HttpError{core::HttpErrorKind::cancelled, "cancelled"});
    auto& addresses = *looked_up;
    if (!addresses) return std::unexpected(core::HttpError{core::HttpErrorKind::connect, "dns: " + addresses.error()});
    std::vector<std::string> admitted;
    for (const std::string& address : *addresses)
      if (address_guard().admit(address)) admitted.push_back(address);
    if (admitted.empty() || admitted.size() != addresses->size())
      return std::unexpected(core::HttpError{core::HttpErrorKind::invalid_request,
                                             fmt::format("参考图地址指向本机或内网，已拒绝: {}", origin.host)});
    // Builds "host:port:address,address", for example "a.test:443:" followed by the admitted
    // addresses. The request then uses the addresses just checked instead of a second lookup that
    // could answer differently.
    std::string pin = fmt::format("{}:{}:", origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host,
                                  origin.port);
    for (size_t i = 0; i < admitted.size(); ++i) {
      if (i) pin += ',';
      pin += admitted[i].find(':') != std::string::npos ? "[" + admitted[i] + "]" : admitted[i];
    }
    request.resolve = {pin};
    // The redirect has to come back to this loop: one followed inside the agent would reach a host
    // that has not been checked.
    request.max_redirects = -1;
    auto response = agent.send(request);
    if (!response) return response;
    const int status = response->status;
    const auto location = response->header("Location");
    if (!(status == 301 || status == 302 || status == 303 || status == 307 || status == 308) || !location) return response;
    std::string next(*location);
    if (next.starts_with("/")) {
      const std::string_view url = request.url;
      const auto sep = url.find("://");
      next = std::string(url.substr(0, url.find('/', sep + 3))) + next;
    }
    request.url = std::move(next);
    // The key is meant for the first address only, so it is dropped after any redirect, even to
    // the same host. `request` is a copy, so a later attempt by the caller starts with its headers
    // intact.
    std::erase_if(request.headers, [](const core::HttpHeader& h) { return core::iequals_ascii(h.name, "Authorization"); });
  }
  return std::unexpected(core::HttpError{core::HttpErrorKind::transport, "too many redirects (more than 5)"});
}

}  // namespace

ChannelClock& channel_clock() {
  // A pause ends early once the calls are told to stop.
  static ChannelClock clock{
      [](std::chrono::milliseconds ms) {
        // Sleeps in slices of at most 50 ms, which bounds how long a stop can go unnoticed.
        const auto until = std::chrono::steady_clock::now() + ms;
        for (auto now = std::chrono::steady_clock::now(); now < until && !calls_stopped();
             now = std::chrono::steady_clock::now())
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 50ms));
      },
      [] { return std::chrono::steady_clock::now(); }};
  return clock;
}

void pause_for(std::chrono::milliseconds ms) {
  if (!calls_stopped()) channel_clock().sleep(ms);
}

Status check_multipart_text(std::string_view text) {
  if (text.find_first_of("\r\n\"") != std::string_view::npos)
    return fail(fmt::format("表单字段名不能包含回车、换行或引号: {}", core::first_chars(text, 100)));
  return {};
}

Result<std::string> read_reference_file(const std::string& path) {
  auto read = platform::read_regular_file(path, kMaxReference);
  if (!read) return fail(read.error());
  // The 24 in the message is kMaxReference in MiB and has to change with it.
  if (read->truncated) return fail(fmt::format("参考图超过体积上限（最大 {} MB）", 24));
  return std::move(read->bytes);
}

bool same_origin(std::string_view a, std::string_view b) {
  const Origin x = parse_origin(a);
  const Origin y = parse_origin(b);
  return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// Takes numeric addresses only; a host name or other text fails both parses and is refused.
bool is_public_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    const auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) ||
             in(0xC6120000, 15) || in(0xE0000000, 3));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
      IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6) || (b[0] & 0xFE) == 0xFC)
    return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 12, text, sizeof text);
    return is_public_address(text);
  }
  return true;
}

AddressGuard& address_guard() {
  static AddressGuard guard{
      [](const std::string& host, uint16_t port) -> Result<std::vector<std::string>> {
        addrinfo hints{};
        // Without a socket type getaddrinfo may list each address once per type; repeats that
        // still occur are dropped below, keeping the resolver's order.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
          return fail(fmt::format("could not resolve {}: {}", host, gai_strerror(rc)));
        std::vector<std::string> out;
        for (addrinfo* it = found; it; it = it->ai_next) {
          char text[INET6_ADDRSTRLEN] = {};
          if (it->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text);
          else if (it->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text);
          else
            continue;
          if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
        }
        freeaddrinfo(found);
        if (out.empty()) return fail(fmt::format("could not resolve {}", host));
        return out;
      },
      is_public_address};
  return guard;
}

Value build_generation_body(const ImagenChannel& ch) {
  Value body = Value::object();
  body["model"] = ch.model;
  body["prompt"] = ch.prompt;
  body["n"] = ch.n;
  body["size"] = ch.resolvedSize;
  // Written last, so an extraBody key replaces the model, prompt, n or size set above.
  if (ch.extraBody && ch.extraBody->is_object())
    for (const auto& [key, value] : ch.extraBody->items()) body[key] = value;
  return body;
}

Result<Value> post_json_with_retries(std::string_view url, std::string_view key, bool bearer, const Value& body,
                                     uint32_t limit_secs, std::string_view proxy) {
  auto agent = http_agent(url, proxy, limit_secs);
  if (!agent) return fail(agent.error());
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers = {{"Authorization", bearer ? fmt::format("Bearer {}", key) : std::string(key)},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "application/json"}};
  request.body = write_value(body);
  request.total_timeout = std::chrono::seconds(limit_secs);
  auto response = send_with_retries(*agent, request);
  if (!response) return fail(response.error());
  return parse_answer(response->body);
}

// The stored file wins over the address: if its read fails, that error is returned and the address
// is not tried.
std::optional<Result<FetchedImage>> reference_image(const ImagenRefImage& ref, const FetchContext& fetch) {
  if (!ref.path.empty()) {
    auto read = read_reference_file(ref.path);
    if (!read) return Result<FetchedImage>(fail(fmt::format("读取参考图失败: {}", read.error())));
    FetchedImage image;
    // The type must be sniffed before the next line moves the bytes away.
    image.mime = std::string(sniff_image_mime(*read));
    image.bytes = std::move(*read);
    return Result<FetchedImage>(std::move(image));
  }
  if (!ref.url.empty()) return fetch_result_image(ref.url, fetch);
  return std::nullopt;
}

std::vector<std::string> collect_result_urls(const Value& array) {
  std::vector<std::string> urls;
  if (!array.is_array()) return urls;
  for (const Value& item : array)
    if (item.is_object() && item.contains("url") && item["url"].is_string()) urls.push_back(item["url"].get<std::string>());
  return urls;
}

ChannelFailure download_failed_error(std::string_view message, std::vector<std::string> urls) {
  return ChannelFailure{fmt::format("图片下载失败：{}（原始 URL 已保留，可手动访问救援）", message), std::move(urls)};
}

// All or nothing: the first item that cannot be read fails the answer, and pictures already
// gathered are discarded. Inline data is preferred when an item has both b64_json and url.
ChannelResult parse_images_response(const Value& answer, const FetchContext& fetch) {
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array())
    return channel_fail(fmt::format("响应缺少 data 数组: {}", write_value_head(answer, 300)));
  const Value& data = answer["data"];
  if (data.empty()) return channel_fail("响应 data 数组为空");
  // Collected before any download, so a failure at one item can still report the addresses of all,
  // including those not yet reached.
  const std::vector<std::string> urls = collect_result_urls(data);
  std::vector<ChannelImage> images;
  for (const Value& item : data) {
    if (!item.is_object()) return channel_fail("响应项缺少 b64_json 或 url");
    ChannelImage image;
    if (item.contains("revised_prompt") && item["revised_prompt"].is_string())
      image.revisedPrompt = item["revised_prompt"].get<std::string>();
    if (item.contains("b64_json") && item["b64_json"].is_string()) {
      auto bytes = base64::decode(item["b64_json"].get<std::string>());
      if (!bytes) return channel_fail("b64_json 解码失败: invalid Base64");
      image.bytes = std::move(*bytes);
    } else if (item.contains("url") && item["url"].is_string()) {
      auto fetched = fetch_result_image(item["url"].get<std::string>(), fetch);
      if (!fetched) return download_failed_error(fetched.error(), urls);
      image.bytes = std::move(fetched->bytes);
    } else {
      return channel_fail("响应项缺少 b64_json 或 url");
    }
    image.mime = std::string(sniff_image_mime(image.bytes));
    images.push_back(std::move(image));
  }
  return images;
}

Result<std::string> download_bytes(const ChannelAgent& agent, std::string_view url, std::string_view key, bool send_key,
                                   bool guarded) {
  core::HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  if (send_key) request.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  request.total_timeout = 120s;
  request.max_body = kMaxDownload;
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto response = guarded ? guarded_get(agent, request) : agent.send(request);
    if (response) {
      // An HTTP error status is not retried here. Its text matters: fetch_result_image searches it
      // for "HTTP 401" or "HTTP 403" to decide on a second try with the key.
      if (response->status >= 400)
        return fail(fmt::format("下载失败 {}", error_message(response->body, static_cast<uint16_t>(response->status))));
      return std::move(response->body);
    }
    // Covers the refusals of guarded_get, such as a wrong scheme or a non-public address, which
    // trying again would not change.
    if (response.error().kind == core::HttpErrorKind::invalid_request) return fail(response.error().message);
    if (response.error().kind == core::HttpErrorKind::body_too_large || response.error().kind == core::HttpErrorKind::body_read)
      return fail(fmt::format("读取图片数据失败: {}", response.error().message));
    last = response.error().message;
    if (attempt < 3) pause_for(attempt == 1 ? 600ms : 1200ms);
  }
  return fail(explain_network_error(last));
}

Result<FetchedImage> fetch_result_image(std::string_view url, const FetchContext& fetch) {
  auto agent = http_agent(url, fetch.proxy, 120);
  if (!agent) return fail(agent.error());
  // The first try goes without the key, since a result address may belong to another host. The key
  // follows only after a refusal from the channel's own origin.
  auto bytes = download_bytes(*agent, url, fetch.key, false, fetch.guarded);
  if (!bytes && (bytes.error().find("HTTP 401") != std::string::npos || bytes.error().find("HTTP 403") != std::string::npos) &&
      same_origin(url, fetch.base_url)) {
    bytes = download_bytes(*agent, url, fetch.key, true, fetch.guarded);
  }
  if (!bytes) return fail(bytes.error());
  FetchedImage image;
  image.mime = std::string(sniff_image_mime(*bytes));
  image.bytes = std::move(*bytes);
  return image;
}

// Modes other than "gemini" and "async" use the images API, where the presence of reference
// pictures picks edits over generations.
ChannelResult call_images_api(const ImagenChannel& ch, ImagenState& state, std::string_view task_id) {
  if (ch.mode == "gemini") {
    // Zero counts as one. Calls repeat until k pictures are gathered, at most k times: with n = 3
    // and two pictures per answer, the second call brings four and the list is cut to three.
    // Answers with too few pictures can leave fewer than k.
    const uint32_t k = ch.n == 0 ? 1 : ch.n;
    std::vector<ChannelImage> gathered;
    for (uint32_t i = 0; i < k; ++i) {
      // Checked before each call, so a cancel takes effect between calls; pictures gathered so far
      // are dropped, as they are when a call fails.
      if (is_task_canceled(state, task_id)) return channel_fail("任务已取消");
      ChannelResult one = call_gemini(ch);
      if (auto* failure = std::get_if<ChannelFailure>(&one)) return std::move(*failure);
      for (ChannelImage& image : std::get<std::vector<ChannelImage>>(one)) gathered.push_back(std::move(image));
      if (gathered.size() >= k) {
        gathered.resize(k);
        break;
      }
    }
    return gathered;
  }
  if (ch.mode == "async") return run_async_jobs(ch, state, task_id);
  // The context holds views into the channel's strings, so `ch` must outlive its use. guardRefUrls
  // applies to fetching reference pictures.
  const FetchContext fetch{ch.apiKey, ch.proxyUrl, ch.baseUrl, ch.guardRefUrls};
  if (!ch.refImages.empty()) return edits_request(ch, fetch);
  auto answer = post_json_with_retries(ch.baseUrl + "/images/generations", ch.apiKey, true, build_generation_body(ch), 360,
                                       ch.proxyUrl);
  if (!answer) return channel_fail(answer.error());
  // Result pictures of the provider's own answer are not references.
  return parse_images_response(*answer, FetchContext{ch.apiKey, ch.proxyUrl, ch.baseUrl, false});
}

}  // namespace kovra::imagen
