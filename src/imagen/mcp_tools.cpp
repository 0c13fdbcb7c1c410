/*
 * Turns a tool call into HTTP requests to the image-task service and turns the service's JSON into
 * texts and pictures for the client. call_tool picks the handler by name; the handler reads its
 * arguments leniently, sends its request through service_request and gets back either a failure
 * text or an answer with a status. get_image_result repeats its request until the task has ended
 * or the wait is over, and finished_report then loads the pictures from disk and fits them into
 * kMessageBudget. Nothing is kept between calls, so a task is known only by the id that the client
 * passes in.
 */
#include "imagen/mcp_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"
#include "imagen/agent.hpp"
#include "imagen/image_info.hpp"
#include "imagen/preview_encode.hpp"
#include "imagen/preview_image.hpp"
#include "imagen/preview_sniff.hpp"
#include "imagen/tasks.hpp"
#include "platform/loopback_client.hpp"

namespace kovra::imagen::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTasksPath = "/kovra-imagen/tasks";
// Holds for each request, not for a whole tool call: get_image_result may send many of them.
constexpr auto kServiceTimeLimit = 15s;
constexpr std::size_t kServiceAnswerCap = std::size_t{64} << 20;
// The deadline is looked at between polls, so a wait can run over by about one interval: with
// waitSeconds 3 and quick answers the polls come at 0, 2 and 4 seconds, and the last one ends the
// wait.
constexpr auto kPollInterval = 2s;
constexpr std::uint64_t kMaxWaitSeconds = 120;
// Base64 turns 4 MiB into about 5.3 MiB, so one file of this size fits the 9 MiB message but two
// do not; the later one then has to be reduced or left out.
constexpr std::size_t kInlineFileLimit = std::size_t{4} << 20;
constexpr std::uint32_t kInlineSideLimit = 2048;
constexpr double kInlineBound = 1568;
constexpr int kInlineJpegQuality = 85;
// Of texts that the provider sets at any length, an answer shows this much;
// the task keeps them whole.
constexpr std::size_t kRevisedPromptChars = 4000;
constexpr std::size_t kUrlListBytes = 16384;

// ---- definitions ----

Value prop(std::string_view type, std::string_view description) {
  // nlohmann reads a brace list made up of pairs that start with a string as an object. These
  // nested braces rely on that; where an array is meant, the code says Value::array.
  return {{"type", type}, {"description", description}};
}

