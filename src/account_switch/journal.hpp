// The intent journal of a credential swap, `agy-switch-journal.json`: how far
// a swap got, by fingerprints only, so that a swap cut off by a crash can be
// finished or undone at the next start.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::account_switch {

// Only moves forward within one swap.
enum class JournalPhase : uint8_t { Prepared, NativeWritten, MirrorWritten };

constexpr std::array<std::pair<JournalPhase, std::string_view>, 3> json_values(JournalPhase) {
  return {{{JournalPhase::Prepared, "prepared"},
           {JournalPhase::NativeWritten, "native_written"},
           {JournalPhase::MirrorWritten, "mirror_written"}}};
}

struct IntentJournal {
  uint32_t version = 1;
  JournalPhase phase = JournalPhase::Prepared;
  std::optional<std::string> f0_sha256;  // none: the keychain held no login
  std::string target_sha256;
  uint64_t updated_at_unix = 0;

  bool operator==(const IntentJournal&) const = default;
  static constexpr std::string_view json_name = "struct IntentJournal";
  static constexpr auto json_fields() {
    using J = IntentJournal;
    return std::tuple{json::required("version", &J::version), json::required("phase", &J::phase),
                      json::field("f0_sha256", &J::f0_sha256), json::required("target_sha256", &J::target_sha256),
                      json::required("updated_at_unix", &J::updated_at_unix)};
  }
};

// The file text: compact, the five keys in order, no final line break.
std::string journal_text(const IntentJournal& journal);

// Strict reading of the file text: exactly one object, unknown keys skipped.
Result<IntentJournal> parse_journal(std::string_view text);

// Replaces the journal whole: a new temporary file beside it, flushed to
// disk, renamed over it. A reader sees the previous journal or the new one.
Status write_journal(const std::filesystem::path& path, const IntentJournal& journal);

// None: no journal file. A failure: the file is there but cannot be read or
// does not hold a journal.
Result<std::optional<IntentJournal>> read_journal(const std::filesystem::path& path);

// Deletes the journal. True when that failed for a reason other than the
// file being absent.
bool remove_journal(const std::filesystem::path& path);

}  // namespace kovra::account_switch
