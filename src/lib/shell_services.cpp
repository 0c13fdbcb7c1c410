/*
 * Writes pasted images to uniquely named files and hands web links to the desktop's opener. Both
 * report failure as a Result, and neither keeps state between calls.
 */
#include "lib/shell_services.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/png.hpp"
#include "core/sys_error.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

}  // namespace

Result<fs::path> paste_folder() { return platform::private_temp_dir(); }

Result<std::optional<std::string>> save_clipboard_image(const std::optional<platform::RgbaImage>& image,
                                                        const fs::path& folder) {
  if (!image) return std::optional<std::string>{};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(kovra::system_error_text(ec.value()));
  // Two pastes within one millisecond keep their own files.
  const uint64_t ms = core::now_ms();
  fs::path file = folder / fmt::format("paste-{}.png", ms);
  // symlink_status does not follow links, so even a dangling link counts as a taken name. If
  // paste-5000.png exists, paste-5000-1.png is tried next, then paste-5000-2.png.
  for (int n = 1; fs::exists(fs::symlink_status(file, ec)); ++n) file = folder / fmt::format("paste-{}-{}.png", ms, n);
  KOVRA_TRY(core::write_png_rgba(file, image->width, image->height, image->pixels));
  return std::optional<std::string>(file.string());
}

Status open_external(std::string_view url, std::string_view opener) {
  // The prefix test is case-sensitive and comes before any process is started, so file: or mailto:
  // addresses never reach the opener.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return fail("仅支持 http(s) 链接");
  platform::SpawnOptions options;
  options.program = std::string(opener);
  options.args = {std::string(url)};
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(options);
  // Only a failure to start is reported. Success means the opener is running, not that a page was
  // shown, since its exit status is dropped below.
  if (!child) return fail(fmt::format("打开浏览器失败: {}", child.error()));
  // Not waited for here: a reaper thread collects it when it ends.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

}  // namespace kovra::app
