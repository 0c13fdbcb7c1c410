/*
 * Draws pictures through a submit-and-poll API. run_async_jobs runs the jobs one after another,
 * and run_job takes each from its reference pictures through submission and polling to the
 * downloaded bytes. Cancelling is noticed between jobs and after each polling pause. Any failure
 * ends the whole task with a ChannelFailure, so pictures from earlier jobs are not returned.
 */
#include "imagen/async_jobs.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "imagen/agent.hpp"
#include "imagen/gemini.hpp"
#include "imagen/image_info.hpp"
#include "imagen/images_api.hpp"
#include "imagen/preview_encode.hpp"

namespace kovra::imagen {
namespace {

using namespace std::chrono_literals;

// Shared by both cancel checks, so a stop reads the same wherever it is noticed.
constexpr std::string_view kAborted = "已手动中止";
// Twelve minutes. The timeout message below writes the 12 separately, so change both together.
constexpr auto kLongestPolling = 720'000ms;

// The key is tested before it is read because operator[] on a const JSON object must not be given
// a missing key.
std::optional<std::string> string_member(const Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// One job from submit to its downloaded pictures.
ChannelResult run_job(const ImagenChannel& ch, ImagenState& state, std::string_view task_id) {
  std::vector<std::string> refs;
  bool inlined = false;
  for (const ImagenRefImage& ref : ch.refImages) {
    // An address wins over a local path, and a reference with neither is skipped. Local files
    // travel inside the body as data URLs, and one that cannot be encoded fails the job before
    // anything is submitted.
    if (!ref.url.empty()) {
      refs.push_back(ref.url);
    } else if (!ref.path.empty()) {
      auto encoded = encode_preview(ref.path, 2048, 88);
      if (!encoded) return channel_fail(encoded.error());
      refs.push_back(fmt::format("data:{};base64,{}", encoded->mime, encoded->base64));
      inlined = true;
    }
  }
  Value body = build_generation_body(ch);
  // Overrides the count from the shared body builder: run_async_jobs already starts one job per
  // picture, so passing on n = 4 would ask for four pictures in each of four jobs.
  body["n"] = 1;
  if (!refs.empty()) body["image"] = refs;

  auto submitted = post_json_with_retries(ch.baseUrl + "/images/generations?async=true", ch.apiKey, false, body, 60,
                                          ch.proxyUrl);
  if (!submitted) {
    // The hint about inlined pictures is added only when a local file was really inlined and the
    // service answered 400.
    if (inlined && submitted.error().find("HTTP 400") != std::string::npos)
      return channel_fail(fmt::format(
          "{}（提示：若上游异步接口不支持内联本地参考图，可在「设置 → 文生图」改用同步模式或直接粘贴公网图片 URL）",
          submitted.error()));
    return channel_fail(submitted.error());
  }
  const auto job_id = string_member(*submitted, "id");
  if (!job_id) return channel_fail(fmt::format("异步提交响应缺少任务 id: {}", write_value_head(*submitted, 300)));

  // The id comes from the service, so it is encoded to stay one path segment: "a/b" becomes
  // "a%2Fb".
  const std::string poll_url = fmt::format("{}/tasks/{}", ch.baseUrl, encode_path_segment(*job_id));
  auto agent = http_agent(poll_url, ch.proxyUrl, 30);
  if (!agent) return channel_fail(agent.error());
  const auto started = channel_clock().now();
  // Counts failed polls in a row. It goes up before the outcome is known and returns to zero only
  // after a readable answer, so eleven failures are borne and the twelfth ends the job.
  int failures = 0;
  Value done;
  for (;;) {
    // Pausing at the top also spaces out the retries that `continue` starts, and lets a cancel
    // during the pause stop the next request.
    pause_for(3000ms);
    if (is_task_canceled(state, task_id)) return channel_fail(std::string(kAborted));
    if (channel_clock().now() - started > kLongestPolling)
      return channel_fail(fmt::format("异步任务超时（{} 分钟未完成，task_id={}）", 12, *job_id));
    core::HttpRequest request;
    request.url = poll_url;
    request.headers = {{"Authorization", ch.apiKey}, {"User-Agent", std::string(kUserAgent)}};
    request.total_timeout = 30s;
    auto response = agent->send(request);
    ++failures;
    if (!response) {
      if (failures > 11) return channel_fail(explain_network_error(response.error().message));
      continue;
    }
    const int status = response->status;
    // These statuses would not change by asking again, so they end the job at once; other error
    // statuses count as failed polls.
    if (status == 401 || status == 403) return channel_fail("异步任务轮询鉴权失败（401/403）");
    if (status == 404) return channel_fail(fmt::format("异步任务不存在或已过期（task_id={}）", *job_id));
    if (status >= 400) {
      if (failures > 11)
        return channel_fail(fmt::format("轮询持续失败: {}", error_message(response->body, static_cast<uint16_t>(status))));
      continue;
    }
    auto parsed = read_json(response->body);
    if (!parsed) {
      if (failures > 11) return channel_fail(fmt::format("轮询响应持续解析失败: {}", parsed.error()));
      continue;
    }
    Value answer = std::move(*parsed);
    // A missing or unknown state counts as still running, so such a job is polled until the time
    // limit.
    const auto state_text = string_member(answer, "state");
    if (state_text == "succeeded") {
      done = std::move(answer);
      break;
    }
    if (state_text == "cancelled" || state_text == "failed" || state_text == "error") {
      std::optional<std::string> description;
      if (answer.contains("data")) description = string_member(answer["data"], "description");
      // Prefers `data.description`, then the top-level `message`, then a fixed text.
      const std::string why = task_failure_text(description, answer).value_or("任务执行失败");
      return channel_fail(fmt::format("异步任务失败（state={}）: {}", *state_text, core::first_chars(why, 500)));
    }
    failures = 0;
  }

  // Points into `done`, which must stay unchanged while it is used.
  const Value* images = nullptr;
  if (done.contains("data") && done["data"].is_object() && done["data"].contains("images") &&
      done["data"]["images"].is_array() && !done["data"]["images"].empty())
    images = &done["data"]["images"];
  if (!images) return channel_fail(fmt::format("异步任务声明成功但未返回图片（task_id={}）", *job_id));
  const std::vector<std::string> urls = collect_result_urls(*images);
  const FetchContext fetch{ch.apiKey, ch.proxyUrl, ch.baseUrl, false};
  std::vector<ChannelImage> pictures;
  for (const std::string& url : urls) {
    auto fetched = fetch_result_image(url, fetch);
    // One failed download gives up the pictures already fetched, but all the result addresses go
    // to the error builder.
    if (!fetched) return download_failed_error(fetched.error(), urls);
    pictures.push_back(ChannelImage{std::move(fetched->bytes), std::move(fetched->mime), ""});
  }
  if (pictures.empty()) return channel_fail(fmt::format("异步任务图片缺少 url（task_id={}）", *job_id));
  return pictures;
}

}  // namespace

std::optional<std::string> task_failure_text(std::optional<std::string> text, const Value& answer) {
  // An empty text that is present is still returned; only an absent one falls back to `message`.
  if (text) return text;
  return string_member(answer, "message");
}

// With n = 0 no job is started and the result is an empty list, not a failure.
ChannelResult run_async_jobs(const ImagenChannel& ch, ImagenState& state, std::string_view task_id) {
  std::vector<ChannelImage> all;
  for (uint32_t job = 0; job < ch.n; ++job) {
    if (is_task_canceled(state, task_id)) return channel_fail(std::string(kAborted));
    ChannelResult one = run_job(ch, state, task_id);
    if (auto* failure = std::get_if<ChannelFailure>(&one)) return std::move(*failure);
    for (ChannelImage& image : std::get<std::vector<ChannelImage>>(one)) all.push_back(std::move(image));
  }
  return all;
}

}  // namespace kovra::imagen
