/*
 * Reads and writes the conversation list as one JSON file. Both directions go through load, which
 * tells a missing file from one it cannot decode; listing treats the two alike, while saving first
 * sets a copy of the undecodable one aside.
 */
#include "imagen_studio/conversations.hpp"

#include <fmt/format.h>

#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"

namespace kovra::imagen {

namespace fs = std::filesystem;

namespace {

enum class FileState { missing, readable, unreadable };

struct Loaded {
  FileState state = FileState::missing;
  std::vector<ImagenConversation> list;
};

Loaded load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  const auto text = core::read_utf8_file(file);
  if (!text) return {FileState::unreadable, {}};
  auto list = json::read_text<std::vector<ImagenConversation>>(*text);
  if (!list) return {FileState::unreadable, {}};
  return {FileState::readable, std::move(*list)};
}

}  // namespace

fs::path conversations_file() {
  return app::data_dir() / "imagen" / "conversations.json";
}

std::vector<ImagenConversation> list_conversations() {
  return load(conversations_file()).list;
}

Status save_conversations(const std::vector<ImagenConversation>& conversations) {
  const fs::path file = conversations_file();
  // Encoded before the disk is touched, so a list that cannot be written as JSON leaves the file
  // as it was.
  auto body = json::write(conversations);
  if (!body) return fail(body.error());
  if (load(file).state == FileState::unreadable) {
    // What the listing could not read is kept, not overwritten.
    fs::path aside = file;
    aside += fmt::format(".bad-{}", core::now_ms());
    std::error_code ec;
    // A copy, not a rename: the original stays in place until the atomic write, and a failed copy
    // ends the save with it unchanged.
    fs::copy_file(file, aside, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("保留无法读取的会话文件失败: {}", system_error_text(ec.value())));
  }
  return app::atomic_write(file, json::dump_file(*body));
}

}  // namespace kovra::imagen
