/*
 * Checks expert presets from their text form up to the commands that validate, store, list and
 * delete them per project. The first tests cover the instruction text and the strict JSON file
 * form; the fixture tests go through validation and the dispatcher. Changes to a stored expert are
 * guarded by its revision: a caller sends the one it last read, and a stale one is refused. The
 * last tests cover two threads saving at once and the lock after a holder has thrown.
 */
#include "agents/experts.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "agentcfg_env.hpp"
#include "agents/expert_validation.hpp"
#include "support/fake_http_server.hpp"

namespace kovra::agents {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A preset that passes validation as it stands: no model, no skills, no servers, and the project
// folder itself as working folder. Id and revision are empty, which makes a save treat it as a new
// expert.
ExpertPreset preset(std::string name = "审查员") {
  ExpertPreset p;
  p.name = std::move(name);
  p.workingDir = ".";
  p.prompt = "检查改动";
  p.permission = "standard";
  p.output = "列表";
  return p;
}

// Lines for empty lists are left out, and the other lines keep their order. The working folder,
// model and permission do not appear in the text.
TEST(DescribeExpert, JoinsTheLabelledLines) {
  ExpertPreset p = preset();
  p.skills = {"a", "b"};
  EXPECT_EQ(describe_expert(p), "专家角色：审查员\n检查改动\n请加载技能：a、b\n输出格式：列表");
  p.skills.clear();
  p.mcp = {"x", "y"};
  p.prompt = "多行\n提示";
  EXPECT_EQ(describe_expert(p), "专家角色：审查员\n多行\n提示\n请使用 MCP 服务：x、y\n输出格式：列表");
}

TEST(ExpertsFile, StrictPresetsAndTheFileForm) {
  ExpertPreset p = preset();
  p.id = "i";
  p.revision = "r";
  p.skills = {"s"};
  // Given as "/z" before "/a" to show that the file is written in key order.
  ExpertsMap map{{"/z", {p}}, {"/a", {}}};
  const std::string text = serialize_experts_file(map);
  // The first 14 characters cover the opening brace and the complete "/a" line with its comma and
  // line break; an empty list stays on one line.
  EXPECT_EQ(text.substr(0, 14), "{\n  \"/a\": [],\n");
  EXPECT_NE(text.back(), '\n');
  // In the file the fields keep the order of the struct, "workingDir" before "prompt", while the
  // value compared further down has them sorted by name.
  EXPECT_NE(text.find("      \"workingDir\": \".\",\n      \"prompt\": \"检查改动\""), std::string::npos) << text;
  auto back = parse_experts_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, map);
  EXPECT_EQ(json::dump_compact(expert_value(p)),
            R"({"id":"i","mcp":[],"model":"","name":"审查员","output":"列表","permission":"standard",)"
            R"("prompt":"检查改动","revision":"r","skills":["s"],"workingDir":"."})");

  const std::string good = json::dump_compact(*json::write(p));
  // Each item breaks one rule of the strict reader: an extra field, a repeated one, a missing one
  // and a wrong type. The first drops the closing brace of a good item to append a field; the last
  // replaces the 10 characters of "model":"" with a number.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", "unknown field `extra`"},
      {R"({"id":"i","id":"j"})", "duplicate field `id`"},
      {R"({"id":"i"})", "missing field `revision`"},
      {std::string(good).replace(good.find(R"("model":"")"), 10, R"("model":5)"), "invalid type: integer `5`"},
  };
  for (const auto& [item, want] : broken) {
    auto r = parse_experts_file(R"({"/p":[)" + item + "]}");
    ASSERT_FALSE(r) << item;
    EXPECT_TRUE(r.error().starts_with(want)) << r.error();
  }
  // Text after the closing brace makes the whole file invalid, even though the object before it is
  // fine.
  EXPECT_FALSE(parse_experts_file("{} x"));
}

