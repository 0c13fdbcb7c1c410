/*
 * Draws pictures with one `generateContent` request and reads them out of the JSON answer.
 * call_gemini gathers the prompt and reference pictures as parts, build_gemini_body wraps them
 * with the aspect ratio and the channel's extra fields, and the request is tried up to three
 * times. The answer's candidates are then searched for inline pictures; when there are none, the
 * failure message gives the best reason the answer offers. The ratio helpers reduce a free size to
 * one of a fixed set of labels.
 */
#include "imagen/gemini.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "imagen/agent.hpp"
#include "imagen/image_info.hpp"
#include "imagen/images_api.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;

struct Label {
  std::string_view text;
  double value;
};
// The labels that may be sent. The order counts: the first is the fallback, and on a tie the
// earlier one wins.
constexpr std::array<Label, 10> kLabels{{{"1:1", 1.0},
                                        {"2:3", 2.0 / 3.0},
                                        {"3:2", 3.0 / 2.0},
                                        {"3:4", 3.0 / 4.0},
                                        {"4:3", 4.0 / 3.0},
                                        {"4:5", 4.0 / 5.0},
                                        {"5:4", 5.0 / 4.0},
                                        {"9:16", 9.0 / 16.0},
                                        {"16:9", 16.0 / 9.0},
                                        {"21:9", 21.0 / 9.0}}};

