// The ranked vault search without reading the long doclists of a query's
// common trigrams: candidates come from a phrase of its rarest run of
// trigrams, each is checked against the whole query as the table's own
// tokenizer folds it, and the rows are ordered by bm25's own formula, so the
// rows and their order are those of the plain MATCH statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace kovra::vault {

// The rowids that "WHERE vault_fts MATCH <phrase of trimmed> AND (project
// filter) ORDER BY bm25(vault_fts) LIMIT limit" yields, in that order; none
// when this way cannot answer (the caller then runs that statement). The
// caller holds the connection's lock and an open read transaction.
std::optional<std::vector<int64_t>> ranked_rowids(core::sqlite::Database& db, const std::optional<std::string>& project,
                                                  std::string_view trimmed, int64_t limit);

// The tokenizer "vault_hits" of the table a search copies its hits to: the
// trigram tokenizer, except that when rows are indexed every token that is
// not one of the current query's is written as one placeholder. Positions,
// sizes and the query's instances stay those of the trigram tokenizer, the
// index stays tiny. Registered once per connection; the query is set before
// each copy.
bool hits_tokenizer_ready(core::sqlite::Database& db);
bool set_hits_query(core::sqlite::Database& db, std::string_view trimmed);

}  // namespace kovra::vault
