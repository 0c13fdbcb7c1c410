/*
 * Reads SQLite's variable-length integers and, built on them, the FTS5 structure record, giving
 * nothing when that record is cut short or its counts disagree.
 */
#include "core/fts5_records.hpp"

#include <sqlite3.h>

namespace kovra::core::fts5 {

bool layout_known() {
  // Version 3.40.1 reports 3040001, which gives 3040.
  return sqlite3_libversion_number() / 1000 == 3040;
}

bool get_varint(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= in.size()) return false;
    const std::uint8_t b = in[at++];
    // Seven bits a byte, highest first: 0x81 0x00 is 128.
    value = (value << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  // Eight bytes gave 56 bits; the ninth gives all eight of its own, making 64.
  if (at >= in.size()) return false;
  value = (value << 8) | in[at++];
  return true;
}

std::optional<Structure> decode_structure(std::span<const std::uint8_t> in) {
  if (in.size() < 4) return std::nullopt;
  Structure s;
  s.cookie = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  std::size_t at = 4;
  std::uint64_t levels = 0, total = 0;
  if (!get_varint(in, at, levels) || !get_varint(in, at, total) || !get_varint(in, at, s.writes) || levels > 64)
    return std::nullopt;
  s.levels = levels;
  for (std::uint64_t l = 0; l < levels; ++l) {
    std::uint64_t merge = 0, count = 0;
    // A level's count above the record's total is refused before its loop runs.
    if (!get_varint(in, at, merge) || !get_varint(in, at, count) || count > total) return std::nullopt;
    if (merge) s.merging = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      Segment seg;
      if (!get_varint(in, at, seg.id) || !get_varint(in, at, seg.first) || !get_varint(in, at, seg.last) ||
          seg.id == 0 || seg.last < seg.first)
        return std::nullopt;
      s.segments.push_back(seg);
    }
  }
  // Bytes left over, or fewer segments than announced, also refuse the record.
  if (at != in.size() || s.segments.size() != total) return std::nullopt;
  return s;
}

}  // namespace kovra::core::fts5