// The whole text must be one number: "16px", "0", "-3", "nan" and "inf" all give nothing. The copy
// is needed because strtod reads up to a terminating zero, which a view need not have.
std::optional<double> read_positive(std::string_view text) {
  const std::string s(core::trim_unicode_space(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Base64 may arrive broken into lines, so white space is dropped before decoding.
std::string strip_white(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) out += c;
  return out;
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  std::string out;
  // Works on bytes, so a character of several bytes becomes several escapes. They must be
  // unsigned, or bytes from 0x80 up would be formatted as negative numbers.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Picks the label with the smallest plain difference. For 1.4, "4:3" is about 0.067 away and "3:2"
// is 0.1 away, so "4:3" is chosen.
std::string snap_aspect_ratio(double x) {
  size_t best = 0;
  if (std::isnan(x)) return std::string(kLabels[0].text);
  for (size_t i = 1; i < kLabels.size(); ++i)
    if (std::abs(kLabels[i].value - x) < std::abs(kLabels[best].value - x)) best = i;
  return std::string(kLabels[best].text);
}

// An empty result means that no ratio is sent. An exact label in `size` wins over `resolved`;
// otherwise "1920x1080" in `resolved` gives 1.78 and so "16:9".
std::string gemini_aspect_ratio(std::string_view size, std::string_view resolved) {
  const std::string_view s = core::trim_unicode_space(size);
  if (s.empty() || core::iequals_ascii(s, "auto") || core::iequals_ascii(resolved, "auto")) return "";
  for (const Label& label : kLabels)
    if (s == label.text) return std::string(label.text);
  std::string_view r = core::trim_unicode_space(resolved);
  std::string_view left;
  std::string_view right;
  if (auto x = r.find('x'); x != std::string_view::npos) {
    left = r.substr(0, x), right = r.substr(x + 1);
  } else if (auto big = r.find('X'); big != std::string_view::npos) {
    left = r.substr(0, big), right = r.substr(big + 1);
  } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
    left = s.substr(0, colon), right = s.substr(colon + 1);
  } else {
    return "";
  }
  auto a = read_positive(left);
  auto b = read_positive(right);
  if (!a || !b) return "";
  return snap_aspect_ratio(*a / *b);
}

Value build_gemini_body(const ImagenChannel& ch, Value parts) {
  Value config = Value::object();
  config["responseModalities"] = Value::array({"IMAGE", "TEXT"});
  if (const std::string label = gemini_aspect_ratio(ch.size, ch.resolvedSize); !label.empty())
    config["imageConfig"] = Value{{"aspectRatio", label}};
  Value body = Value::object();
  body["contents"] = Value::array({Value{{"role", "user"}, {"parts", std::move(parts)}}});
  body["generationConfig"] = std::move(config);
  // Extra fields are applied last and win. `generationConfig` is merged key by key, so adding one
  // setting keeps `responseModalities`, but an `imageConfig` given there replaces the computed one
  // whole. Any other key replaces the body's field of that name, `contents` included.
  if (ch.extraBody && ch.extraBody->is_object()) {
    for (const auto& [key, value] : ch.extraBody->items()) {
      if (key == "generationConfig" && value.is_object()) {
        for (const auto& [inner, inner_value] : value.items()) body["generationConfig"][inner] = inner_value;
      } else {
        body[key] = value;
      }
    }
  }
  return body;
}

ChannelResult call_gemini(const ImagenChannel& ch) {
  std::string_view model = core::trim_unicode_space(ch.model);
  // The prefixes are removed in this order, so a name carrying both loses both. The address adds
  // "models/" itself, and a slash left in the name is encoded as "%2F".
  if (model.starts_with("tarvik/")) model.remove_prefix(7);
  if (model.starts_with("models/")) model.remove_prefix(7);
  const std::string url = fmt::format("{}/models/{}:generateContent", ch.baseUrl, encode_path_segment(model));

  Value parts = Value::array({Value{{"text", ch.prompt}}});
  const FetchContext fetch{ch.apiKey, ch.proxyUrl, ch.baseUrl, ch.guardRefUrls};
  for (const ImagenRefImage& ref : ch.refImages) {
    // The result has two layers: an empty optional means there is nothing to add and the reference
    // is skipped, while an error inside it fails the whole call.
    auto picture = reference_image(ref, fetch);
    if (!picture) continue;
    if (!*picture) return channel_fail(picture->error());
    parts.push_back(
        Value{{"inlineData", Value{{"mimeType", (*picture)->mime}, {"data", base64::encode((*picture)->bytes)}}}});
  }
  const Value body = build_gemini_body(ch, std::move(parts));

  auto agent = http_agent(url, ch.proxyUrl, 360);
  if (!agent) return channel_fail(agent.error());
  core::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"x-goog-api-key", ch.apiKey},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Content-Type", "application/json"}};
  request.body = write_value(body);
  // The limit holds for each attempt, so three attempts that time out take about 18 minutes with
  // their pauses.
  request.total_timeout = 360s;
  std::optional<core::HttpResponse> answered;
  for (int attempt = 1; attempt <= 3 && !answered; ++attempt) {
    // send takes the request by value, so each attempt starts from the same unchanged request.
    auto response = agent->send(request);
    if (response && response->status < 400) {
      answered = std::move(*response);
      break;
    }
    if (response) {
      const int s = response->status;
      // Only 429 and 5xx are worth another try. Any other error status, or the third failure, ends
      // the call with the service's own message.
      if (!((s == 429 || (s >= 500 && s <= 599)) && attempt < 3))
        return channel_fail(error_message(response->body, static_cast<uint16_t>(s)));
    } else if (attempt == 3) {
      return channel_fail(explain_network_error(response.error().message));
    }
    // Waits 1.5 s after the first attempt and 3 s after the second; the third leaves the loop
    // before it gets here.
    pause_for(attempt == 1 ? 1500ms : 3000ms);
  }
  if (!answered) return channel_fail("网络错误：no answer");

  auto parsed = read_json(answered->body);
  if (!parsed) return channel_fail(fmt::format("响应解析失败: {}", parsed.error()));
  const Value answer = std::move(*parsed);
  if (!answer.is_object() || !answer.contains("candidates") || !answer["candidates"].is_array()) {
    // The feedback is read only when the candidates are missing, to report a blocked prompt by its
    // reason instead of as a malformed answer.
    if (answer.is_object() && answer.contains("promptFeedback") && answer["promptFeedback"].is_object()) {
      const Value& feedback = answer["promptFeedback"];
      if (feedback.contains("blockReason") && feedback["blockReason"].is_string())
        return channel_fail(
            fmt::format("提示词被上游安全策略拦截（blockReason={}）", feedback["blockReason"].get<std::string>()));
    }
    return channel_fail(fmt::format("Gemini 响应缺少 candidates: {}", write_value_head(answer, 300)));
  }

  std::vector<ChannelImage> images;
  std::vector<std::string> texts;
  std::string finish_reason;
  for (const Value& candidate : answer["candidates"]) {
    if (!candidate.is_object()) continue;
    // Keeps the first reason found among the candidates; it is used only if neither pictures nor
    // text turn up.
    if (finish_reason.empty() && candidate.contains("finishReason") && candidate["finishReason"].is_string())
      finish_reason = candidate["finishReason"].get<std::string>();
    if (!candidate.contains("content") || !candidate["content"].is_object()) continue;
    const Value& content = candidate["content"];
    if (!content.contains("parts") || !content["parts"].is_array()) continue;
    std::string text;
    std::vector<ChannelImage> found;
    for (const Value& part : content["parts"]) {
      if (!part.is_object()) continue;
      if (part.contains("text") && part["text"].is_string()) {
        // The trimmed view points into a temporary string, so it must be copied within this
        // statement.
        const std::string piece(core::trim_unicode_space(part["text"].get<std::string>()));
        if (!piece.empty()) {
          if (!text.empty()) text += ' ';
          text += piece;
        }
      }
      const Value* inline_data = nullptr;
      // Both spellings of the key are accepted, the camel-case one first. A part may hold text and
      // a picture, so its text was read above without skipping this.
      if (part.contains("inlineData")) {
        inline_data = &part["inlineData"];
      } else if (part.contains("inline_data")) {
        inline_data = &part["inline_data"];
      }
      if (!inline_data || !inline_data->is_object() || !inline_data->contains("data") || !(*inline_data)["data"].is_string())
        continue;
      auto bytes = base64::decode(strip_white((*inline_data)["data"].get<std::string>()));
      // One undecodable picture fails the call, even if others were already read.
      if (!bytes) return channel_fail("Gemini inlineData 解码失败: invalid Base64");
      std::string mime;
      const char* mime_key = inline_data->contains("mimeType") ? "mimeType" : "mime_type";
      if (inline_data->contains(mime_key) && (*inline_data)[mime_key].is_string())
        mime = (*inline_data)[mime_key].get<std::string>();
      // When the answer names no type, it is worked out from the picture's bytes.
      if (mime.empty()) mime = std::string(sniff_image_mime(*bytes));
      found.push_back(ChannelImage{std::move(*bytes), std::move(mime), ""});
    }
    if (!text.empty()) texts.push_back(text);
    // Done after all the parts are read, because text may follow a picture; each picture of a
    // candidate gets that candidate's full text.
    for (ChannelImage& image : found) {
      image.revisedPrompt = text;
      images.push_back(std::move(image));
    }
  }
  // Any picture makes the call a success. Without one, the text is quoted first, since a model
  // that only answers in words explains itself there; then comes the finish reason, then a fixed
  // message.
  if (!images.empty()) return images;
  if (!texts.empty()) {
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : " / ") + t;
    return channel_fail(
        fmt::format("模型仅返回文本而未出图（请确认所选模型支持生图）：{}", core::first_chars(joined, 240)));
  }
  if (!finish_reason.empty()) return channel_fail(fmt::format("上游未返回图片（finishReason={}）", finish_reason));
  return channel_fail("Gemini 响应中未包含图片数据（inlineData）");
}

}  // namespace kovra::imagen
