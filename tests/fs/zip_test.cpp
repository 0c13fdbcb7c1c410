// Zip and unzip on real archives: the entries written, and archives built
// here with libzip whose entries try to leave the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <random>
#include <vector>

#include "fsx/jobs.hpp"
#include "fsx/zip.hpp"
#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using fsx::Root;

// Tests packing and unpacking with real archives on disk. Fixture archives are built straight
// through libzip, so the unpacker can be given hostile names and odd modes, and a small reader
// lists what the packer wrote. Each test that touches files gets a fresh temporary directory; the
// unpacking tests also get a destination and a neighbouring folder that entries must not reach.
// Expected modes of unpacked files pass through the current umask, so the checks do not depend on
// the machine's setting.
struct FixtureEntry {
  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode{};  // full st_mode (type and bits)
  bool dir = false;
};

// An archive with exactly these entries, names taken as they are.
void make_zip(const fs::path& path, const std::vector<FixtureEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  // libzip does not copy a buffer passed with a last argument of 0, and it reads the sources when
  // zip_close writes the archive. The bytes must therefore live until then. The reserve matters
  // too: growing the vector would move short strings, whose characters lie inside the string
  // object, and leave libzip with stale pointers.
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const FixtureEntry& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), 0);
    } else {
      keep.push_back(e.data);
      zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, 0);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    if (e.unix_mode) {
      // The Unix mode sits in the upper 16 bits of the external attributes, so S_IFREG | 0600 is
      // shifted up by 16. An entry without a mode keeps what libzip writes by default.
      ASSERT_EQ(zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

struct ReadEntry {
  int32_t method = 0;
  uint32_t mode = 0;
  std::tm time{};
  uint64_t size = 0;
};

// Entries are keyed by name, so they come out sorted and not in archive order, and two entries
// with the same name would count as one.
std::map<std::string, ReadEntry> read_zip(const fs::path& path) {
  std::map<std::string, ReadEntry> out;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << "code " << code;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    ReadEntry e;
    e.method = st.comp_method;
    e.size = st.size;
    // Zip times carry no zone and libzip reads them as local time. Converting back with
    // localtime_r returns the stored fields in any time zone.
    localtime_r(&st.mtime, &e.time);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attributes);
    e.mode = attributes >> 16;
    out[st.name] = e;
  }
  // Nothing was changed, so the archive is closed without writing.
  zip_discard(za);
  return out;
}

