#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <string>

namespace kovra::platform {

namespace {

// A key made of up to three pieces, compared without joining them (a lookup
// allocates nothing but the decompressed file).
struct Key {
  std::array<std::string_view, 3> parts;

  // <0, 0, >0 as `text` sorts before, equal to or after the key.
  int compare(std::string_view text) const {
    for (std::string_view part : parts) {
      const size_t n = std::min(text.size(), part.size());
      if (int c = text.substr(0, n).compare(part.substr(0, n))) return c;
      if (text.size() < part.size()) return -1;
      text.remove_prefix(n);
    }
    return text.empty() ? 0 : 1;
  }
};

const AssetEntry* exact(std::span<const AssetEntry> table, const Key& key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& e, const Key& k) { return k.compare(e.key) < 0; });
  return it != table.end() && key.compare(it->key) == 0 ? &*it : nullptr;
}

}  // namespace

const AssetEntry* resolve_asset(std::string_view path) { return resolve_asset(asset_table(), path); }

const AssetEntry* resolve_asset(std::span<const AssetEntry> table, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  const std::string_view lead = path.starts_with('/') ? "" : "/";
  const bool dir = path.empty() || path.ends_with('/');

  if (const AssetEntry* e = exact(table, {{lead, path, ""}})) return e;
  if (const AssetEntry* e = exact(table, {{lead, path, ".html"}})) return e;
  if (const AssetEntry* e = exact(table, {{lead, path, dir ? "index.html" : "/index.html"}})) return e;
  return exact(table, {{"/index.html", "", ""}});
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  size_t decoded = out.size();
  // An empty buffer still needs a valid pointer.
  uint8_t scratch = 0;
  uint8_t* dest = out.empty() ? &scratch : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.size) {
    return std::nullopt;
  }
  return out;
}

std::optional<Asset> find_asset(std::string_view path) {
  const AssetEntry* entry = resolve_asset(path);
  if (!entry) return std::nullopt;
  auto data = decompress_asset(*entry);
  if (!data) return std::nullopt;
  return Asset{entry->key, entry->mime, std::move(*data)};
}

}  // namespace kovra::platform
