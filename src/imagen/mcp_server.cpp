/*
 * Cuts the input into lines, parses each one and writes at most one reply for it before taking up
 * the next. serve does the cutting and passes each parsed message to answer, which replies to the
 * handshake, ping and tool listing itself and hands tool calls to call_tool. run tunes the heap
 * first and looks the service target up once, so one target serves the whole run. Apart from input
 * not yet cut into lines, nothing is carried from one message to the next.
 */
#include "imagen/mcp_server.hpp"

#include <malloc.h>

#include <string>

#include "app/config.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"

namespace kovra::imagen::server {
namespace {

constexpr std::string_view kInstructions =
    "本服务器（kovra-image）提供 KOVRA 文生图能力：在对话中生成图片并读取结果。图片生成是异步的（通常数十秒到数分钟），"
    "正确用法是两步：1) 用 generate_image 提交提示词，立即得到任务 ID（不要连续重复提交相同任务）；2) "
    "用户要求查看结果、或你需要确认生成内容时，用 get_image_result 查询——可传 waitSeconds（如 60-120）阻塞等待完成；"
    "成功时结果内联图片内容，并附本地文件绝对路径（需要查看原始分辨率细节时用 read_file 读取该路径）。"
    "忘了任务 ID 时用 list_image_tasks 查最近任务。生成中的任务可用 cancel_image_task 取消。"
    "图片风格、比例等需求体现在 prompt 里；尺寸用 size 参数：比例（如 1:1、16:9、9:16，按 2K 长边出图）或 宽x高 "
    "像素（如 1024x1024、2048x2048，最大 3840x2160）。";

// Sends the client's own protocolVersion back, whatever string it is; the fixed default stands in
// when params or the version is missing or of another type.
Value initialize_result(const Value& message) {
  std::string version = "2024-11-05";
  const auto params = message.find("params");
  if (params != message.end() && params->is_object()) {
    const auto v = params->find("protocolVersion");
    if (v != params->end() && v->is_string()) version = v->get<std::string>();
  }
  return {{"capabilities", {{"tools", Value::object()}}},
          {"instructions", kInstructions},
          {"protocolVersion", version},
          {"serverInfo", {{"name", "kovra-image"}, {"version", "1.3.18"}}}};
}

}  // namespace

std::optional<Value> answer(const Value& message, const std::optional<ServiceTarget>& target, const Waits& waits) {
  if (!message.is_object()) return std::nullopt;
  const auto id_it = message.find("id");
  // Points into message. Null means that there is no id at all, which differs from an id that is
  // JSON null.
  const Value* id = id_it == message.end() ? nullptr : &*id_it;
  const auto method_it = message.find("method");
  const std::string method =
      method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : std::string();
  if (method == "initialize") return rpc_result(id, initialize_result(message));
  if (method == "ping") return rpc_result(id, Value::object());
  if (method == "shutdown") return rpc_result(id, nullptr);
  if (method == "tools/list") return rpc_result(id, {{"tools", tool_list()}});
  if (method == "tools/call") return call_tool(id, message, target, waits);
  // Without an id this is a notification, which JSON-RPC leaves unanswered.
  if (!id) return std::nullopt;
  return Value{{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", *id}, {"jsonrpc", "2.0"}};
}

void serve(const std::optional<ServiceTarget>& target, const InputRead& in, const OutputWrite& out,
           const Waits& waits) {
  std::string pending;
  bool ended = false;
  char buf[65536];
  // For "a\nb" and then the end of input: "a" is cut off with its line end, the next read returns
  // 0 and sets ended, and "b" is taken whole, which empties pending and ends the loop.
  while (!ended || !pending.empty()) {
    const std::size_t newline = pending.find('\n');
    if (newline == std::string::npos && !ended) {
      const std::optional<std::size_t> n = in(buf);
      if (!n) return;
      if (*n == 0) {
        ended = true;
      } else {
        pending.append(buf, *n);
      }
      continue;
    }
    // A last line without its line end still counts.
    const std::size_t cut = newline == std::string::npos ? pending.size() : newline;
    const std::string line = pending.substr(0, cut);
    pending.erase(0, newline == std::string::npos ? cut : cut + 1);
    const std::string_view text = core::trim_unicode_space(line);
    if (text.empty()) continue;
    auto message = json_document::parse(text);
    if (!message) continue;
    if (std::optional<Value> reply = answer(*message, target, waits)) {
      out(message_line(*reply));
    }
  }
}

std::optional<ServiceTarget> configured_target() {
  const app::Config config = app::load_config();
  const auto& settings = config.settings.imagen;
  if (settings.token.empty()) return std::nullopt;
  return ServiceTarget{settings.port, settings.token};
}

void run(const InputRead& in, const OutputWrite& out) {
  // An answer with pictures takes megabytes that the next one takes again:
  // the heap keeps them instead of handing them back to be faulted in anew.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Blocks from this size up get a mapping of their own that free unmaps at once, so the limit has
  // to stay above the 9 MiB of a full message.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  serve(configured_target(), in, out);
}

}  // namespace kovra::imagen::server
