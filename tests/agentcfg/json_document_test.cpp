/*
 * Exercises the JSON document helpers bottom up: parsing and dumping text, converting to and from
 * the ordered form, reading files, and locking by path. Expected results are exact strings, so
 * byte order of keys and two-space indentation are part of the contract. The last test chains the
 * pieces into the cycle that callers need: take the path lock, read, parse, change, write, then
 * release.
 */
#include "core/json_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "app/atomic_write.hpp"
#include "support/temp_dir.hpp"

namespace kovra::json_document {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(JsonDocument, KeepsEveryMemberSortsKeysByBytesAndKeepsIntegersExact) {
  const std::string text =
      R"({"zeta":{"y":1,"x":[true,null,{}]},"B":"é","a":[],"é":"\"q\\",)"
      R"("max":18446744073709551615,"min":-9223372036854775808,"big":123456789012345678,)"
      R"("f":1.10,"e":1E2,"dup":1,"dup":2})";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error();
  // Keys sort by byte value: "B" (0x42) precedes "a" (0x61), and "é" (0xC3 0xA9) comes last. The
  // later "dup" wins, 1E2 becomes 100.0, and 123456789012345678 must not pass through a double,
  // which is exact only up to 2^53.
  EXPECT_EQ(dump(*doc),
            "{\n"
            "  \"B\": \"é\",\n"
            "  \"a\": [],\n"
            "  \"big\": 123456789012345678,\n"
            "  \"dup\": 2,\n"
            "  \"e\": 100.0,\n"
            "  \"f\": 1.1,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"zeta\": {\n"
            "    \"x\": [\n"
            "      true,\n"
            "      null,\n"
            "      {}\n"
            "    ],\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"é\": \"\\\"q\\\\\"\n"
            "}");
  // The written form reads back to itself.
  auto again = parse(dump(*doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(dump(*again), dump(*doc));
}

TEST(JsonDocument, RefusesWhatIsNotOneJsonValue) {
  for (std::string_view bad : {"", "   ", "\xEF\xBB\xBF{}", "{} x", "{\"a\":}", "[1,]", "{\"a\" 1}"}) {
    auto doc = parse(bad);
    EXPECT_FALSE(doc) << "accepted: " << bad;
  }
  auto doc = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("line 3"), std::string::npos) << doc.error();
  EXPECT_NE(doc.error().find("column"), std::string::npos) << doc.error();
}

TEST(JsonDocument, OrderedFormKeepsTheByteOrder) {
  auto doc = parse(R"({"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]})");
  ASSERT_TRUE(doc);
  json::Json ordered = to_ordered(*doc);
  EXPECT_EQ(json::dump_compact(ordered), R"({"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}})");
  EXPECT_EQ(dump(from_ordered(ordered)), dump(*doc));
}

TEST(JsonDocument, ReadTextTellsMissingFromUnreadable) {
  test::TempDir dir;
  // The result has two layers: the outer one fails when the file cannot be read, the inner one is
  // empty when no file exists.
  auto missing = read_text(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  write_file(dir / "ok.json", "{\"a\":\"é\"}");
  auto ok = read_text(dir / "ok.json");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "{\"a\":\"é\"}");

  write_file(dir / "latin1.json", "{\"a\":\"\xE9\"}");
  auto latin1 = read_text(dir / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "stream did not contain valid UTF-8");

  fs::create_directories(dir / "folder.json");
  auto folder = read_text(dir / "folder.json");
  ASSERT_FALSE(folder);
  // 21 is EISDIR on Linux: the path exists, so it must not count as missing.
  EXPECT_NE(folder.error().find("(os error 21)"), std::string::npos) << folder.error();

  // Neither a FIFO nor a link to a device is read (either would never end).
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  for (const char* name : {"fifo.json", "zero.json"}) {
    auto special = read_text(dir / name);
    ASSERT_FALSE(special) << name;
    EXPECT_EQ(special.error(), "不是普通文件");
  }
}

TEST(JsonDocument, OneLockPerFileWhateverItsSpelling) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a", dir / "link");
  // The file need not exist to have a lock. Comparing addresses shows whether two spellings share
  // one mutex; the "link" spelling can match only if symlinks are resolved.
  std::mutex& m = path_mutex(dir / "a" / "b" / "f.json");
  EXPECT_EQ(&m, &path_mutex(dir / "a" / "." / "b" / ".." / "b" / "f.json"));
  EXPECT_EQ(&m, &path_mutex(dir / "link" / "b" / "f.json"));
  EXPECT_NE(&m, &path_mutex(dir / "a" / "b" / "g.json"));
}

// Read-modify-write cycles of one file from several threads lose nothing.
TEST(JsonDocument, UpdatesUnderThePathLockSerialise) {
  test::TempDir dir;
  const fs::path file = dir / "counter.json";
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Odd and even threads spell the path differently yet must exclude each other from read to
        // write. The first round finds no file and starts from an empty object, so 8 threads times
        // 25 rounds end at 200.
        PathLock lock(t % 2 ? file : dir / "." / "counter.json");
        auto text = read_text(file);
        Value doc = text && *text ? parse(**text).value() : Value::object();
        doc["count"] = doc.value("count", 0) + 1;
        ASSERT_TRUE(write(file, doc, &app::atomic_write));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(file), "{\n  \"count\": " + std::to_string(kThreads * kRounds) + "\n}");
}

}  // namespace
}  // namespace kovra::json_document
