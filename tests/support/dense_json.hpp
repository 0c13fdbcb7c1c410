// JSON texts of many small values, as a peer that wants a reader's memory
// would send them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::test {

// `before`, an array of `count` copies of `item` (with `blanks` before its
// closing bracket), then `after`.
inline std::string dense_json(std::string_view before, std::string_view item, std::size_t count,
                              std::string_view after = {}, std::size_t blanks = 0) {
  std::string text;
  text.reserve(before.size() + count * (item.size() + 1) + blanks + after.size() + 2);
  (text += before) += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  text.append(blanks, ' ');
  return (text += ']') += after;
}

// The same with as many items as fit in exactly `bytes`.
inline std::string dense_json_filling(std::string_view before, std::string_view item, std::string_view after,
                                      std::size_t bytes) {
  const std::size_t room = bytes - before.size() - after.size() - 2;  // inside the brackets
  const std::size_t count = (room + 1) / (item.size() + 1);
  const std::size_t used = count == 0 ? 0 : count * (item.size() + 1) - 1;
  return dense_json(before, item, count, after, room - used);
}

}  // namespace kovra::test
