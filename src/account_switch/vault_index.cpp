#include "account_switch/vault_index.hpp"

#include "app/atomic_write.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"

namespace kovra::account_switch {

Result<VaultIndexFile> account_index_read(const std::filesystem::path& file) {
  auto text = json_document::read_text(file);
  if (!text) return fail(std::string(kIndexUnreadable));
  if (!*text || core::trim_unicode_space(**text).empty()) return VaultIndexFile{};
  auto index = json::read_text<VaultIndexFile>(**text);
  if (!index || index->schemaVersion > 1) return fail(std::string(kIndexUnreadable));
  return std::move(*index);
}

Status account_index_write(const std::filesystem::path& file, const VaultIndexFile& index) {
  auto value = json::write(index);
  if (!value) return fail(std::string(kIndexWriteFailed));
  if (!app::atomic_write(file, json::dump_file(*value))) return fail(std::string(kIndexWriteFailed));
  return {};
}

}  // namespace kovra::account_switch