// Fixture with one registered project. Its path is kept as a string too, since that exact spelling
// is the key in the experts file.
class Experts : public test::AgentCfgEnv {
 protected:
  Experts() {
    project = add_project("proj");
    p = project.string();
    // Empty model lists, so a test does not depend on an installed tool or on lists set by an
    // earlier test. A preset naming a model fails until a test supplies a list.
    set_model_lists({});
  }
  json::Json args(const ExpertPreset& e) { return {{"projectPath", p}, {"preset", *json::write(e)}}; }
  std::string error_of(std::string name, const json::Json& a) {
    auto r = call(std::move(name), a);
    return r ? "(succeeded)" : r.error();
  }
  // Sends the reply through text and the strict reader, so a listing with missing or extra fields
  // would not convert. A failed call is recorded as a test failure and gives an empty list.
  std::vector<ExpertPreset> listed() {
    auto r = call("experts_list", {{"projectPath", p}});
    EXPECT_TRUE(r) << r.error();
    return r ? *json::read<std::vector<ExpertPreset>>(*json::parse(json::dump_compact(*r)))
             : std::vector<ExpertPreset>{};
  }

  fs::path project;
  std::string p;
};

TEST_F(Experts, ValidationChecksInOrder) {
  // Taken now because the project folder is removed at the end of the test, and a canonical path
  // needs the folder to exist.
  const fs::path canonical = fs::canonical(project);
  write_file(project / "file.txt", "x");
  fs::create_directories(root / "outside");
  fs::create_directories(project / "sub");
  struct Case {
    std::function<void(ExpertPreset&)> change;
    std::string error;  // empty: passes
  };
  const std::string required = "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节";
  const std::string inside = "工作目录必须位于当前项目内";
  // Permission comes first: "readonly" with a blank name reports the permission. Then come the
  // text fields, where an ideographic space counts as blank and a NUL byte or a model starting
  // with "-" is refused, then the folder, then the model. "proj-sibling" shares the project's
  // prefix as a string but is not inside it.
  const std::vector<Case> cases = {
      {[](ExpertPreset&) {}, ""},
      {[](ExpertPreset& e) { e.workingDir = "sub/../sub"; }, ""},
      {[](ExpertPreset& e) { e.permission = "Plan"; }, "当前 CLI 无法执行该权限限制"},
      {[](ExpertPreset& e) { e.permission = " plan"; }, "当前 CLI 无法执行该权限限制"},
      {[](ExpertPreset& e) {
         e.permission = "readonly";
         e.name = " ";
       },
       "当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。"},
      {[](ExpertPreset& e) { e.name = "\u3000"; }, required},
      {[](ExpertPreset& e) { e.output = ""; }, required},
      {[](ExpertPreset& e) { e.workingDir = " "; }, required},
      {[](ExpertPreset& e) { e.prompt = std::string("a\0b", 3); }, required},
      {[](ExpertPreset& e) { e.model = "-x"; }, required},
      {[&](ExpertPreset& e) { e.workingDir = (root / "outside").string(); }, inside},
      {[](ExpertPreset& e) { e.workingDir = "../outside"; }, inside},
      {[](ExpertPreset& e) { e.workingDir = "file.txt"; }, inside},
      {[&](ExpertPreset& e) {
         e.workingDir = (root / "proj-sibling").string();
         fs::create_directories(root / "proj-sibling");
       },
       inside},
      {[](ExpertPreset& e) { e.workingDir = "missing"; }, "专家工作目录不可用：No such file or directory (os error 2)"},
      {[](ExpertPreset& e) { e.model = "unknown-model"; }, "模型不可用：unknown-model"},
      {[](ExpertPreset& e) { e.model = "tarvik/m"; }, "模型不可用：tarvik/m"},
  };
  for (const auto& c : cases) {
    ExpertPreset e = preset();
    c.change(e);
    auto r = validate_expert(p, e);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Validation returns the preset with the working folder made canonical, so "sub/../sub"
      // comes back as the real path of "sub". The lines below check that no other field changed.
      EXPECT_EQ(fs::path(r->workingDir), fs::canonical(canonical / e.workingDir));
      ExpertPreset same = e;
      same.workingDir = r->workingDir;
      EXPECT_EQ(*r, same);
    } else {
      EXPECT_EQ(r ? "(passed)" : r.error(), c.error) << e.workingDir << " " << e.permission;
    }
  }
  // The project is looked up by its exact string, so a trailing slash is enough to make it
  // unregistered.
  EXPECT_EQ(validate_expert(p + "/", preset()).error(), "专家所属项目未登记");
  // The project is still registered but its folder is gone, which gives an error different from
  // the unregistered one.
  fs::remove_all(project);
  EXPECT_TRUE(validate_expert(p, preset()).error().starts_with("项目目录不可用："));
}

