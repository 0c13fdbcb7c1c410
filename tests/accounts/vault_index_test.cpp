#include "account_switch/vault_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kovra::account_switch {
namespace {

namespace fs = std::filesystem;

std::string read_answer(const fs::path& file) {
  auto index = account_index_read(file);
  if (!index) return "error " + index.error();
  return "ok " + json::dump_compact(json::write(*index).value());
}

const std::string kEmpty = R"(ok {"schemaVersion":1,"entries":[]})";
const std::string kUnreadable = "error 账号库索引无法读取";

TEST(VaultIndexRead, Texts) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", kEmpty},
      {" \n\t\r\n", kEmpty},
      {R"({"schemaVersion":1})", kEmpty},
      {R"({"schemaVersion":0,"entries":[]})", R"(ok {"schemaVersion":0,"entries":[]})"},
      {R"({"schemaVersion":2,"entries":[]})", kUnreadable},
      {R"({"entries":[]})", kUnreadable},
      {R"({"schemaVersion":"1"})", kUnreadable},
      {R"({"schemaVersion":1.0})", kUnreadable},
      {R"({"schemaVersion":-1})", kUnreadable},
      {R"({"schemaVersion":1,"entries":null})", kUnreadable},
      {R"({"schemaVersion":1} x)", kUnreadable},
      {R"({"schemaVersion":1}{})", kUnreadable},
      {R"({"schemaVersion":1}  )"
       "\n",
       kEmpty},
      {"\xEF\xBB\xBF{\"schemaVersion\":1}", kUnreadable},
      {R"([])", kUnreadable},
      {R"({"schemaVersion":1,"schemaVersion":1})", kUnreadable},
      // An entry with only its required keys.
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"0123abcd"}]})",
       R"(ok {"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"0123abcd","note":"","tags":[],"lastQuota":null}]})"},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5}]})", kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"savedAtMs":5,"fingerprintShort":"x"}]})", kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":-5,"fingerprintShort":"x"}]})", kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5.5,"fingerprintShort":"x"}]})", kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","note":null}]})",
       kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","email":"c@d","savedAtMs":5,"fingerprintShort":"x"}]})",
       kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","tags":["t",1]}]})",
       kUnreadable},
      // lastQuota: plan and tiers may be missing, status may not.
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","lastQuota":{"sampledAtMs":7,"status":"ok"}}]})",
       R"(ok {"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","note":"","tags":[],"lastQuota":{"sampledAtMs":7,"status":"ok","plan":"","tiers":[]}}]})"},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","lastQuota":{"sampledAtMs":7}}]})",
       kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","lastQuota":{"sampledAtMs":7,"status":"ok","tiers":[{"name":"pro","utilization":null}]}}]})",
       kUnreadable},
      {R"({"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","lastQuota":{"sampledAtMs":7,"status":"ok","tiers":[{"name":"pro"}]}}]})",
       kUnreadable},
      // Unknown keys anywhere are skipped, also when given twice.
      {R"({"x":1,"x":2,"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","secret":"s","lastQuota":{"sampledAtMs":7,"status":"ok","more":[],"tiers":[{"name":"pro","utilization":40,"y":true}]}}]})",
       R"(ok {"schemaVersion":1,"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","note":"","tags":[],"lastQuota":{"sampledAtMs":7,"status":"ok","plan":"","tiers":[{"name":"pro","utilization":40.0}]}}]})"},
  };
  test::TempDir dir;
  const fs::path file = dir / "vault-index.json";
  for (const Case& c : cases) {
    test::write_file(file, c.text);
    EXPECT_EQ(read_answer(file), c.expected) << c.text;
  }
}

TEST(VaultIndexRead, FileProblems) {
  test::TempDir dir;
  EXPECT_EQ(read_answer(dir / "vault-index.json"), kEmpty);  // missing
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_answer(dir / "folder"), kUnreadable);
  test::write_file(
      dir / "latin1.json",
      "{\"schemaVersion\":1,\"entries\":[{\"email\":\"\xE9@b\",\"savedAtMs\":1,\"fingerprintShort\":\"x\"}]}");
  EXPECT_EQ(read_answer(dir / "latin1.json"), kUnreadable);
}

VaultIndexFile sample_index() {
  VaultIndexFile index;
  VaultIndexEntry a{"A@Example.com", 1700000000000, "0123abcd", "工作号", {"main", "团队"}, std::nullopt};
  VaultQuotaSnapshot quota{1700000000500, "ok", "Pro", {{"gemini-pro", 12.5}, {"flash", 100}}};
  VaultIndexEntry b{"b@example.com", 2, "ffffffff", "", {}, quota};
  index.entries = {a, b};
  return index;
}

TEST(VaultIndexWrite, ExactText) {
  test::TempDir dir;
  const fs::path file = dir / "sub" / "vault-index.json";
  ASSERT_TRUE(account_index_write(file, sample_index()));
  EXPECT_EQ(test::read_file(file), R"({
  "schemaVersion": 1,
  "entries": [
    {
      "email": "A@Example.com",
      "savedAtMs": 1700000000000,
      "fingerprintShort": "0123abcd",
      "note": "工作号",
      "tags": [
        "main",
        "团队"
      ],
      "lastQuota": null
    },
    {
      "email": "b@example.com",
      "savedAtMs": 2,
      "fingerprintShort": "ffffffff",
      "note": "",
      "tags": [],
      "lastQuota": {
        "sampledAtMs": 1700000000500,
        "status": "ok",
        "plan": "Pro",
        "tiers": [
          {
            "name": "gemini-pro",
            "utilization": 12.5
          },
          {
            "name": "flash",
            "utilization": 100.0
          }
        ]
      }
    }
  ]
})");
  EXPECT_EQ(account_index_read(file).value(), sample_index());

  ASSERT_TRUE(account_index_write(file, VaultIndexFile{}));
  EXPECT_EQ(test::read_file(file), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");
}

TEST(VaultIndexWrite, UnknownKeysAreNotWrittenBack) {
  test::TempDir dir;
  const fs::path file = dir / "vault-index.json";
  test::write_file(
      file,
      R"({"schemaVersion":0,"extra":{"a":1},"entries":[{"email":"a@b","savedAtMs":5,"fingerprintShort":"x","z":null}]})");
  ASSERT_TRUE(account_index_write(file, account_index_read(file).value()));
  EXPECT_EQ(test::read_file(file), R"({
  "schemaVersion": 0,
  "entries": [
    {
      "email": "a@b",
      "savedAtMs": 5,
      "fingerprintShort": "x",
      "note": "",
      "tags": [],
      "lastQuota": null
    }
  ]
})");
}

TEST(VaultIndexWrite, Failures) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto written = account_index_write(dir / "file" / "vault-index.json", VaultIndexFile{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "账号库索引写入失败");

  // A non-finite utilization comes out as null, which no reader accepts.
  VaultIndexFile index = sample_index();
  index.entries[1].lastQuota->tiers[0].utilization = std::nan("");
  const fs::path file = dir / "vault-index.json";
  ASSERT_TRUE(account_index_write(file, index));
  EXPECT_NE(test::read_file(file).find("\"utilization\": null"), std::string::npos);
  EXPECT_EQ(read_answer(file), kUnreadable);
}

}  // namespace
}  // namespace kovra::account_switch