// The umask can be read just by setting it, so it is set to 0 and put back at once. With a mask of
// 022 a mode of 0666 becomes 0644; with 077, 0755 becomes 0700.
mode_t umasked(mode_t mode) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// lstat reports on a link itself and not on its target. The mask 07777 keeps the setuid, setgid
// and sticky bits, so one that survived unpacking would show up in a comparison.
uint32_t mode_bits(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Zip : public ::testing::Test {
 protected:
  std::string p(const fs::path& rel) const { return (dir / rel).string(); }
  TempDir dir;
};

TEST_F(Zip, PacksAFolderWithFixedTimesModesAndMethods) {
  fs::create_directories(dir / "w" / "proj" / "src");
  fs::create_directories(dir / "out");
  write_file(dir / "w" / "proj" / "a.txt", std::string(5000, 'a'));
  write_file(dir / "w" / "proj" / "src" / "m.rs", "fn main() {}");
  ::chmod((dir / "w" / "proj" / "a.txt").c_str(), 0700);
  // Links are left out of the archive, so this one must be missing from the names below.
  fs::create_symlink("a.txt", dir / "w" / "proj" / "link");

  auto made = fsx::zip_paths(Root::any(), {p("w/proj")}, p("out/proj.zip"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, p("out/proj.zip"));
  auto entries = read_zip(dir / "out" / "proj.zip");
  std::vector<std::string> names;
  for (const auto& [name, e] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"proj/", "proj/a.txt", "proj/src/", "proj/src/m.rs"}));
  for (const auto& [name, e] : entries) {
    const bool folder = name.ends_with('/');
    EXPECT_EQ(e.method, folder ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << name;
    // The source a.txt was given mode 0700, yet its entry must say 0644: modes in the archive are
    // fixed and not taken from the disk.
    EXPECT_EQ(e.mode, folder ? (S_IFDIR | 0755u) : (S_IFREG | 0644u)) << name;
    // tm_year counts from 1900 and tm_mon from 0, so 80, 0 and 1 mean 1 January 1980, the earliest
    // date a zip entry's DOS time can hold.
    EXPECT_EQ(e.time.tm_year, 80) << name;
    EXPECT_EQ(e.time.tm_mon, 0) << name;
    EXPECT_EQ(e.time.tm_mday, 1) << name;
    EXPECT_EQ(e.time.tm_hour, 0) << name;
  }
  EXPECT_EQ(entries["proj/a.txt"].size, 5000u);

  // The system's unzip agrees the archive is sound.
  platform::RunOptions check;
  check.program = "unzip";
  // The -t option makes unzip read every entry and check its CRC without extracting.
  check.args = {"-tq", p("out/proj.zip")};
  auto tested = platform::run(check);
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(tested->exit_code, 0) << tested->stdout << tested->stderr;

  // An existing archive is never overwritten.
  auto again = fsx::zip_paths(Root::any(), {p("w/proj/a.txt")}, p("out/proj.zip"));
  ASSERT_TRUE(again) << again.error();
  // The number goes before the extension, and the first archive must still have its four entries.
  EXPECT_EQ(*again, p("out/proj (2).zip"));
  EXPECT_EQ(read_zip(dir / "out" / "proj.zip").size(), 4u);
}

TEST_F(Zip, EmptyListsLinksOnlyAndDuplicates) {
  write_file(dir / "x.txt", "x");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_file(dir / "a" / "x.txt", "A");
  write_file(dir / "b" / "x.txt", "B");
  fs::create_symlink(dir / "x.txt", dir / "only-link");

  auto empty = fsx::zip_paths(Root::any(), {}, p("empty.zip"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(read_zip(dir / "empty.zip").empty());
  // An archive without entries is just the end of central directory record, which takes 22 bytes
  // when it has no comment.
  EXPECT_EQ(fs::file_size(dir / "empty.zip"), 22u);

  // A link named directly as a source is skipped as well, and skipping all there is counts as
  // success with an empty archive.
  auto links = fsx::zip_paths(Root::any(), {p("only-link")}, p("links.zip"));
  ASSERT_TRUE(links) << links.error();
  EXPECT_TRUE(read_zip(dir / "links.zip").empty());

}

// A failure part way leaves no archive behind, neither a partial one nor the
// empty file reserved for it.
TEST_F(Zip, AFailedArchiveIsRemoved) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "out");
  write_file(dir / "a" / "x.txt", "A");
  write_file(dir / "b" / "x.txt", "B");
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // In the first case both files would get the entry name x.txt. In the second the folder is fine
  // and the other path fails: reading /proc/self/mem starts at address 0, which is not mapped.
  const Case cases[] = {
      {{p("a/x.txt"), p("b/x.txt")}, "File already exists"},
      // A regular file that fails to read even as root, found only when the
      // archive is written.
      {{p("a"), "/proc/self/mem"}, "Read error: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = fsx::zip_paths(Root::any(), c.paths, p("out/x.zip"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The whole folder has to be empty, so a temporary file left under another name would fail the
    // test too.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

TEST_F(Zip, RefusalsInTheirOrder) {
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "f.txt", "f");
  struct Case {
    std::vector<std::string> paths;
    std::string dest, expected;
  };
  // Rows about the destination use an existing source, so the refusal must come from the
  // destination. A bare "out.zip" has an empty parent, which is why its message ends after the
  // colon, and "src/.." ends in a component that cannot name a file.
  for (const Case& c : std::vector<Case>{
           {{"/"}, p("o.zip"), "不允许对磁盘根目录执行此操作"},
           {{"rel.txt"}, p("o.zip"), "不允许对磁盘根目录执行此操作"},
           {{p("src/f.txt"), p("missing")}, p("o.zip"), "源不存在: " + p("missing")},
           {{p("src")}, "/", "目标路径无父目录"},
           {{p("src")}, p("nowhere/x.zip"), "目标目录不存在: " + p("nowhere")},
           {{p("src")}, "out.zip", "目标目录不存在: "},
           {{p("src")}, p("src/.."), "目标不是文件路径"},
           {{p("src")}, p("src/inner.zip"), "压缩包不能放在要压缩的文件夹内"},
       }) {
    auto r = fsx::zip_paths(Root::any(), c.paths, c.dest);
    ASSERT_FALSE(r) << c.dest;
    EXPECT_EQ(r.error(), c.expected) << c.dest;
  }
  // The refusal has to come before any output file is created, or the packer would find its own
  // archive among the sources.
  EXPECT_FALSE(fs::exists(dir / "src" / "inner.zip"));
}

TEST(ZipNames, SafeEntryComponents) {
  using V = std::vector<std::string>;
  // nullopt means the whole name is refused; otherwise the list holds the components to create
  // below the destination.
  struct Case {
    std::string name;
    std::optional<V> expected;
  };
  // Both slashes separate, while empty and "." components vanish. A ".." drops the component
  // before it, and one with nothing to drop refuses the name: in "a/../../evil.txt" the first
  // drops "a" and the second finds nothing. Leading separators, drive prefixes and zero bytes are
  // refused outright.
  for (const Case& c : std::vector<Case>{
           {"a/b.txt", V{"a", "b.txt"}},
           {"a/../b.txt", V{"b.txt"}},
           {"./a//b/", V{"a", "b"}},
           {"sub\\win.txt", V{"sub", "win.txt"}},
           {"../evil.txt", std::nullopt},
           {"a/../../evil.txt", std::nullopt},
           {"a\\..\\..\\evil.txt", std::nullopt},
           {"/abs.txt", std::nullopt},
           {"\\abs.txt", std::nullopt},
           {"\\\\server\\share\\x", std::nullopt},
           {"C:/x.txt", std::nullopt},
           {"c:x.txt", std::nullopt},
           {std::string("a\0b", 3), std::nullopt},
       }) {
    EXPECT_EQ(fsx::safe_entry_components(c.name), c.expected) << c.name;
  }
}

class Unzip : public ::testing::Test {
 protected:
  // Member initializers run before this body and in the order of declaration, so dir exists before
  // dest and outside are derived from it. Moving dir below them would break that.
  Unzip() {
    fs::create_directories(dest);
    fs::create_directories(outside);
  }
  Result<std::string> unzip(const std::vector<FixtureEntry>& entries, const fsx::UnzipLimits& limits = {}) {
    // The counter gives each archive its own name, so a test can unpack several in turn without
    // reusing a file.
    const fs::path archive = dir / ("fixture-" + std::to_string(++count_) + ".zip");
    make_zip(archive, entries);
    return fsx::unzip_into(Root::any(), archive.string(), dest.string(), limits);
  }
  TempDir dir;
  fs::path dest = dir / "dest";
  fs::path outside = dir / "outside";
  int count_ = 0;
};

TEST_F(Unzip, EntriesThatWouldLeaveTheDestinationAreSkipped) {
  std::mt19937_64 rng(std::random_device{}());
  // The random number keeps a file left in /tmp by something else from being taken for an escaped
  // entry.
  const std::string absolute = "/tmp/kovra-slip-" + std::to_string(rng()) + ".txt";
  auto r = unzip({{"../evil.txt", "E"},
                  {"../outside/evil2.txt", "E"},
                  {absolute, "E"},
                  {"C:/x.txt", "E"},
                  {"a\\..\\..\\evil3.txt", "E"},
                  {"a/../b.txt", "B"},
                  {"ok/in.txt", "I"},
                  {"sub\\win.txt", "W"}});
  // A refused name is passed over and does not fail the call, so the good entries after it must
  // still arrive.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dest.string());
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  EXPECT_FALSE(fs::exists(outside / "evil2.txt"));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(dir / "evil3.txt"));
  // On Linux "C:" is an ordinary folder name, so without the drive check this folder would appear
  // in the destination.
  EXPECT_FALSE(fs::exists(dest / "C:"));
  EXPECT_EQ(read_file(dest / "b.txt"), "B");
  EXPECT_EQ(read_file(dest / "ok" / "in.txt"), "I");
  EXPECT_EQ(read_file(dest / "sub" / "win.txt"), "W");
  // Names are reduced before any folder is made: "a/../b.txt" becomes "b.txt", and no folder "a"
  // is created on the way.
  EXPECT_FALSE(fs::exists(dest / "a"));
}

// Links already in the destination are never followed: neither a folder
// link on the way nor a file link at the end.
TEST_F(Unzip, LinksAlreadyInTheDestinationAreNotFollowed) {
  write_file(outside / "target.txt", "original");
  fs::create_directory_symlink(outside, dest / "link");
  fs::create_symlink(outside / "target.txt", dest / "file-link");

  // Unlike a name that climbs out, a link in the way fails the whole call. The link is refused as
  // a folder even though it points to a real one.
  auto through_dir = unzip({{"link/pwned.txt", "P"}});
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(outside / "pwned.txt"));

  auto onto_file = unzip({{"file-link", "P"}});
  ASSERT_FALSE(onto_file);
  // This is the error the system gives when a file is opened without following a link in the last
  // component.
  EXPECT_EQ(onto_file.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(outside / "target.txt"), "original");

  // Folder entries take a different route from files, so they are tried separately; creating
  // link/x must not make x in the outside folder.
  auto dir_entry = unzip({{"link/", "", std::nullopt, true}, {"link/x/", "", std::nullopt, true}});
  ASSERT_FALSE(dir_entry);
  EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(Unzip, LinkEntriesBecomePlainFilesAndModesAreNarrowed) {
  // Zip stores a link's target as the entry's data, so "sym" becomes a file whose text is that
  // target. Its execute bits are not kept, while tool.sh keeps them but loses setuid and write
  // access for others. The owner-only modes are not preserved either: 0600 comes out as 0644 and
  // the folder's 0700 as 0755, each before the umask.
  auto r = unzip({{"sym", "/etc/passwd", S_IFLNK | 0777},
                  {"tool.sh", "#!/bin/sh\n", S_IFREG | 04777},
                  {"plain.txt", "p", S_IFREG | 0600},
                  {"dosfile.txt", "d", std::nullopt},
                  {"dir/", "", S_IFDIR | 0700, true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(dest / "sym"));
  EXPECT_EQ(read_file(dest / "sym"), "/etc/passwd");
  EXPECT_EQ(mode_bits(dest / "sym"), umasked(0644));
  EXPECT_EQ(mode_bits(dest / "tool.sh"), umasked(0755));
  EXPECT_EQ(mode_bits(dest / "plain.txt"), umasked(0644));
  EXPECT_EQ(mode_bits(dest / "dosfile.txt"), umasked(0644));
  EXPECT_EQ(mode_bits(dest / "dir"), umasked(0755));
}

TEST_F(Unzip, EntryCountAndTotalSizeAreCapped) {
  auto many = unzip({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}, {.max_entries = 3});
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().starts_with("zip 内容超出上限")) << many.error();
  // Four entries exceed the limit of three, and even the first must be missing, so the count is
  // checked before anything is written.
  EXPECT_FALSE(fs::exists(dest / "1"));

  // The first entry's 5 bytes fit within 50, but the 100 of the second bring the total to 105.
  // Just the second file is checked for absence; the test says nothing about what becomes of the
  // first.
  auto big = unzip({{"small", "12345"}, {"big", std::string(100, 'x')}}, {.max_total_bytes = 50});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("zip 内容超出上限")) << big.error();
  EXPECT_FALSE(fs::exists(dest / "big"));
}

TEST_F(Unzip, AFifoInTheDestinationIsRefusedWithoutHanging) {
  // No one reads from this pipe, so an ordinary open for writing would wait for a reader. A
  // non-blocking open fails at once with error 6, the text expected below.
  ASSERT_EQ(::mkfifo((dest / "pipe").c_str(), 0600), 0);
  const fs::path archive = dir / "pipe.zip";
  make_zip(archive, {{"pipe", "data"}});
  // The call runs on its own thread so that the wait can report a hang after 20 seconds.
  auto pending = std::async(std::launch::async,
                            [&] { return fsx::unzip_into(Root::any(), archive.string(), dest.string()); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such device or address (os error 6)");
}

TEST_F(Unzip, OverwritesMergesAndRefuses) {
  ASSERT_TRUE(unzip({{"d/f.txt", "one"}}));
  write_file(dest / "d" / "mine.txt", "M");
  // Unpacking again replaces the file that has the same name and leaves the user's own file in the
  // shared folder alone.
  ASSERT_TRUE(unzip({{"d/f.txt", "two"}}));
  EXPECT_EQ(read_file(dest / "d" / "f.txt"), "two");
  EXPECT_EQ(read_file(dest / "d" / "mine.txt"), "M");

  // A folder given as the archive gets the same message as a path that does not exist.
  auto folder = fsx::unzip_into(Root::any(), dest.string(), dest.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "zip 不存在: " + dest.string());
  auto missing = fsx::unzip_into(Root::any(), (dir / "none.zip").string(), dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "zip 不存在: " + (dir / "none.zip").string());
  make_zip(dir / "ok.zip", {{"a", "a"}});
  // The destination must already exist; unpacking does not create it.
  auto no_dest = fsx::unzip_into(Root::any(), (dir / "ok.zip").string(), (dir / "nodest").string());
  ASSERT_FALSE(no_dest);
  EXPECT_EQ(no_dest.error(), "目标目录不存在: " + (dir / "nodest").string());
  write_file(dir / "junk.zip", "this is not an archive at all, not even close");
  auto junk = fsx::unzip_into(Root::any(), (dir / "junk.zip").string(), dest.string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Not a zip archive");
}

TEST_F(Unzip, RoundTripThroughTheJobs) {
  fs::create_directories(dir / "proj" / "src");
  write_file(dir / "proj" / "a.txt", "A");
  write_file(dir / "proj" / "src" / "m.rs", "M");
  std::vector<json::Json> replies;
  auto reply = [&](json::Json m) {
    replies.push_back(std::move(m));
    return true;
  };
  // The second job unpacks the archive made by the first, so the order matters. Both jobs run to
  // the end within the call, which is why the replies can be counted right after.
  fsx::run_zip({Root::any(), reply, {(dir / "proj").string()}, (dir / "p.zip").string()});
  fsx::run_unzip({Root::any(), reply, (dir / "p.zip").string(), dest.string()});
  ASSERT_EQ(replies.size(), 2u);
  // The zip reply names the archive that was written, while the unzip reply names the destination
  // folder.
  EXPECT_EQ(json::dump_compact(replies[0]),
            R"({"type":"fsOk","op":"zip","path":")" + (dir / "p.zip").string() + R"("})");
  EXPECT_EQ(json::dump_compact(replies[1]), R"({"type":"fsOk","op":"unzip","path":")" + dest.string() + R"("})");
  EXPECT_EQ(read_file(dest / "proj" / "a.txt"), "A");
  EXPECT_EQ(read_file(dest / "proj" / "src" / "m.rs"), "M");
}

TEST_F(Unzip, ConfinedToItsRoot) {
  make_zip(dir / "ok.zip", {{"a", "a"}});
  auto root = Root::folder(dest);
  ASSERT_TRUE(root);
  // The destination is the root itself and is allowed, so the refusal must come from the archive,
  // which lies outside.
  auto r = fsx::unzip_into(*root, (dir / "ok.zip").string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("路径超出允许的目录: "));
  // Packing is held to the root in the same way: the output path is inside and the source is not.
  auto z = fsx::zip_paths(*root, {(dir / "ok.zip").string()}, (dest / "x.zip").string());
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().starts_with("路径超出允许的目录: "));
}

}  // namespace
}  // namespace kovra::test