TEST_F(Experts, InstructionTextLimitIs24000Bytes) {
  ExpertPreset e = preset();
  e.skills.clear();
  // The bytes that the labels, the name and the output format add around the prompt. Subtracting
  // them from the limit gives a prompt that lands exactly on 24000.
  const size_t overhead = describe_expert(e).size() - e.prompt.size();
  e.prompt = std::string(kMaxInstructionBytes - overhead, 'a');
  ASSERT_EQ(describe_expert(e).size(), 24000u);
  EXPECT_TRUE(validate_expert(p, e)) << "24000 bytes pass";
  e.prompt += "a";
  EXPECT_EQ(validate_expert(p, e).error(), "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节");
  // Counted in bytes, not characters: one three-byte character too many.
  e.prompt = std::string(kMaxInstructionBytes - overhead - 3, 'a') + "审";
  EXPECT_TRUE(validate_expert(p, e));
  e.prompt += "a";
  EXPECT_FALSE(validate_expert(p, e));
}

// Project entries are looked up only in the preset's working folder, here "sub", and not in the
// project folder above it. Global entries apply as well.
TEST_F(Experts, SkillsAndServersAreLookedUpFromTheWorkingFolder) {
  const fs::path sub = project / "sub";
  fs::create_directories(sub);
  const fs::path gskills = home_dir / ".gemini" / "config" / "skills";
  write_file(gskills / "g" / "SKILL.md", "---\nname: g\ndescription: d\n---\n");
  write_file(gskills / ".disabled" / "off" / "SKILL.md", "---\nname: off\ndescription: d\n---\n");
  write_file(project / ".agents" / "skills" / "top" / "SKILL.md", "---\nname: top\ndescription: d\n---\n");
  write_file(sub / ".agents" / "skills" / "local" / "SKILL.md", "---\nname: local\ndescription: d\n---\n");
  // "blank" has a command of only spaces, and "strdis" has the string "false" where a boolean
  // belongs; both count as invalid. "fine" shows that a real false leaves a server usable.
  write_file(
      home_dir / ".gemini" / "config" / "mcp_config.json",
      R"({"mcpServers":{"both":{"command":"ok"},"gurl":{"serverUrl":"http://x"},"blank":{"command":" "},)"
      R"("strdis":{"command":"x","disabled":"false"},"off":{"url":"u","disabled":true},"fine":{"url":"u","disabled":false}}})");
  // The entry in the working folder wins over the global one of the same name, so "both" counts as
  // disabled although the global entry works.
  write_file(sub / ".agents" / "mcp_config.json", R"({"mcpServers":{"both":{"command":"x","disabled":true}}})");
  write_file(project / ".agents" / "mcp_config.json", R"({"mcpServers":{"toponly":{"command":"x"}}})");

  struct Case {
    std::vector<std::string> skills, mcp;
    std::string error;
  };
  // "top" and "toponly" exist in the project folder but not in "sub", so they are reported as
  // missing.
  const std::vector<Case> cases = {
      {{"g", "local"}, {"gurl", "fine"}, ""},
      {{"off"}, {}, "技能不存在或已停用：off"},
      {{"top"}, {}, "技能不存在或已停用：top"},
      {{}, {"both"}, "MCP 服务不存在、配置无效或已停用：both"},
      {{}, {"toponly"}, "MCP 服务不存在、配置无效或已停用：toponly"},
      {{}, {"blank"}, "MCP 服务不存在、配置无效或已停用：blank"},
      {{}, {"strdis"}, "MCP 服务不存在、配置无效或已停用：strdis"},
      {{}, {"off"}, "MCP 服务不存在、配置无效或已停用：off"},
  };
  for (const auto& c : cases) {
    ExpertPreset e = preset();
    e.workingDir = "sub";
    e.skills = c.skills;
    e.mcp = c.mcp;
    auto r = validate_expert(p, e);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

TEST_F(Experts, ModelsComeFromTheInstalledLists) {
  // The list function receives the configured agy path, so changing that setting below is enough
  // to switch it from a list to an error.
  set_model_lists({.agy = [](std::string_view path) -> Result<std::vector<std::string>> {
                     if (path == "broken") return fail("无法启动 agy: x");
                     return std::vector<std::string>{"flash"};
                   },
                   .gateway = nullptr});
  ExpertPreset e = preset();
  e.model = "flash";
  EXPECT_TRUE(validate_expert(p, e));
  state->with_config([](app::Config& c) {
    c.settings.agyPath = "broken";
    return app::save_config(c);
  });
  // A list that cannot be fetched gives its own error, not the message for an unknown model.
  EXPECT_EQ(validate_expert(p, e).error(), "无法启动 agy: x");

  // The gateway through the real client: ids are qualified before comparing.
  test::FakeHttpServer gateway;
  // One id comes without the "tarvik/" prefix and one with it. Both must match when a preset names
  // them with exactly one prefix.
  gateway.route("GET /v1/models", test::json_response(200, R"({"data":[{"id":"m1"},{"id":"tarvik/m2"}]})"));
  app::install_expert_model_lists();
  e.model = "tarvik/m1";
  EXPECT_EQ(validate_expert(p, e).error(), "模型不可用：tarvik/m1");  // the gateway is off
  // With the gateway switched off the model is refused without a request being sent.
  EXPECT_EQ(gateway.request_count(), 0u);
  state->with_config([&](app::Config& c) {
    c.settings.tarvik.enabled = true;
    c.settings.tarvik.baseUrl = gateway.url("/");
    return app::save_config(c);
  });
  EXPECT_TRUE(validate_expert(p, e));
  e.model = "tarvik/m2";
  EXPECT_TRUE(validate_expert(p, e));
  e.model = "tarvik/m3";
  EXPECT_EQ(validate_expert(p, e).error(), "模型不可用：tarvik/m3");
}

// Follows an expert through creation, edit, refused stale changes and deletion, checking the
// stored file where a refusal must leave it alone.
TEST_F(Experts, SaveAssignsIdentityAndRevisionsGuardEveryChange) {
  EXPECT_TRUE(listed().empty());
  ExpertPreset e = preset();
  // The revision sent with a new expert is not used; the store assigns its own along with the id.
  e.revision = "ignored";
  ASSERT_TRUE(call("experts_save", args(e)));
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  const ExpertPreset first = list[0];
  EXPECT_EQ(first.id.size(), 36u);
  // The form of a random version 4 UUID: 36 characters with the version digit at index 14.
  EXPECT_EQ(first.id[14], '4');
  EXPECT_NE(first.revision, "ignored");
  EXPECT_EQ(first.workingDir, ".");  // stored as sent, not canonical
  auto validated = call("experts_validate", args(first));
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ((*validated)["workingDir"], fs::canonical(project).string());

  ExpertPreset other = preset("other");
  ASSERT_TRUE(call("experts_save", args(other)));
  // Names are compared after trimming, so the extra spaces do not get around the rule of one
  // expert per name in a project.
  EXPECT_EQ(error_of("experts_save", args(preset("  审查员 "))), "当前项目已有同名专家");

  ExpertPreset edit = first;
  edit.prompt = "新提示";
  ASSERT_TRUE(call("experts_save", args(edit)));
  list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, first.id);  // an edited expert moves to the end
  EXPECT_NE(list[1].revision, first.revision);
  // "edit" still carries the revision it was first loaded with. The save above gave the stored
  // expert a new one, so sending it again is refused as stale.
  EXPECT_EQ(error_of("experts_save", args(edit)), "专家已变更，请重新加载");

  const std::string before = read_file(experts_file());
  EXPECT_EQ(error_of("experts_delete", {{"projectPath", p}, {"expertId", first.id}, {"revision", first.revision}}),
            "专家已变更，请重新加载");
  EXPECT_EQ(read_file(experts_file()), before);
  // "list" was read after the edit, so these are the current revisions and both deletes pass.
  for (const auto& stored : list)
    ASSERT_TRUE(call("experts_delete", {{"projectPath", p}, {"expertId", stored.id}, {"revision", stored.revision}}));
  // Deleting the last expert leaves the project's key with an empty list.
  EXPECT_EQ(read_file(experts_file()), "{\n  \"" + p + "\": []\n}");

  json::Json extra = args(preset());
  extra["preset"]["more"] = 1;
  EXPECT_TRUE(error_of("experts_save", extra)
                  .starts_with("invalid args `preset` for command `experts_save`: unknown field `more`"));
  json::Json missing = args(preset());
  missing["preset"].erase("output");
  EXPECT_TRUE(error_of("experts_save", missing).starts_with("invalid args `preset`"));
  // Arguments of the wrong shape are rejected before anything is stored, so the file is the same
  // as after the deletes.
  EXPECT_EQ(read_file(experts_file()), "{\n  \"" + p + "\": []\n}");
}

TEST_F(Experts, CorruptFileIsNeverOverwritten) {
  // The broken entry is under a key other than this project's, and it still blocks every command:
  // rewriting the file would lose what could not be read.
  write_file(experts_file(), R"({"x": [{"id": 1}]})");
  const std::string corrupt = "专家配置损坏：";
  EXPECT_TRUE(error_of("experts_save", args(preset())).starts_with(corrupt));
  EXPECT_TRUE(error_of("experts_list", {{"projectPath", p}}).starts_with(corrupt));
  EXPECT_TRUE(
      error_of("experts_delete", {{"projectPath", p}, {"expertId", "a"}, {"revision", "b"}}).starts_with(corrupt));
  EXPECT_EQ(read_file(experts_file()), R"({"x": [{"id": 1}]})");
  // The registration check comes before the file is read, so the unregistered path is reported
  // even while the file is corrupt.
  EXPECT_EQ(error_of("experts_list", {{"projectPath", p + "/"}}), "专家所属项目未登记");
}

TEST_F(Experts, UnregisteredKeysAreCarriedThrough) {
  ExpertPreset kept = preset("kept");
  kept.id = "k";
  kept.revision = "r";
  // "/gone" is not a registered project. A save for another project rewrites the whole file, so
  // the entry survives only if it is read and written back.
  write_file(experts_file(), serialize_experts_file({{"/gone", {kept}}}));
  ASSERT_TRUE(call("experts_save", args(preset())));
  auto map = load_experts_file();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("/gone"), std::vector<ExpertPreset>{kept});
  EXPECT_EQ(map->at(p).size(), 1u);
}

