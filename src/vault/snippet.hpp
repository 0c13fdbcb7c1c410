// The excerpt of a ranked vault hit, as the FTS5 snippet() of this SQLite
// (3.40) cuts it from a trigram-tokenised text: `snippet(t, col, '<b>',
// '</b>', '…', 28)` for a query of one phrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra::vault {

// `text` is well-formed UTF-8 without NUL, `chars` the byte offset of each
// of its characters followed by its size (token k spans characters k to
// k+2), `instances` the ascending token positions where the phrase of
// `phrase_tokens` tokens starts.
std::string trigram_snippet(std::string_view text, const std::vector<size_t>& chars, const std::vector<int>& instances,
                            int phrase_tokens);

}  // namespace kovra::vault
