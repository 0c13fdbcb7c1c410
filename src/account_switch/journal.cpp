#include "account_switch/journal.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kovra::account_switch {

namespace fs = std::filesystem;

namespace {

// Every temporary journal name of this process takes the next number.
std::atomic<uint64_t> g_temp_counter{0};

// A name left by an earlier process with our pid is skipped, never reused;
// this many taken names in a row give up.
constexpr int kTempAttempts = 64;

}  // namespace

std::string journal_text(const IntentJournal& journal) {
  // A record of numbers and texts only: writing it cannot fail.
  return json::dump_compact(json::write(journal).value_or(json::Json::object()));
}

Result<IntentJournal> parse_journal(std::string_view text) {
  return json::read_text<IntentJournal>(text);
}

Status write_journal(const fs::path& path, const IntentJournal& journal) {
  const std::string text = journal_text(journal);

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(system_error_text(ec.value()));

  if (!path.has_filename()) return fail("journal path has no file name");
  const std::string name = path.filename().string();
  if (!core::is_valid_utf8(name)) return fail("journal file name is not valid Unicode");

  const auto pid = platform::current_process_id();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    const uint64_t n = g_temp_counter.fetch_add(1);
    const fs::path temp = folder / fmt::format(".{}.kovra-tmp-{}-{}", name, pid, n);
    auto created = platform::write_new_file_synced(temp, text);
    if (!created) return fail(std::move(created).error());
    if (!*created) continue;  // taken: a leftover of an earlier process
    if (auto renamed = platform::rename_replace(temp, path); !renamed) {
      fs::remove(temp, ec);
      return fail(std::move(renamed).error());
    }
    platform::sync_dir(folder);
    return {};
  }
  return fail("no free temporary journal name");
}

Result<std::optional<IntentJournal>> read_journal(const fs::path& path) {
  auto text = KOVRA_TRY(json_document::read_text(path));
  if (!text) return std::optional<IntentJournal>{};
  return std::optional<IntentJournal>(KOVRA_TRY(parse_journal(*text)));
}

bool remove_journal(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec && ec != std::errc::no_such_file_or_directory;
}

}  // namespace kovra::account_switch
