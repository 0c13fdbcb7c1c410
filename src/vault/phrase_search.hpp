// The ranked vault search without reading the long doclists of a query's
// common trigrams: candidates come from a phrase of its rarest run of
// trigrams, each candidate's text is checked against the whole query as the
// table's own tokenizer folds it, the rows are ordered by bm25's own formula
// and only the rows kept get their excerpt and columns, so the hits are
// those of the plain ranked statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/db.hpp"
#include "vault/search.hpp"

namespace kovra::vault {

// Candidates (as estimated) from which a search checks the best of them
// first, with the sizes of all rows read at once and kept for the searches
// that follow; fewer are all checked where they were read.
inline constexpr double kBestFirstCandidates = 4096;
// Candidates (as estimated) from which the threads that read them take
// several smaller rowid ranges each, in turn.
inline constexpr double kPartedCandidates = 16384;

// The hits of the ranked statement for `trimmed` (three characters or
// more), `resumable` set; none when this way cannot answer (the caller then
// runs the statement). The caller holds the connection's lock.
std::optional<std::vector<VaultHit>> ranked_hits(VaultCore& core, const std::optional<std::string>& project,
                                                 std::string_view trimmed, int64_t limit,
                                                 double best_first_from = kBestFirstCandidates,
                                                 double parted_from = kPartedCandidates);

// A hit from columns 0 to 6 of a search row (project, session, time, role,
// excerpt, title, modification time); none when the row cannot be mapped.
std::optional<VaultHit> hit_of(const core::sqlite::Statement& st);

}  // namespace kovra::vault
