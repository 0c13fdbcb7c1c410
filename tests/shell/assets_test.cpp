/*
 * Checks the embedded table of compressed web files against the build on disk, and the lookup that
 * serves them. The table tests compare its entries with the dist directory, read afresh from disk,
 * so the test program and the web files must come from the same build. The page tests go through
 * find_asset, which yields decompressed data, while resolve_asset is tried on small hand-made
 * tables, so the path rules are tested apart from the real content. The last test feeds
 * decompress_asset streams that are broken or do not match their stated size.
 */
#include "platform/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kovra::platform::AssetEntry;

namespace {

// The build writes the front end beside the executable: <build>/web/dist.
fs::path dist_dir() { return fs::path(KOVRA_EXE).parent_path() / "web" / "dist"; }

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes unchanged, since the content is compared byte for byte with
  // decompressed assets. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist_dir())) {
    if (entry.is_regular_file()) {
      // Keys take the table's form, with a leading slash and forward slashes: dist/assets/a.js
      // becomes /assets/a.js.
      files["/" + fs::relative(entry.path(), dist_dir()).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// Makes a null result printable, so a failed comparison shows (none) instead of dereferencing a
// null pointer.
std::string key_of(const AssetEntry* e) { return e ? std::string(e->key) : "(none)"; }

}  // namespace

TEST(AssetTable, HoldsEveryFileOfTheWebBuildCompressed) {
  ASSERT_TRUE(fs::is_regular_file(dist_dir() / "index.html")) << dist_dir();
  const auto files = dist_files();
  const auto table = kovra::platform::asset_table();

  std::vector<std::string> keys;
  size_t total = 0;
  for (const AssetEntry& e : table) {
    keys.emplace_back(e.key);
    auto file = files.find(std::string(e.key));
    // The test stops here because the lines below dereference the iterator. Together with the
    // equal counts and the duplicate check after the loop, this proves that the table and the
    // directory hold the same keys.
    ASSERT_NE(file, files.end()) << e.key << " is not in the web build";
    auto data = kovra::platform::decompress_asset(e);
    ASSERT_TRUE(data.has_value()) << e.key;
    EXPECT_EQ(*data, file->second) << e.key;
    EXPECT_EQ(e.size, file->second.size()) << e.key;
    // Brotli can enlarge very small input, so files under 64 bytes only need a stream below 64
    // bytes. A 10-byte file may take 63 bytes, a 1000-byte file at most 999.
    EXPECT_LT(e.brotli.size(), std::max<size_t>(e.size, 64)) << e.key << " is not compressed";
    total += data->size();
  }
  EXPECT_EQ(keys.size(), files.size());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Finds duplicates only because the keys are sorted, which puts equal ones side by side.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

  size_t expected_total = 0;
  for (const auto& [key, data] : files) expected_total += data.size();
  EXPECT_EQ(total, expected_total);

  for (const char* key : {"/index.html", "/preview.html", "/mobile.html", "/velindrox-code.svg", "/.vite/manifest.json"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}

TEST(AssetTable, ContentTypesFollowTheFileKind) {
  std::map<std::string, std::string> by_extension;
  for (const AssetEntry& e : kovra::platform::asset_table()) {
    // Later entries overwrite earlier ones with the same extension, so one type per extension is
    // compared. An extension absent from the table reads as an empty string below and fails its
    // check.
    by_extension[fs::path(std::string(e.key)).extension().string()] = std::string(e.mime);
  }
  EXPECT_EQ(by_extension[".html"], "text/html; charset=utf-8");
  EXPECT_EQ(by_extension[".js"], "text/javascript; charset=utf-8");
  EXPECT_EQ(by_extension[".css"], "text/css; charset=utf-8");
  EXPECT_EQ(by_extension[".svg"], "image/svg+xml");
  EXPECT_EQ(by_extension[".json"], "application/json");
}

TEST(FindAsset, AnswersPagesAndFallsBackToTheMainPage) {
  // A chunk of the real build, whatever its hash.
  std::string chunk;
  for (const AssetEntry& e : kovra::platform::asset_table()) {
    if (e.key.starts_with("/assets/") && e.key.ends_with(".js")) chunk = std::string(e.key);
  }
  // Without a chunk, the cases built from it would test the empty path instead.
  ASSERT_FALSE(chunk.empty());

  struct Case {
    std::string path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/preview", "/preview.html"},
      {"/preview.html", "/preview.html"},
      {"/preview?token=ab", "/preview.html"},
      {"/preview.html#token=ab", "/preview.html"},
      {"preview", "/preview.html"},
      {"/velindrox-code.svg", "/velindrox-code.svg"},
      {chunk, chunk},
      {chunk + "?v=1", chunk},
      {"/settings", "/index.html"},
      {"/projects/abc/sessions", "/index.html"},
      {"/assets/", "/index.html"},
      {"/assets/missing-00000000.js", "/index.html"},
  };
  // Unknown paths, even a missing script under /assets/, get the main page rather than an empty
  // result. Queries and fragments do not take part in the match.
  for (const Case& c : cases) {
    auto asset = kovra::platform::find_asset(c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }

  auto index = kovra::platform::find_asset("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->data, read_file(dist_dir() / "index.html"));
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<title>Velindrox Code</title>"), std::string::npos);
}

// The phone page is one document: its script and styles inline, nothing to load.
TEST(FindAsset, ThePhonePageIsOneSelfContainedDocument) {
  auto page = kovra::platform::find_asset("/mobile.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/mobile.html");
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  const std::string& html = page->data;
  EXPECT_NE(html.find("<title>KOVRA 移动端网关</title>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no"), std::string::npos);
  EXPECT_NE(html.find("<script type=\"module\""), std::string::npos);
  EXPECT_NE(html.find("<style"), std::string::npos);
  for (const char* outside : {"<script src=", " src=\"http", "<link rel=\"stylesheet\"", "<link rel=\"modulepreload\""}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

TEST(ResolveAsset, TriesThePathThenHtmlThenIndexThenTheMainPage) {
  // One byte, because C++ has no zero-length arrays. The entries state size 0 and are only looked
  // up here, never decompressed.
  static constexpr uint8_t kNone[] = {0};
  // Sorted by key, as the generated table is.
  const AssetEntry table[] = {
      {"/docs", "text/plain", kNone, 0},
      {"/docs.html", "text/html", kNone, 0},
      {"/guide.html", "text/html", kNone, 0},
      {"/guide/index.html", "text/html", kNone, 0},
      {"/index.html", "text/html", kNone, 0},
      {"/manual/index.html", "text/html", kNone, 0},
  };
  struct Case {
    const char* path;
    const char* key;
  };
  // Where two entries could match, the order decides: /docs beats /docs.html, and /guide gives
  // /guide.html before /guide/index.html. The paths /doc and /docsx guard against prefix matches
  // with /docs.
  for (const Case& c : std::vector<Case>{
           {"/docs", "/docs"},
           {"/guide", "/guide.html"},
           {"/manual", "/manual/index.html"},
           {"/manual/", "/manual/index.html"},
           {"/manual?x", "/manual/index.html"},
           {"/doc", "/index.html"},
           {"/docsx", "/index.html"},
           {"/", "/index.html"},
       }) {
    EXPECT_EQ(key_of(kovra::platform::resolve_asset(table, c.path)), c.key) << c.path;
  }

  // With no /index.html to fall back on, the lookup ends in a null pointer.
  const AssetEntry no_index[] = {{"/a.html", "text/html", kNone, 0}};
  EXPECT_EQ(kovra::platform::resolve_asset(no_index, "/b"), nullptr);
}

TEST(DecompressAsset, RefusesADamagedStreamOrAWrongSize) {
  const std::string text = "<!doctype html><title>t</title>";
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Used both ways: the encoder reads the capacity from it and writes back the stream's length,
  // which the resize then needs.
  size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &packed_size, packed.data()));
  packed.resize(packed_size);

  EXPECT_EQ(kovra::platform::decompress_asset({"/a", "text/html", packed, text.size()}), text);
  // The stated size must match exactly. The text has 31 bytes, so 30 and 32 are both refused
  // although the stream itself is intact.
  EXPECT_EQ(kovra::platform::decompress_asset({"/a", "text/html", packed, text.size() - 1}), std::nullopt);
  EXPECT_EQ(kovra::platform::decompress_asset({"/a", "text/html", packed, text.size() + 1}), std::nullopt);
  // The first half of a valid stream, so decoding runs out of input before the end.
  std::vector<uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
  EXPECT_EQ(kovra::platform::decompress_asset({"/a", "text/html", cut, text.size()}), std::nullopt);
  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(kovra::platform::decompress_asset({"/a", "text/html", garbage, 4}), std::nullopt);
}