Value tool(std::string_view name, std::string_view description, Value properties,
           std::optional<std::string_view> required = std::nullopt) {
  Value schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out altogether for a tool without a mandatory argument, as with
  // list_image_tasks.
  if (required) schema["required"] = Value::array({*required});
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// ---- results ----

Value text_item(std::string_view text) {
  return {{"type", "text"}, {"text", text}};
}

// A tool's failure travels inside an ordinary JSON-RPC result with isError set, so the client gets
// the text as the tool's output and not as a protocol error.
Value tool_result(const Value* id, Value content, bool is_error) {
  return rpc_result(id, {{"content", std::move(content)}, {"isError", is_error}});
}

// Also used for a task that failed, was canceled or does not exist: the query itself worked, so
// isError stays false.
Value text_result(const Value* id, std::string_view text) {
  return tool_result(id, Value::array({text_item(text)}), false);
}

// ---- reading arguments and answers ----

const Value* member(const Value& object, std::string_view key) {
  // The result points into object and is valid only as long as that lives unchanged. A missing key
  // and a value that is no object both give null, which count_of and bool_of accept, so calls can
  // be nested without checks.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A trimmed text; nothing when absent, not a string or empty after trimming.
std::optional<std::string> text_arg(const Value& args, std::string_view key) {
  const Value* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string text(core::trim_unicode_space(v->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count_of(const Value* v) {
  // The parser stores 5 as unsigned and -3 as signed, hence the two branches. -3 gives nothing,
  // and so does 60.0, which is a floating-point value; callers then treat the argument as absent.
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto signed_value = v->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::optional<bool> bool_of(const Value* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A string member, or `fallback` when it is missing or not a string.
std::string string_or(const Value& object, std::string_view key, std::string_view fallback = {}) {
  const Value* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Keeps the key in the summary with a null value when the task lacks it, so the entries of a list
// all have the same shape.
Value copied_or_null(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v ? *v : Value();
}

std::size_t image_count(const Value& task) {
  const Value* images = member(task, "images");
  return images && images->is_array() ? images->size() : 0;
}

// For display only: control flow compares the service's own status words. An unknown status is
// shown as it came, and an empty text means that there was none, which cancel_image_task relies
// on.
std::string status_label(const Value& task) {
  const Value* v = member(task, "status");
  if (!v || !v->is_string()) return {};
  const std::string& status = v->get_ref<const std::string&>();
  if (status == "queued") return "排队中";
  if (status == "running") return "生成中";
  if (status == "succeeded") return "已完成";
  if (status == "failed") return "失败";
  if (status == "canceled") return "已取消";
  return status;
}

std::string task_path(std::string_view id) {
  // The id comes from the client, so it passes through path_segment before it becomes part of the
  // path.
  return fmt::format("{}/{}", kTasksPath, platform::path_segment(id));
}

// ---- the service ----

ServiceOutcome service_request(const ServiceTarget& target, std::string_view method, std::string_view path,
                               const Value* body) {
  std::string headers = fmt::format("Authorization: Bearer {}\r\n", target.token);
  std::string payload;
  if (body) {
    headers += "Content-Type: application/json\r\n";
    payload = json::dump_compact(json_document::to_ordered(*body));
  }
  auto answer = platform::loopback_request(method, target.port, path, headers, payload,
                                           platform::limits_within(kServiceTimeLimit, kServiceAnswerCap));
  // The string alternative of the outcome stands for a request that got no usable answer: no
  // connection here, or a success whose body is not JSON further down. Handlers hand the text on
  // to tool_error unchanged.
  if (!answer) {
    return fmt::format(
        "无法连接 KOVRA 文生图服务（127.0.0.1:{}，{}）。请确认 KOVRA 正在运行，并已在「设置 → "
        "文生图」完成接口配置（接口地址 + 密钥）。",
        target.port, answer.error());
  }
  // Parsed before the status is looked at, because an error answer can carry its reason in the
  // body too.
  auto parsed = json_document::parse(answer->body);
  if (answer->status < 400) {
    if (!parsed) return fmt::format("响应解析失败: {}", parsed.error());
    // Statuses below 400 are folded into 200, so that handlers need only one comparison: a 201
    // counts as success just like a 200.
    return ServiceAnswer{200, std::move(*parsed)};
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  // An error body that is not JSON is replaced by an object with the same "error" member that
  // handlers look for, so a bare 502 is reported as "HTTP 502".
  if (!parsed) return ServiceAnswer{status, {{"error", fmt::format("HTTP {}", status)}}};
  return ServiceAnswer{status, std::move(*parsed)};
}

// ---- generate_image ----

// A relative file path means the coding tool's folder, the working folder of
// this process, not the application's; links pass unchanged.
std::string local_ref_absolute(std::string_view ref) {
  // Has to come before the path test, since a link would count as a relative path and get the
  // working folder put in front.
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  const std::filesystem::path path{std::string(ref)};
  if (path.is_absolute()) return std::string(ref);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // In the folder /work, "ref/a.png" becomes "/work/ref/a.png". Whether the file exists is not
  // looked at, and if the folder can't be determined the text is sent as given.
  return ec ? std::string(ref) : absolute.string();
}

// Optional arguments that are missing, blank or of the wrong type are left out of the request and
// not reported, so the service applies its own defaults. Only an empty prompt stops the call
// before anything is sent.
Value generate_image(const Value* id, const Value& args, const ServiceTarget& target) {
  const std::optional<std::string> prompt = text_arg(args, "prompt");
  if (!prompt) return tool_error(id, "参数 prompt 不能为空");
  Value submit = {{"prompt", *prompt}};
  if (auto model = text_arg(args, "model")) submit["model"] = *model;
  if (auto size = text_arg(args, "size")) submit["size"] = *size;
  // 0 becomes 1 and 9 becomes 4; a negative number does not get this far, because count_of rejects
  // it, and n is left out.
  if (auto n = count_of(member(args, "n"))) submit["n"] = std::clamp<std::uint64_t>(*n, 1, 4);
  if (const Value* refs = member(args, "refImages"); refs && refs->is_array()) {
    Value kept = Value::array();
    for (const Value& item : *refs) {
      if (!item.is_string()) continue;
      const std::string_view ref = core::trim_unicode_space(item.get_ref<const std::string&>());
      if (ref.empty()) continue;
      kept.push_back(local_ref_absolute(ref));
      // Counts the references kept, not the items seen: from "a", "", 5, "b", "c", "d", "e" the
      // first four usable ones, a to d, are sent.
      if (kept.size() == 4) break;
    }
    if (!kept.empty()) submit["refImages"] = std::move(kept);
  }
  if (auto preset = text_arg(args, "stylePreset")) submit["stylePresetId"] = *preset;

  ServiceOutcome outcome = service_post(target, kTasksPath, submit);
  if (auto* failure = std::get_if<std::string>(&outcome)) return tool_error(id, *failure);
  const ServiceAnswer& answer = std::get<ServiceAnswer>(outcome);
  if (answer.status != 200) {
    return tool_error(id, fmt::format("提交文生图任务失败: {}", string_or(answer.body, "error", "提交失败")));
  }
  const std::string task_id = string_or(answer.body, "taskId");
  const std::string resolved = string_or(answer.body, "resolvedSize");
  const bool adjusted = bool_of(member(answer.body, "sizeAdjusted")).value_or(false);
  std::string note;
  // "auto" names no concrete size, so there is nothing to tell the user about it.
  if (!resolved.empty() && resolved != "auto") {
    note = adjusted ? fmt::format("\n实际出图尺寸：{}（已按上游规则自动调整）", resolved)
                    : fmt::format("\n实际出图尺寸：{}", resolved);
  }
  return text_result(
      id, fmt::format("已提交文生图任务（任务 ID：{}）。{}\n图片生成是异步的（数十秒到数分钟）：稍后需要查看结果时，"
                      "调用 get_image_result 并传入此任务 ID（可设 waitSeconds 阻塞等待，如 60）。"
                      "无需反复提交或轮询，等用户要求看结果时再查询即可。",
                      task_id, note));
}

// ---- get_image_result ----

// The URLs go in whole and in order while their lines take at most
// kUrlListBytes; the ones after are counted instead.
std::string failure_report(const std::string& id, const Value& task) {
  std::string text = fmt::format("任务 {} 生成失败：{}", id, string_or(task, "error", "未知错误"));
  // Views into task, which has to outlive them; it does, as the caller holds the answer until the
  // report is returned.
  std::vector<std::string_view> urls;
  if (const Value* list = member(task, "resultUrls"); list && list->is_array()) {
    for (const Value& url : *list)
      if (url.is_string()) urls.push_back(url.get_ref<const std::string&>());
  }
  if (!urls.empty()) {
    text += "\n原始图片 URL（上游已生成但下载失败，可手动访问救援）：";
    std::size_t listed = 0, taken = 0;
    for (; listed < urls.size(); ++listed) {
      // The line is measured before it is added, and the first one that goes over ends the list,
      // so no later, shorter URL slips in. With three URLs of 8000 bytes, each line takes 8004:
      // two make 16008, the third would make 24012, so two are listed and one is counted.
      taken += fmt::formatted_size("\n{}. {}", listed + 1, urls[listed]);
      if (taken > kUrlListBytes) break;
      text += fmt::format("\n{}. {}", listed + 1, urls[listed]);
    }
    if (listed < urls.size()) text += fmt::format("\n…另有 {} 个 URL 未列出", urls.size() - listed);
  }
  text += "\n可根据原因调整后重新用 generate_image 提交。";
  return text;
}

// The first kRevisedPromptChars characters, with the whole length when cut.
std::string shown_revised_prompt(const std::string& text) {
  // Counts characters, not bytes, so the limit means the same for Chinese as for English text. A
  // text of exactly 4000 is shown whole; one of 4001 is cut, and the note gives 4001.
  const std::size_t chars = core::char_count(text);
  if (chars <= kRevisedPromptChars) return text;
  return fmt::format("{}…（已截断，共 {} 字）", core::first_chars(text, kRevisedPromptChars), chars);
}

// What an item adds to the written message after the first one: its JSON
// and a comma, as long as its own line.
std::size_t added_size(const Value& item) {
  return message_line(item).size();
}

// A content item with what it adds to the message.
struct SizedItem {
  Value item;
  std::size_t size = 0;
};

SizedItem sized(Value item) {
  // Measured first, because the move in the next line empties item.
  const std::size_t size = added_size(item);
  return {std::move(item), size};
}

Value left_out_item(const std::string& path) {
  return text_item(fmt::format("（图片未内联：结果已达大小上限，可用 read_file 读取 {}）", path));
}

// The image item of `data` when it adds no more than `room`. Base64 needs no
// escapes: the item's size is that of the item without it plus the length of
// the encoding, which is written only once it is known to fit.
std::optional<SizedItem> fitting_image(std::string_view data, std::string_view mime, std::size_t room) {
  Value item{{"type", "image"}, {"data", ""}, {"mimeType", mime}};
  // Base64 writes 4 characters for every 3 bytes begun, so 3,000,000 bytes add 4,000,000 to the
  // size of the empty item. A picture that is too large is thus turned down without encoding it.
  const std::size_t size = added_size(item) + base64::encoded_size(data.size());
  if (size > room) return std::nullopt;
  item["data"] = base64::encode(data);
  return SizedItem{std::move(item), size};
}

// The content item of one picture file, adding at most `room` bytes to the
// message: the file as it is when small enough and it fits, else reduced to
// fit 1568 × 1568, else the text that it was left out.
SizedItem picture_item(const std::string& path, std::size_t room) {
  // This text is shorter than that of left_out_item for the same path, so the space that
  // finished_report reserves for each picture covers it as well.
  const auto unreadable = [&] { return sized(text_item(fmt::format("（图片读取失败：{}）", path))); };
  auto file = check_picture_path(path);
  if (!file) return unreadable();
  auto bytes = read_picture_file(*file);
  if (!bytes) return unreadable();
  const bool small_file = bytes->size() <= kInlineFileLimit;
  // Both limits must hold: 2048 × 1200 in 3 MiB passes, while 2049 pixels on one side or a file
  // above 4 MiB does not.
  const auto small = [&](std::uint32_t w, std::uint32_t h) { return small_file && std::max(w, h) <= kInlineSideLimit; };
  // A file whose header says it is small enough goes in as it is whether or
  // not it decodes, so it is decoded only to be reduced.
  const std::optional<ImageSize> header = read_image_size(*bytes);
  const bool small_by_header = header && small(header->width, header->height);
  std::optional<PixelImage> image;
  // Reached when the header gives no size or too large a one, or when the file itself is over the
  // limit.
  if (!small_by_header) image = decode_image(*bytes);
  // Three cases try the file unchanged: the header says it is small, it can't be decoded and so
  // can't be reduced either, or decoding shows it to be small although the header gave no size. A
  // large file that does not decode is therefore still sent if there is room.
  if (small_by_header || !image || small(image->width, image->height)) {
    if (auto item = fitting_image(*bytes, sniff_image_mime(*bytes), room)) return std::move(*item);
    // Small, but too big for the room that is left: only now are the pixels needed, to make a
    // reduced copy. If that decoding fails too, the text is all that remains.
    if (small_by_header) image = decode_image(*bytes);
    if (!image) return sized(left_out_item(path));
  }
  const auto [w, h] = fit_size(image->width, image->height, kInlineBound);
  const PixelImage reduced = resize_area(*image, w, h);
  // Only reduced is used from here on. The file's bytes and the full-size picture are given up
  // before the encoding, so nothing below may touch them.
  bytes->clear();
  image.reset();
  // JPEG has no transparency, so a picture that uses it goes out as PNG; the others take the
  // smaller lossy form.
  const bool alpha = reduced.has_alpha();
  auto encoded = alpha ? encode_png(reduced, true) : encode_jpeg(reduced, kInlineJpegQuality);
  if (!encoded) return unreadable();
  auto item = fitting_image(*encoded, alpha ? "image/png" : "image/jpeg", room);
  return item ? std::move(*item) : sized(left_out_item(path));
}

// Works in two stages: first the text with a line for each picture, then the pictures in the same
// order. The text has to be complete before the second stage, since its size decides how much room
// the pictures get.
Value finished_report(const Value* id, const Value& task, bool inline_pictures) {
  std::vector<std::string> lines;
  const Value* images = member(task, "images");
  const bool listed = images && images->is_array();
  lines.push_back(fmt::format("任务 {} 已完成，共 {} 张图片：", string_or(task, "id"), image_count(task)));
  std::optional<std::string> revised;
  if (listed) {
    std::size_t number = 0;
    for (const Value& image : *images) {
      // Counted for entries without a path too, so the numbers match the position in the task's
      // list.
      ++number;
      const std::string path = string_or(image, "path");
      const auto w = count_of(member(image, "width"));
      const auto h = count_of(member(image, "height"));
      // A size is shown only if both sides are known and not zero; otherwise the line has the path
      // alone.
      if (w && h && *w != 0 && *h != 0) {
        lines.push_back(fmt::format("{}. {}（{}×{}）", number, path, *w, *h));
      } else {
        lines.push_back(fmt::format("{}. {}", number, path));
      }
      // Only the first rewritten prompt that is not empty is shown, once for the whole task.
      if (!revised) {
        const std::string text = string_or(image, "revisedPrompt");
        if (!text.empty()) revised = text;
      }
    }
  }
  const std::string resolved = string_or(task, "resolvedSize");
  lines.push_back(fmt::format("模型 {} · 尺寸 {}", string_or(task, "model"),
                              resolved.empty() ? string_or(task, "size") : resolved));
  if (revised) lines.push_back(fmt::format("上游改写后的提示词：{}", shown_revised_prompt(*revised)));
  lines.push_back(inline_pictures ? "（图片内容已附在下方；需查看原始分辨率细节时可用 read_file 读取上面的文件路径）"
                                  : "（可用 read_file 读取上面的文件路径查看图片）");
  Value content = Value::array({text_item(fmt::format("{}", fmt::join(lines, "\n")))});
  std::vector<std::string> paths;
  if (inline_pictures && listed) {
    for (const Value& image : *images) {
      const Value* path = member(image, "path");
      // Entries without a path are passed over, so paths can be shorter than images and is what
      // the loops below have to index by.
      if (path && path->is_string()) paths.push_back(path->get<std::string>());
    }
  }
  if (paths.empty()) return tool_result(id, std::move(content), false);

  // Pictures go in in order while they fit the message budget, each leaving
  // room for the texts of the ones after it.
  std::size_t used = message_line(tool_result(id, content, false)).size();
  // Entry i is the space that the left-out texts of picture i and of those after it would take,
  // with a zero at the end. Three texts of 100 bytes give 300, 200, 100, 0. Filled from the back,
  // since each entry builds on the next.
  std::vector<std::size_t> texts_after(paths.size() + 1, 0);
  for (std::size_t i = paths.size(); i-- > 0;)
    texts_after[i] = texts_after[i + 1] + added_size(left_out_item(paths[i]));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // With 1000 bytes used and three pictures whose texts take 100 each, the first may add 9437184
    // - 1000 - 200 = 9435984 bytes. Without the reserve, an early picture could take the space in
    // which the later ones are at least named.
    const std::size_t reserved = used + texts_after[i + 1];
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round to a
    // huge room when the texts alone use up the budget.
    SizedItem picture = picture_item(paths[i], reserved < kMessageBudget ? kMessageBudget - reserved : 0);
    used += picture.size;
    content.push_back(std::move(picture.item));
  }
  return tool_result(id, std::move(content), false);
}

Value get_image_result(const Value* id, const Value& args, const ServiceTarget& target, const Waits& waits) {
  const std::optional<std::string> task_id = text_arg(args, "taskId");
  if (!task_id) return tool_error(id, "参数 taskId 不能为空");
  // A missing or unusable value means 0, and anything above 120 is cut to 120.
  const std::uint64_t wait = std::min(count_of(member(args, "waitSeconds")).value_or(0), kMaxWaitSeconds);
  const bool inline_pictures = bool_of(member(args, "inline")).value_or(true);
  const auto deadline = waits.now() + std::chrono::seconds(wait);
  // Lives outside the loop because the closing text still needs it after the answer is gone.
  std::string last_status;
  for (;;) {
    ServiceOutcome outcome = service_get(target, task_path(*task_id));
    if (auto* failure = std::get_if<std::string>(&outcome)) return tool_error(id, *failure);
    const ServiceAnswer& answer = std::get<ServiceAnswer>(outcome);
    if (answer.status == 404) {
      return text_result(id,
                         fmt::format("任务 {} 不存在（可能已被删除）。可用 list_image_tasks 查看最近任务。", *task_id));
    }
    if (answer.status != 200) {
      return tool_error(id, fmt::format("查询任务失败: {}", string_or(answer.body, "error", "查询失败")));
    }
    last_status = string_or(answer.body, "status");
    // These three statuses end the wait at once; any other one, even an unknown one, counts as
    // still in progress.
    if (last_status == "failed") return text_result(id, failure_report(*task_id, answer.body));
    if (last_status == "canceled") return text_result(id, fmt::format("任务 {} 已被取消。", *task_id));
    if (last_status == "succeeded") return finished_report(id, answer.body, inline_pictures);
    // Checked after the request, so a wait of 0 still queries once and returns without a pause.
    if (waits.now() >= deadline) break;
    // Waits leaves sleep empty by default but gives now a clock, so only sleep needs a fallback.
    if (waits.sleep) {
      waits.sleep(kPollInterval);
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  // Reached only when the wait ran out. Anything but "queued" is worded as being generated.
  return text_result(
      id,
      fmt::format("任务 {} 仍在{}。稍后再次调用 get_image_result 查询（可增大 waitSeconds 阻塞等待，上限 120 秒）。",
                  *task_id, last_status == "queued" ? "排队中" : "生成中"));
}

// ---- list_image_tasks and cancel_image_task ----

Value list_image_tasks(const Value* id, const Value& args, const ServiceTarget& target) {
  // 0 becomes 1 and 500 becomes 50, but -5 becomes 10: count_of rejects it, so it counts as
  // missing.
  const std::uint64_t limit = std::clamp<std::uint64_t>(count_of(member(args, "limit")).value_or(10), 1, 50);
  ServiceOutcome outcome = service_get(target, fmt::format("{}?limit={}", kTasksPath, limit));
  if (auto* failure = std::get_if<std::string>(&outcome)) return tool_error(id, *failure);
  const ServiceAnswer& answer = std::get<ServiceAnswer>(outcome);
  if (answer.status != 200) {
    return tool_error(id, fmt::format("获取任务列表失败: {}", string_or(answer.body, "error", "查询失败")));
  }
  Value summaries = Value::array();
  if (const Value* tasks = member(answer.body, "tasks"); tasks && tasks->is_array()) {
    for (const Value& task : *tasks) {
      // A short summary of each task: the prompt is cut to 80 characters and the pictures are only
      // counted, which keeps a list of 50 tasks small. The taskId is what the other tools take.
      summaries.push_back({{"createdAt", copied_or_null(task, "createdAt")},
                           {"error", copied_or_null(task, "error")},
                           {"imageCount", image_count(task)},
                           {"model", copied_or_null(task, "model")},
                           {"prompt", core::first_chars(string_or(task, "prompt"), 80)},
                           {"size", copied_or_null(task, "size")},
                           {"status", status_label(task)},
                           {"taskId", copied_or_null(task, "id")}});
    }
  }
  // Also the answer when "tasks" is missing or is not an array.
  if (summaries.empty()) return text_result(id, "暂无文生图任务。");
  return text_result(
      id, fmt::format("最近 {} 个文生图任务（新→旧）：\n{}", summaries.size(), json_document::dump(summaries)));
}

Value cancel_image_task(const Value* id, const Value& args, const ServiceTarget& target) {
  const std::optional<std::string> task_id = text_arg(args, "taskId");
  if (!task_id) return tool_error(id, "参数 taskId 不能为空");
  // The id goes in the path, but service_post needs a body, so an empty object is sent.
  ServiceOutcome outcome = service_post(target, task_path(*task_id) + "/cancel", Value::object());
  if (auto* failure = std::get_if<std::string>(&outcome)) return tool_error(id, *failure);
  const ServiceAnswer& answer = std::get<ServiceAnswer>(outcome);
  if (answer.status != 200) {
    return tool_error(id, fmt::format("取消任务失败: {}", string_or(answer.body, "error", "取消失败")));
  }
  // The service names the status of a task that had already ended; it was left as it was.
  const std::string ended = status_label(answer.body);
  // A missing status and "canceled" both count as a successful cancel. With "succeeded", ended
  // holds its label and the user is told that the task was over already.
  if (!ended.empty() && string_or(answer.body, "status") != "canceled") {
    return text_result(id, fmt::format("任务 {} 已结束（{}），未取消。", *task_id, ended));
  }
  return text_result(id, fmt::format("任务 {} 已取消。", *task_id));
}

}  // namespace

ServiceOutcome service_get(const ServiceTarget& target, std::string_view path) {
  return service_request(target, "GET", path, nullptr);
}

ServiceOutcome service_post(const ServiceTarget& target, std::string_view path, const Value& body) {
  return service_request(target, "POST", path, &body);
}

std::string message_line(const Value& message) {
  // Keys of a Value already come in byte order: written as it is, not copied.
  std::string line = write_value(message);
  // serve puts one message on a line, so this must be the only raw line end; JSON escapes those
  // inside strings. It is part of the size that added_size and the budget count.
  line += '\n';
  return line;
}

Value rpc_result(const Value* id, Value result) {
  // The id is copied from the request with its type, so a string stays a string and a number a
  // number, as the client needs to match the reply.
  return {{"jsonrpc", "2.0"}, {"id", id ? *id : Value()}, {"result", std::move(result)}};
}

Value tool_error(const Value* id, std::string_view text) {
  return tool_result(id, Value::array({text_item(text)}), true);
}

// The argument names here must match the keys that the handlers read, and the limits in the
// descriptions (4 pictures, 120 seconds, 10 and 50 tasks) repeat values enforced there. Change
// both together: the schema itself states no ranges, so the handlers clamp what comes in.
Value tool_list() {
  return Value::array({
      tool("generate_image",
           "提交文生图任务（异步，立即返回任务 ID）。图片生成完成后用 get_image_result "
           "读取结果。不要连续重复提交相同任务。",
           {{"prompt", prop("string", "图片描述（提示词）；风格、构图、细节需求写在这里")},
            {"model", prop("string",
                           "可选，模型 ID（如 gpt-image-2、gpt-image-2.5-flare、gpt-image-2.5-sunburst）；缺省用 KOVRA "
                           "设置的默认模型")},
            {"size", prop("string",
                          "可选，比例（如 1:1、16:9、9:16、3:2、2:3，按 2K 长边出图）或 宽x高 像素（如 "
                          "1024x1024、2048x2048、3840x2160）或 auto；缺省跟随设置")},
            {"n", prop("integer", "可选，一次生成张数 1-4，默认跟随设置")},
            {"refImages",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "可选，图生图参考图列表（本机图片绝对路径或公网 http(s) URL，最多 4 张）"}}},
            {"stylePreset", prop("string", "可选，风格预设名称或 ID（需在 KOVRA 设置中已启用）")}},
           "prompt"),
      tool("get_image_result",
           "读取文生图任务结果。成功时返回图片内容与本地文件路径；任务还在生成时返回当前状态（可用 waitSeconds "
           "阻塞等待完成）。",
           {{"taskId", prop("string", "generate_image 返回的任务 ID")},
            {"waitSeconds", prop("integer", "可选，阻塞等待生成的秒数（0-120，默认 0=立即返回当前状态）")},
            {"inline", prop("boolean", "可选，是否在结果中内联图片内容（默认 true；false 时只返回文件路径）")}},
           "taskId"),
      tool("list_image_tasks", "列出最近的文生图任务（含状态与任务 ID），用于查找此前提交过的任务。",
           {{"limit", prop("integer", "返回上限，默认 10，最大 50")}}),
      tool("cancel_image_task", "取消一个仍在排队/生成中的文生图任务。",
           {{"taskId", prop("string", "要取消的任务 ID")}}, "taskId"),
  });
}

// Problems with the request come back as tool errors, so the client gets a reply in each case. The
// target is checked before the name, so without one even an unknown tool is answered with the hint
// to start the application.
Value call_tool(const Value* id, const Value& request, const std::optional<ServiceTarget>& target, const Waits& waits) {
  const Value* params = member(request, "params");
  const std::string name = params ? string_or(*params, "name") : std::string();
  const Value* given = params ? member(*params, "arguments") : nullptr;
  // Missing arguments, or ones that are not an object, become an empty object; the handler then
  // names the parameter it lacks or uses its defaults.
  const Value args = given && given->is_object() ? *given : Value::object();
  if (!target) {
    return tool_error(id, "KOVRA 文生图服务尚未初始化：请先启动 KOVRA（首次启动会写入服务 token），再重试。");
  }
  if (name == "generate_image") return generate_image(id, args, *target);
  if (name == "get_image_result") return get_image_result(id, args, *target, waits);
  if (name == "list_image_tasks") return list_image_tasks(id, args, *target);
  if (name == "cancel_image_task") return cancel_image_task(id, args, *target);
  return tool_error(id, fmt::format("未知工具: {}", name));
}

}  // namespace kovra::imagen::server