// Two saves of one expert from the same revision, racing: exactly one wins,
// every round.
TEST_F(Experts, ConcurrentSavesOfOneRevisionHaveOneWinner) {
  ASSERT_TRUE(call("experts_save", args(preset())));
  for (int round = 0; round < 20; ++round) {
    // Read again each round, because the winner of the last round changed the revision; both
    // racers then start from the same valid one.
    const ExpertPreset current = listed().at(0);
    std::barrier start(2);
    std::array<Result<json::Json>, 2> results;
    auto racer = [&](int i) {
      ExpertPreset mine = current;
      mine.prompt = "racer " + std::to_string(i);
      const json::Json a = args(mine);
      // The arguments are already built at this point, so both threads enter the save at nearly
      // the same moment.
      start.arrive_and_wait();
      // Each thread writes only its own slot, and the slots are read after both joins, so the
      // array needs no lock.
      results[i] = call("experts_save", a);
    };
    std::thread t0(racer, 0), t1(racer, 1);
    t0.join();
    t1.join();
    const int wins = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
    ASSERT_EQ(wins, 1) << "round " << round;
    // The slot without a value belongs to the loser. It has to get the stale revision error, and
    // the stored prompt has to be the winner's.
    const Result<json::Json>& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error(), "专家已变更，请重新加载");
    const auto after = listed();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].prompt, results[0] ? "racer 0" : "racer 1");
  }
}

// In a child process: the poisoning lasts for the life of the process.
TEST(ExpertLockDeathTest, AHolderThatThrowsPoisonsIt) {
  // The "threadsafe" style runs the test binary afresh for the child instead of only forking,
  // which suits a process where earlier tests may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the lock was free before, is refused after the throw and gives
  // the expected message; a wrong step shows up as exit code 1.
  EXPECT_EXIT(
      {
        bool free_before = lock_experts().has_value();
        try {
          // The guard lives until the exception leaves the block, so it is released during
          // unwinding. That is what marks the lock as poisoned, and a normal release, as in the
          // line before the block, does not.
          auto guard = *lock_experts();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        auto after = lock_experts();
        std::exit(free_before && !after && after.error() == "专家配置锁异常" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kovra::agents
