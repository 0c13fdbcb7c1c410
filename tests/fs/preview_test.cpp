// File previews: kinds by extension and content, the two size limits at
// their edges, and special files that must neither hang nor be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/base64.hpp"
#include "fsx/preview.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using fsx::FileContentPreview;
using fsx::Root;

// Checks file previews by writing real files into a temporary directory and comparing the returned
// kind, MIME type, size and content. The helper reads through an unconfined root, so the tests
// that use it see classification, size limits and error texts without any path check in the way.
// The confinement test calls the reader directly with a folder root instead. Tables of cases drive
// the kind and limit tests, and each row writes its file just before reading it.
Result<FileContentPreview> preview(const fs::path& p) { return fsx::read_file_preview(Root::any(), p.string()); }

TEST(Preview, KindsByExtensionAndContent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* kind;
    const char* mime;
  };
  // The zero byte sits at index 8192 here and at index 8191 in early_zero. The first is expected
  // to be text and the second binary, so the pair pins the content check to the first 8192 bytes.
  std::string late_zero(8192, 'a');
  late_zero += '\0';
  std::string early_zero(8191, 'a');
  early_zero += '\0';
  // The length is given because the literal alone would end at its first zero byte and leave just
  // "h".
  const std::string utf16("h\0i\0", 4);
  // Extensions match whatever their case, and a name that is nothing but ".md" counts as having no
  // extension. An image extension decides without a look at the bytes: "x" in a.ico is still an
  // image.
  for (const Case& c : std::vector<Case>{
           {"empty.txt", "", "text", ""},
           {"notes.MD", "# t", "markdown", ""},
           {"x.markdown", "# t", "markdown", ""},
           {".md", "# t", "text", ""},
           {"README", "hi", "text", ""},
           {"photo.JPEG", "\xff\xd8", "image", "image/jpeg"},
           {"a.svg", "<svg/>", "image", "image/svg+xml"},
           {"a.ico", "x", "image", "image/x-icon"},
           {"late.txt", late_zero, "text", ""},
           {"early.txt", early_zero, "binary", ""},
           {"utf16.txt", utf16, "binary", ""},
       }) {
    write_file(dir / c.name, c.bytes);
    auto r = preview(dir / c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->mime, c.mime) << c.name;
    EXPECT_EQ(r->size, c.bytes.size()) << c.name;
    // The floor is in milliseconds; a time in seconds would be about a thousand times smaller and
    // fail here.
    EXPECT_GT(r->mtimeMs, 1'600'000'000'000ull) << c.name;
    if (r->kind == std::string("image")) {
      EXPECT_EQ(r->content, base64::encode(c.bytes)) << c.name;
    }
    if (r->kind == std::string("binary")) {
      EXPECT_EQ(r->content, "") << c.name;
    }
  }
  // The literal is split because a hex escape swallows every hex digit after it, and "b" is one.
  // The invalid byte ff becomes U+FFFD (ef bf bd), while the valid sequence ef bb bf passes
  // unchanged.
  write_file(dir / "bad.txt", "a\xff" "b\xef\xbb\xbf");
  EXPECT_EQ(preview(dir / "bad.txt")->content, "a\xef\xbf\xbd" "b\xef\xbb\xbf");
  auto json = json::write(*preview(dir / "README"));
  ASSERT_TRUE(json);
  // The first 43 characters end inside the name of the time field, so the order of the fields is
  // checked but not the time, which varies.
  EXPECT_EQ(json::dump_compact(*json).substr(0, 43), R"({"kind":"text","content":"hi","mime":"","mt)");
}

TEST(Preview, SizeLimitsAtTheirEdges) {
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t size;
    const char* kind;
  };
  for (const Case& c : std::vector<Case>{
           {"t.txt", fsx::kTextPreviewLimit - 1, "text"},
           {"t.txt", fsx::kTextPreviewLimit, "text"},
           {"t.txt", fsx::kTextPreviewLimit + 1, "toolarge"},
           {"i.png", fsx::kImagePreviewLimit, "image"},
           {"i.png", fsx::kImagePreviewLimit + 1, "toolarge"},
       }) {
    write_file(dir / c.name, std::string(c.size, 'a'));
    auto r = preview(dir / c.name);
    ASSERT_TRUE(r) << c.size << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.name << " " << c.size;
    EXPECT_EQ(r->size, c.size);
    if (r->kind == std::string("toolarge")) {
      EXPECT_EQ(r->content, "");
    }
    if (r->kind == std::string("text")) {
      EXPECT_EQ(r->content.size(), c.size);
    }
    if (r->kind == std::string("image")) {
      // Base64 writes four characters for each three bytes or remainder: 4 bytes give (4 + 2) / 3
      // * 4 = 8 in integer division.
      EXPECT_EQ(r->content.size(), (c.size + 2) / 3 * 4);
    }
  }
}

TEST(Preview, FailuresAreSystemTexts) {
  TempDir dir;
  auto missing = preview(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = preview(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// A FIFO with no writer would block a plain open or read forever, and
// /dev/zero never ends: both are refused without reading.
TEST(Preview, SpecialFilesAreRefusedWithoutHanging) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  // /dev/null would read as an empty file at once, so its row shows that the refusal goes by file
  // type and not by whether a read ends.
  for (fs::path p : {dir / "pipe.txt", fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto pending = std::async(std::launch::async, [p] { return preview(p); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << p;
    auto r = pending.get();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "不是普通文件") << p;
  }
}

TEST(Preview, ConfinedToItsRoot) {
  TempDir dir;
  fs::create_directories(dir / "root");
  write_file(dir / "secret.txt", "s");
  // The link's own path lies inside the root and just its target is outside, so a check of the
  // path text alone would let it through.
  fs::create_symlink(dir / "secret.txt", dir / "root" / "link.txt");
  write_file(dir / "root" / "ok.txt", "ok");
  auto root = Root::folder(dir / "root");
  ASSERT_TRUE(root);
  auto refused = fsx::read_file_preview(*root, (dir / "root" / "link.txt").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("路径超出允许的目录: "));
  EXPECT_EQ(fsx::read_file_preview(*root, (dir / "root" / "ok.txt").string())->content, "ok");
}

}  // namespace
}  // namespace kovra::test
