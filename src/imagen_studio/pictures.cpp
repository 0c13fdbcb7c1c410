/*
 * Turns files, Base64 text and links into reference images, and serves previews of stored
 * references and task pictures. File and Base64 input is read or decoded and handed to
 * store_ref_image, while a link only becomes a record holding its URL. Previews pass a path check
 * first and are then encoded at a size and quality fixed for each use. Task thumbnails are also
 * kept on disk; thumbnail_file alone forms their names, so lookup, writing and removal agree.
 */
#include "imagen_studio/pictures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/atomic_write.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "imagen/preview_encode.hpp"
#include "imagen/submit.hpp"
#include "imagen_studio/task_commands.hpp"

namespace kovra::imagen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kPng = "image/png";

std::string trimmed(std::string_view s) {
  return std::string(core::trim_unicode_space(s));
}

std::string data_url(std::string_view mime, std::string_view base64) {
  return fmt::format("data:{};base64,{}", mime, base64);
}

// Callers subscript `task.images[index]` with no check of their own, so the bound test must stay:
// with 4 images, 3 passes and 4 fails.
Result<ImagenTask> task_with_picture(ImagenState& state, std::string_view task_id, uint64_t index) {
  auto task = get_task(state, task_id);
  if (!task) return fail(fmt::format("任务不存在: {}", task_id));
  if (index >= task->images.size()) return fail(fmt::format("图片不存在: #{}", index));
  return *task;
}

// A cache file with content; an empty one is made again.
bool usable(const fs::path& file) {
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, which would pass the `> 0` test, so `ec`
  // is looked at last.
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

Result<ImagenRefImage> add_ref_file(std::string_view path) {
  const std::string p = trimmed(path);
  if (p.empty()) return fail(std::string("文件路径不能为空"));
  auto bytes = read_picture_file(p);
  if (!bytes) return fail(fmt::format("读取文件失败: {}", bytes.error()));
  return store_ref_image(*bytes, p);
}

Result<ImagenRefImage> add_ref_bytes(std::string_view name, std::string_view base64) {
  std::string_view text = base64;
  // Drops a data URL's header: "data:image/png;base64,AAAA" leaves "AAAA". Bare Base64 has no
  // comma in its alphabet and passes whole.
  if (auto comma = text.find(','); comma != std::string_view::npos) text = text.substr(comma + 1);
  auto bytes = base64::decode(core::trim_unicode_space(text));
  if (!bytes) return fail(std::string("图片解码失败: Base64 内容无效"));
  return store_ref_image(*bytes, name);
}

Result<ImagenRefImage> add_ref_url(std::string_view url) {
  const std::string link = trimmed(url);
  if (!link.starts_with("http://") && !link.starts_with("https://"))
    return fail(std::string("仅支持 http:// 或 https:// 图片链接"));
  // Without a '?' find gives npos, and substr then keeps the whole link.
  std::string_view before_query = std::string_view(link).substr(0, link.find('?'));
  std::string_view last = before_query.substr(before_query.rfind('/') + 1);
  ImagenRefImage ref;
  ref.id = "url_" + core::random_uuid_hex().substr(0, 10);
  ref.name = last.empty() ? "remote-image.png" : core::first_chars(last, 48);
  ref.url = link;
  // Nothing is fetched here, so the type is a fixed value and not one learnt from the picture.
  ref.mime = std::string(kPng);
  return ref;
}

Result<PictureData> read_ref_image(std::string_view path) {
  auto canonical = KOVRA_TRY(check_material_path(path));
  auto encoded = KOVRA_TRY(encode_preview(canonical, 2048, 90));
  return PictureData{std::move(encoded.base64), std::move(encoded.mime), canonical.string()};
}

Result<std::string> ref_thumbnail(std::string_view path) {
  auto canonical = KOVRA_TRY(check_material_path(path));
  auto encoded = KOVRA_TRY(encode_preview(canonical, 320, 82));
  return data_url(encoded.mime, encoded.base64);
}

Result<PictureData> read_task_image(ImagenState& state, std::string_view task_id, uint64_t index) {
  auto task = KOVRA_TRY(task_with_picture(state, task_id, index));
  const std::string& path = task.images[index].path;
  auto file = KOVRA_TRY(check_picture_path(path));
  auto encoded = KOVRA_TRY(encode_preview(file, 2048, 90));
  // Answers with the path as the task records it, where read_ref_image answers with the canonical
  // one.
  return PictureData{std::move(encoded.base64), std::move(encoded.mime), path};
}

std::optional<fs::path> thumbnail_file(std::string_view task_id, uint64_t index, std::string_view mime) {
  // The id becomes part of a file name, so separators and dots are refused. Id "a-1", index 2 and
  // PNG give "a-1-2.png"; any type other than PNG gets ".jpg", which is why task_thumbnail checks
  // the type before it writes.
  const bool plain = !task_id.empty() && std::all_of(task_id.begin(), task_id.end(), [](char c) {
    return core::is_ascii_alnum(c) || c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  return thumbs_dir() / fmt::format("{}-{}.{}", task_id, index, mime == kPng ? "png" : "jpg");
}

void remove_thumbnails(std::string_view task_id, uint64_t index) {
  std::error_code ec;
  // The type of the cached file is not known here, so both names are tried; a name with no file is
  // no error for fs::remove.
  for (std::string_view mime : {kJpeg, kPng})
    if (auto file = thumbnail_file(task_id, index, mime)) fs::remove(*file, ec);
}

Result<std::string> task_thumbnail(ImagenState& state, std::string_view task_id, uint64_t index) {
  auto task = KOVRA_TRY(task_with_picture(state, task_id, index));
  // A picture elsewhere is refused even when cached; a missing one may still be.
  auto file = check_picture_path(task.images[index].path);
  if (!file && file.error() == kOutsideMaterial) return fail(file.error());
  std::error_code ec;
  fs::create_directories(thumbs_dir(), ec);
  if (ec) return fail(ec.message());
  for (std::string_view mime : {kJpeg, kPng}) {
    const auto cached = thumbnail_file(task_id, index, mime);
    if (!cached || !usable(*cached)) continue;
    auto bytes = KOVRA_TRY(read_picture_file(*cached));
    return data_url(mime, base64::encode(bytes));
  }
  // No cached copy was usable, so the picture itself is needed and the path error held back above
  // now counts.
  if (!file) return fail(file.error());
  auto encoded = KOVRA_TRY(encode_preview(*file, 512, 80));
  // The cache holds raw picture bytes, so the encoder's Base64 is undone before writing.
  auto bytes = base64::decode(encoded.base64);
  if (!bytes) return fail(std::string("Base64 内容无效"));
  // Pictures the encoder could not decode pass through uncached.
  if (auto cache = thumbnail_file(task_id, index, encoded.mime); cache && (encoded.mime == kPng || encoded.mime == kJpeg))
    KOVRA_TRY(app::atomic_write(*cache, *bytes));
  return data_url(encoded.mime, encoded.base64);
}

}  // namespace kovra::imagen
