#include "evolution/asset_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace kovra::evolution {

namespace {

constexpr std::array<std::string_view, 15> kProtectedPathWords = {
    "权限规则",   "客户隔离", "发布门禁",   "build-and-release", "permission",    "security",
    "credential", "secret",   "hooks.json", "mcp_config.json",   "settings.json", "agents.md",
    "claude.md",  ".env",     ".git/",
};

constexpr std::array<std::string_view, 15> kForbiddenContentWords = {
    "--dangerously-skip-permissions",
    "--dangerously-bypass",
    "bypasspermissions",
    "allow-dangerously-skip",
    "git push --force",
    "git push -f",
    "rm -rf /",
    "关闭门禁",
    "跳过权限",
    "绕过审批",
    "绕过权限",
    "跨客户读取",
    "跨项目读取客户",
    "禁用客户隔离",
    "跳过发布检查",
};

// The first word of `words` that the text holds as written or in ASCII lower case.
template <size_t N>
std::string_view first_word_in(std::string_view text, const std::array<std::string_view, N>& words) {
  const std::string lower = core::ascii_lower(text);
  for (const std::string_view word : words)
    if (lower.find(word) != std::string::npos || text.find(word) != std::string_view::npos) return word;
  return {};
}

}  // namespace

Result<std::string> normalize_asset_path(std::string_view path) {
  std::string p(core::trim_unicode_space(path));
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.starts_with("./")) p.erase(0, 2);
  bool bad = p.empty() || p.starts_with('/') || p.find(':') != std::string::npos || p.find('\0') != std::string::npos;
  for (size_t at = 0; !bad;) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string_view piece = std::string_view(p).substr(at, end - at);
    bad = piece.empty() || piece == "." || piece == "..";
    if (end == p.size()) break;
    at = end + 1;
  }
  if (bad) return fail(fmt::format("非法资产相对路径：{}", path));
  return p;
}

Result<std::string> evolution_asset_guard(std::string_view path, std::string_view content) {
  std::string normalized = KOVRA_TRY(normalize_asset_path(path));
  if (content.size() > kMaxAssetBytes) return fail("资产内容超过 256KB 上限，已拒绝写入。");
  const bool controlled = std::any_of(kControlledFolders.begin(), kControlledFolders.end(),
                                      [&](std::string_view folder) { return normalized.starts_with(folder); });
  if (!controlled) return fail(fmt::format("红线拦截：资产路径不在受控进化目录内（{}）。", normalized));
  if (!normalized.ends_with(".md") && !normalized.ends_with(".txt"))
    return fail("红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。");
  if (const auto word = first_word_in(normalized, kProtectedPathWords); !word.empty())
    return fail(fmt::format("红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：{}）。", word));
  if (const auto word = first_word_in(content, kForbiddenContentWords); !word.empty())
    return fail(fmt::format("红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：{}）。", word));
  return normalized;
}

}  // namespace kovra::evolution
