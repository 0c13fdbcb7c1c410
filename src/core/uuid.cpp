/*
 * Makes random UUIDs, with one generator per thread so that no lock is needed, and normalises
 * written ones.
 */
#include "core/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kovra::core {

std::string random_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

namespace {

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  // Each wrapper is accepted only around the 36-character hyphenated form: 9 + 36 = 45 and 36 + 2
  // = 38.
  if (text.size() == 45 && text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing hyphen at these four places and a hyphen anywhere else, leaving
      // exactly 32 characters for the digit check below.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (!hex(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c += 32;
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

std::string random_uuid_hex() {
  std::string id = random_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace kovra::core
