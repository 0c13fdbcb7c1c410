// The embedded front end: every file of the web build, compressed at build
// time into a table sorted by key, and the lookup that answers a page request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovra::platform {

struct AssetEntry {
  std::string_view key;              // URL path: "/index.html", "/assets/main-1a2b3c4d.js"
  std::string_view mime;             // content type
  std::span<const uint8_t> brotli;   // the file as one raw Brotli stream
  size_t size = 0;                   // bytes of the file
};

struct Asset {
  std::string_view key;
  std::string_view mime;
  std::string data;  // the decompressed file
};

// The whole table, sorted by key (byte order). Generated at build time.
std::span<const AssetEntry> asset_table();

// The entry for a request path: the path itself, else with ".html", else
// with "/index.html", else "/index.html". Query and fragment are ignored.
// None only when the table has no index page.
const AssetEntry* resolve_asset(std::string_view path);
// The same over any table sorted by key.
const AssetEntry* resolve_asset(std::span<const AssetEntry> table, std::string_view path);

// The file of an entry; none if its stream is damaged.
std::optional<std::string> decompress_asset(const AssetEntry& entry);

// resolve_asset, then decompress_asset into a new buffer.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace kovra::platform
