// The records FTS5 keeps in a table's `_data` shadow table, as SQLite 3.40
// writes them: variable-length integers and the structure record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kovra::core::fts5 {

// Record ids: the averages and the structure; a segment's pages sit at the
// segment id shifted above page number, height and doclist-index flag.
inline constexpr std::int64_t kAveragesId = 1;
inline constexpr std::int64_t kStructureId = 10;
inline constexpr int kSegmentIdShift = 37;

// Whether this SQLite writes the records as read here (3.40.x: the structure
// record without the later releases' second form, and the leaf pages).
bool layout_known();

// SQLite's variable-length integer at `at`, which it passes; false when
// the bytes end inside it.
bool get_varint(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& value);

struct Segment {
  std::uint64_t id = 0, first = 0, last = 0;
};

// The structure record: a 4-byte cookie, the level and segment counts, the
// write counter, then per level its merge count and segments.
struct Structure {
  std::uint32_t cookie = 0;
  std::uint64_t writes = 0;
  std::vector<Segment> segments;  // of every level
  std::size_t levels = 0;
  bool merging = false;  // a level is being merged
};

std::optional<Structure> decode_structure(std::span<const std::uint8_t> in);

}  // namespace kovra::core::fts5
