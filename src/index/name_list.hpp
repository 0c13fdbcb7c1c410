// The definition names of one connection's index, in search rank order
// (characters, then bytes), held in memory while the file holds what it
// held when they were read. A short query, which the trigram index cannot
// narrow, walks them instead of the name table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::index {

// By length in characters, then by bytes, as SQLite orders
// `length(name), name`; end to end in one buffer.
struct NameList {
  std::string bytes;
  std::vector<std::uint32_t> ends;
  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    const std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

// The names of definitions (of `kind` when given) as the connection sees
// them now; none when some name is not plain text (invalid UTF-8 or a NUL),
// which LIKE reads differently from bytes. Call inside a read transaction.
Result<std::shared_ptr<const NameList>> names_in_rank_order(core::sqlite::Database& db,
                                                            const std::optional<std::string>& kind);

}  // namespace kovra::index
