/*
 * Turns a submission request and the image settings into a stored task with a worker started on
 * it. submit_task copies the settings, and prepare_task then checks the request and builds two
 * things from them: the task record, which keeps what was typed, and the channel, which carries
 * the styled prompt and the connection values for the worker. Nothing enters the store until every
 * check has passed, but reference pictures taken in before a failure stay in the refs folder. The
 * task is then appended under task_mu, saved, announced and handed to its worker, in that order.
 */
#include "imagen/submit.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/atomic_write.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "imagen/image_info.hpp"
#include "imagen/images_api.hpp"
#include "imagen/worker.hpp"
#include "platform/digest.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

std::string strip_trailing_slashes(std::string_view text) {
  std::string s = trimmed(text);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// One leading '+' is allowed, then digits alone: "+16" gives 16, while "" and "+" give nothing.
// The bound is tested after each digit, so n cannot overflow on a long string and the cast to 32
// bits loses nothing.
std::optional<uint32_t> small_number(std::string_view side) {
  if (side.starts_with('+')) side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : side) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 1'000'000) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

// Drops blanks and lowers the case, reads the rest as "auto", a ratio or a pixel size, then fits
// the sides to the limits. Traced: "4096x4096" has r = 1, is cut to 3840 a side, still exceeds
// 8294400 pixels, and is scaled by sqrt(0.5625) = 0.75 to "2880x2880" with clamped set.
std::optional<SizeResult> resolve_size(std::string_view text) {
  std::string s;
  const std::string_view t = core::trim_unicode_space(text);
  for (size_t i = 0; i < t.size();) {
    if (t[i] == ' ' || t[i] == '\t') {
      ++i;
    } else if (t.substr(i, 2) == "\xC3\x97") {
      s += 'x';
      // The multiplication sign is two bytes in UTF-8, so both are passed over: "1024×768" is read
      // as "1024x768".
      i += 2;
    } else {
      const char c = t[i++];
      s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (s.empty() || s == "auto") return SizeResult{"auto", 0, 0, false};

  double w = 0;
  double h = 0;
  bool ratio = false;
  uint32_t given_w = 0;
  uint32_t given_h = 0;
  if (auto colon = s.find(':'); colon != std::string::npos) {
    const std::string_view a_text = std::string_view(s).substr(0, colon);
    const std::string_view b_text = std::string_view(s).substr(colon + 1);
    auto a = small_number(a_text);
    auto b = small_number(b_text);
    // Each side has one or two characters and a value from 1 to 64; the longer side is then set to
    // 2048, so "9:16" becomes 1152 by 2048. Text that misses these bounds, such as "100:1", falls
    // through to the pixel form and fails there for want of an 'x'.
    if (a_text.size() >= 1 && a_text.size() <= 2 && b_text.size() >= 1 && b_text.size() <= 2 && a && b && *a >= 1 &&
        *a <= 64 && *b >= 1 && *b <= 64) {
      ratio = true;
      if (*a >= *b) {
        w = 2048, h = 2048.0 * *b / *a;
      } else {
        w = 2048.0 * *a / *b, h = 2048;
      }
    }
  }
  if (!ratio) {
    const auto x = s.find('x');
    if (x == std::string::npos) return std::nullopt;
    auto a = small_number(std::string_view(s).substr(0, x));
    auto b = small_number(std::string_view(s).substr(x + 1));
    // Splitting at the first 'x' leaves any further one in the second half, where small_number
    // rejects it: "1024x768x2" is no size.
    if (!a || !b || *a < 64 || *a > 4096 || *b < 64 || *b > 4096) return std::nullopt;
    given_w = *a, given_h = *b;
    w = *a, h = *b;
  }

  double short_side = std::min(w, h);
  double long_side = std::max(w, h);
  const double r = long_side / short_side;
  if (r <= 3) {
    // The short side is raised first, with the ratio kept: 300x200 becomes 768x512. Capping the
    // long side afterwards cannot undo that, because with r at most 3 the short side is still at
    // least 1280.
    short_side = std::max(short_side, 512.0);
    long_side = short_side * r;
    if (long_side > 3840) {
      long_side = 3840;
      short_side = 3840 / r;
    }
  } else {
    // Shapes longer than 3:1 are not scaled but replaced by this fixed one, so 2048x512 (r = 4)
    // gives 1536x512.
    long_side = 1536;
    short_side = 512;
  }
  if (short_side * long_side > 8294400) {
    const double k = std::sqrt(8294400 / (short_side * long_side));
    short_side *= k;
    long_side *= k;
  }
  const double fw = h <= w ? long_side : short_side;
  const double fh = h <= w ? short_side : long_side;
  const auto round16 = [](double v) {
    // Rounding goes down to a multiple of 16, so it cannot push the size back over the pixel
    // limit: 1000 becomes 992.
    double f = std::floor(v / 16) * 16;
    return static_cast<uint32_t>(std::clamp(f, 64.0, 4096.0));
  };
  SizeResult out;
  out.width = round16(fw);
  out.height = round16(fh);
  out.pixels = fmt::format("{}x{}", out.width, out.height);
  constexpr double kEps = 2.220446049250313e-16;
  // A ratio is compared before rounding, so the step to a multiple of 16 does not itself count as
  // clamping. A typed pixel size is compared with the final result, so there it does.
  out.clamped = ratio ? (std::abs(fw - w) > kEps || std::abs(fh - h) > kEps)
                      : (out.width != given_w || out.height != given_h);
  return out;
}

// Names the file by the first 16 hex digits of the content's SHA-256, so the same bytes submitted
// again give the same id and reuse the file already there.
Result<ImagenRefImage> store_ref_image(std::string_view bytes, std::string_view source_path) {
  if (bytes.empty()) return fail("参考图内容为空");
  if (bytes.size() > 25165824) return fail(fmt::format("参考图超过体积上限（最大 {} MB）", 24));
  const std::string h = platform::sha256_hex(bytes).substr(0, 16);
  const std::string mime(sniff_image_mime(bytes));
  const std::string ext = mime == "image/jpeg" ? "jpg" : mime == "image/webp" ? "webp" : mime == "image/gif" ? "gif" : "png";
  std::error_code ec;
  fs::create_directories(refs_dir(), ec);
  if (ec) return fail(fmt::format("创建参考图目录失败: {}", ec.message()));
  const fs::path file = refs_dir() / fmt::format("{}.{}", h, ext);
  if (!fs::exists(file, ec)) {
    // Whole or not at all: a torn file under the content's name would stand
    // for that picture in every later intake.
    auto written = app::atomic_write(file, bytes);
    if (!written) return fail(fmt::format("保存参考图失败: {}", written.error()));
  }
  ImagenRefImage ref;
  ref.id = "ref_" + h;
  std::string name;
  if (!source_path.empty()) {
    const std::string file_name = fs::path(std::string(source_path)).filename().string();
    // A file name that is not valid UTF-8, or is blank, gives way to one built from the hash and
    // extension.
    if (core::is_valid_utf8(file_name)) name = trimmed(file_name);
  }
  ref.name = name.empty() ? fmt::format("ref-{}.{}", h, ext) : name;
  ref.path = file.string();
  ref.mime = mime;
  // When the dimensions cannot be read, the reference is still accepted and its width and height
  // stay 0.
  if (auto size = read_image_size(bytes)) {
    ref.width = size->width;
    ref.height = size->height;
  }
  return ref;
}

std::string images_api_base(std::string_view text) {
  std::string s = strip_trailing_slashes(text);
  if (s.size() > 2 && s.ends_with("/v1")) return s;
  return s + "/v1";
}

// Accepts an address that already reaches into the models path and cuts it back:
// "host/v1/models/abc" becomes "host/v1" and then "host/v1beta". One containing
// "/publishers/google" gets no version added.
std::string gemini_base(std::string_view text) {
  std::string s = strip_trailing_slashes(text);
  if (auto at = s.find("/models/"); at != std::string::npos) {
    s.resize(at);
    while (s.ends_with('/')) s.pop_back();
  } else if (s.ends_with("/models")) {
    s.resize(s.size() - 7);
    while (s.ends_with('/')) s.pop_back();
  }
  if (s.find("/publishers/google") != std::string::npos) return s;
  if (s.ends_with("/v1beta")) return s;
  if (s.ends_with("/v1")) return s.substr(0, s.size() - 3) + "/v1beta";
  return s + "/v1beta";
}

// Has three outcomes: blank text succeeds with no value, a JSON object succeeds with it, and
// anything else fails. Callers must test the Result before looking at the optional inside.
Result<std::optional<Value>> parse_extra_body(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  if (t.empty()) return std::optional<Value>{};
  Value parsed;
  try {
    parsed = Value::parse(t);
  } catch (const Value::exception& e) {
    return fail(fmt::format("自定义请求体 JSON 不合法: {}", e.what()));
  }
  if (!parsed.is_object()) return fail("自定义请求体必须是 JSON 对象");
  return std::optional<Value>(std::move(parsed));
}

Result<Prepared> prepare_task(const ImagenSettings& settings, const SubmitReq& req, std::string_view source) {
  if (core::trim_unicode_space(settings.baseUrl).empty() || core::trim_unicode_space(settings.apiKey).empty())
    return fail("尚未配置文生图接口：请在「设置 → 文生图」填写接口地址与密钥");
  const std::string prompt = trimmed(req.prompt);
  if (prompt.empty()) return fail("提示词不能为空");
  // The limit applies to the typed prompt alone; a style fragment joined on later is not counted.
  if (core::char_count(prompt) > 16000) return fail(fmt::format("提示词超长（上限 {} 字符）", 16000));

  std::string channel_prompt = prompt;
  std::string style_name;
  if (const std::string x = trimmed(req.stylePresetId); !x.empty()) {
    for (const ImagenStylePreset& preset : settings.stylePresets) {
      // The first enabled preset matching by id or name wins. An unknown or disabled one is no
      // error: the prompt goes on without a style.
      if (!preset.enabled || (preset.id != x && preset.name != x)) continue;
      style_name = preset.name;
      if (const std::string fragment = trimmed(preset.promptFragment); !fragment.empty())
        channel_prompt = fmt::format("{}, {}", prompt, fragment);
      break;
    }
  }

  std::string size_text = trimmed(req.size);
  if (size_text.empty()) size_text = trimmed(settings.size);
  auto size = resolve_size(size_text);
  if (!size) return fail(fmt::format("尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: {}", size_text));

  uint32_t n = 1;
  // Zero means the count was not given, so the settings' default applies, and 1 if that is zero
  // too. Larger counts are cut to 4 rather than refused.
  if (req.n > 0) {
    n = std::min<uint32_t>(req.n, 4);
  } else if (settings.defaultN > 0) {
    n = std::min<uint32_t>(settings.defaultN, 4);
  }

  std::string model = trimmed(req.model);
  if (model.empty()) model = trimmed(settings.model);
  if (model.empty()) return fail("模型不能为空");

  std::vector<ImagenRefImage> refs;
  for (const std::string& raw : req.refImages) {
    const std::string entry = trimmed(raw);
    if (entry.empty()) continue;
    // Tested after blank entries are skipped, so they do not use up a place; a fifth real entry
    // fails the whole submission.
    if (refs.size() >= 4) return fail(fmt::format("参考图最多支持 {} 张", 4));
    if (entry.starts_with("http://") || entry.starts_with("https://")) {
      ImagenRefImage ref;
      ref.id = "url_" + core::random_uuid_hex().substr(0, 10);
      // The query is cut off before the last segment is taken as the name: "/a/cat.jpg?x=1" gives
      // "cat.jpg". The picture is not fetched here, so path stays empty and url holds the full
      // entry.
      std::string_view cut = std::string_view(entry).substr(0, entry.find('?'));
      const std::string_view name = cut.substr(cut.rfind('/') + 1);
      ref.name = name.empty() ? "remote-image.png" : std::string(name);
      ref.url = entry;
      ref.mime = "image/png";
      refs.push_back(std::move(ref));
      continue;
    }
    auto bytes = read_reference_file(entry);
    if (!bytes) {
      // The size failure is passed on as it stands, without the entry's path. It is recognised by
      // its opening words, so this test depends on that wording.
      if (bytes.error().starts_with("参考图超过")) return fail(bytes.error());
      return fail(fmt::format("读取参考图失败（{}）: {}", entry, bytes.error()));
    }
    // Empty content is let through here because store_ref_image has its own message for it.
    if (source == "mcp" && !bytes->empty() && !looks_like_image(*bytes))
      return fail(fmt::format("参考图不是图片文件: {}", entry));
    auto ref = store_ref_image(*bytes, entry);
    if (!ref) return fail(ref.error());
    refs.push_back(std::move(*ref));
  }

  Prepared out;
  ImagenChannel& ch = out.channel;
  if (settings.mode == "gemini") {
    ch.mode = "gemini";
    ch.baseUrl = gemini_base(settings.baseUrl);
  } else {
    // Any mode other than "gemini" and "async" is treated as "sync".
    ch.mode = settings.mode == "async" ? "async" : "sync";
    ch.baseUrl = images_api_base(settings.baseUrl);
  }
  ch.apiKey = trimmed(settings.apiKey);
  ch.proxyUrl = trimmed(settings.proxyUrl);
  auto extra = parse_extra_body(settings.extraBody);
  if (!extra) return fail(extra.error());
  ch.extraBody = std::move(*extra);

  ImagenTask& task = out.task;
  task.id = core::random_uuid_hex().substr(0, 12);
  task.prompt = prompt;
  task.model = model;
  task.size = size_text.empty() ? "auto" : size_text;
  task.quality = "auto";
  task.n = n;
  task.status = std::string(kQueued);
  task.source = std::string(source);
  task.createdAt = core::now_ms();
  task.resolvedSize = size->pixels;
  // Compares text, so "2048x2048" is unadjusted, while "16:9", resolved to "2048x1152", counts as
  // adjusted. "auto" never does.
  task.sizeAdjusted = size->pixels != task.size && size->pixels != "auto";
  task.styleName = style_name;
  task.conversationId = trimmed(req.conversationId);
  // This must stay a copy: the same list is moved into the channel below.
  task.refImages = refs;

  ch.model = model;
  ch.prompt = channel_prompt;
  ch.size = task.size;
  ch.resolvedSize = size->pixels;
  ch.n = n;
  ch.refImages = std::move(refs);
  ch.guardRefUrls = source == "mcp";
  return out;
}

Result<ImagenTask> submit_task(app::App& app, ImagenState& state, const SubmitReq& req, std::string_view source) {
  auto* app_state = app.try_state<app::AppState>();
  if (!app_state) return fail("应用状态尚未就绪");
  // The settings are copied under the configuration lock; reference files
  // are read after it is released.
  const ImagenSettings settings = app_state->with_config([](app::Config& c) { return c.settings.imagen; });
  auto prepared = prepare_task(settings, req, source);
  if (!prepared) return fail(prepared.error());
  // The event and the return value use this copy, because the stored record may be changed by
  // others once the lock is released.
  ImagenTask task = prepared->task;
  {
    std::lock_guard lock(state.task_mu);
    state.tasks.push_back(task);
  }
  // save_tasks locks task_mu itself, so the block above has to end first or this thread would
  // deadlock. A failed save does not stop the submission; the task still runs from memory.
  save_and_report(state);
  emit_task_event(app, task);
  // Started after the event, so the queued state is announced before the worker can change it. The
  // worker gets the id, since a later push_back may move the records in the vector.
  start_worker(app, state, task.id, std::move(prepared->channel));
  return task;
}

}  // namespace kovra::imagen
