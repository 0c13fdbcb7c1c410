// Switching in-session auto tasks of a project on and off through the real
// command table: the managed skill files, the kovra-index registration and
// the saved switch.
#include "delivery/session.hpp"

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/paths.hpp"
#include "core/text.hpp"
#include "delivery_app.hpp"
#include "platform/dynlib.hpp"
#include "support/after_within_check.hpp"

namespace kovra::delivery {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Tests call the command through set() and compare its whole text reply with answer(), then look
// at the files on disk and at both copies of the switch, since a correct reply alone would not
// prove that anything was written.
class SessionSwitch : public test_support::DeliveryApp {
 protected:
  void SetUp() override {
    DeliveryApp::SetUp();
    // The skill writer checks the registration on disk.
    ASSERT_TRUE(state->with_config([](app::Config& c) { return app::save_config(c); }));
  }

  // An empty project stands for the fixture's own source folder, so this helper cannot send an
  // empty path.
  std::string set(bool enabled, const std::string& project = {}) {
    return call("delivery_session_set", {{"projectPath", project.empty() ? source.string() : project},
                                         {"enabled", enabled}});
  }
  // The reply is compared as text, so an additional or missing field fails a test as surely as a
  // wrong value.
  static std::string answer(bool enabled, bool skill, bool registered, bool mismatch) {
    return "ok " + Json({{"enabled", enabled},
                         {"skillInstalled", skill},
                         {"mcpRegistered", registered},
                         {"mcpPathMismatch", mismatch}})
                       .dump();
  }
  // Reads the file rather than the state, to show that the switch was persisted. An unreadable
  // file or an absent key also gives false, so a false result means more after an earlier true
  // one.
  bool saved_flag() {
    auto text = core::read_utf8_file(app::data_dir() / "config.json");
    if (!text) return false;
    return Json::parse(*text)["projects"][0].value("deliveryInSession", false);
  }
  bool memory_flag() {
    return state->with_config([](app::Config& c) { return c.projects[0].deliveryInSession; });
  }
  // Text that is not valid UTF-8 reads as "<missing>" too, just like an absent file; tests that
  // must tell the two apart also check that the file exists.
  std::string read(const fs::path& file) { return core::read_utf8_file(file).value_or("<missing>"); }

  fs::path skills() const { return source / ".agents" / "skills"; }
  fs::path active() const { return skills() / "auto-task" / "SKILL.md"; }
  fs::path disabled() const { return skills() / ".disabled" / "auto-task" / "SKILL.md"; }
  fs::path mcp() const { return source / ".agents" / "mcp_config.json"; }
  // The smallest text these tests plant as a managed skill: front matter, then the marker on a
  // line of its own.
  static std::string managed(std::string_view extra = "") {
    return "---\nname: x\n---\n\n" + std::string(extra) + std::string(kManagedSkillMarker) + "\n";
  }
};

TEST_F(SessionSwitch, OnWritesSkillAndRegistrationOffRemovesOnlyTheManagedFile) {
  ASSERT_EQ(set(true), answer(true, true, true, false));
  EXPECT_TRUE(memory_flag());
  EXPECT_TRUE(saved_flag());

  const std::string skill = read(active());
  EXPECT_TRUE(skill.starts_with("---\nname: auto-task\ndescription: 自动任务：把对话里已确认的需求整理成提议，"))
      << skill;
  EXPECT_NE(skill.find("---\n\n" + std::string(kManagedSkillMarker) + "\n# 自动任务\n"), std::string::npos) << skill;
  EXPECT_TRUE(skill.ends_with("- 任务完成或暂停时 KOVRA 会发系统通知，不需要轮询。\n")) << skill;
  EXPECT_EQ(skill.find("\n\n\n"), std::string::npos);

  // The registration must name the running program, which here is the test binary itself.
  const std::string exe = core::utf8_lossy(platform::executable_path().value().string());
  const Json entry = Json::parse(read(mcp()))["mcpServers"]["kovra-index"];
  EXPECT_EQ(entry["command"], exe);
  EXPECT_EQ(entry["args"], Json({"--mcp-index", "--project", source.string()}));
  EXPECT_EQ(call("delivery_session_status", {{"projectPath", source.string()}}), answer(true, true, true, false));

  // A file of the user's beside the skill keeps the folder.
  test::write_file(skills() / "auto-task" / "notes.md", "mine\n");
  // Switching off leaves the registration in place, hence registered stays true while enabled and
  // skill turn false.
  EXPECT_EQ(set(false), answer(false, false, true, false));
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_EQ(read(skills() / "auto-task" / "notes.md"), "mine\n");
  EXPECT_FALSE(memory_flag());
  EXPECT_FALSE(saved_flag());
  EXPECT_EQ(Json::parse(read(mcp()))["mcpServers"]["kovra-index"]["command"], exe);

  // Without it the emptied folder goes too; calling again is harmless.
  fs::remove(skills() / "auto-task" / "notes.md");
  ASSERT_EQ(set(true), answer(true, true, true, false));
  EXPECT_EQ(set(false), answer(false, false, true, false));
  EXPECT_FALSE(fs::exists(skills() / "auto-task"));
  EXPECT_EQ(set(false), answer(false, false, true, false));
}

TEST_F(SessionSwitch, ForeignSkillIsNeverOverwrittenNorDeleted) {
  // The second case does contain the marker, but behind an invalid byte. It must still count as
  // foreign, so finding the marker's bytes is not enough to allow an overwrite.
  struct Case {
    std::string name;
    fs::path file;
    std::string text;
  } cases[] = {
      {"hand-written active skill", active(), "---\nname: auto-task\n---\n\n我的技能\n"},
      {"active skill not UTF-8", active(), "\xFF" + std::string(kManagedSkillMarker)},
      {"hand-written disabled skill", disabled(), "我的技能\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a registration, so the check on mcp() below shows that the refusal
    // left none behind.
    fs::remove_all(source / ".agents");
    test::write_file(c.file, c.text);
    EXPECT_EQ(set(true), "error 项目里已有同名技能 auto-task，且不是 KOVRA 创建的，已拒绝覆盖") << c.name;
    EXPECT_EQ(read(c.file), core::is_valid_utf8(c.text) ? c.text : "<missing>") << c.name;
    EXPECT_FALSE(fs::exists(mcp())) << c.name;
    EXPECT_FALSE(memory_flag()) << c.name;

    // Switching off succeeds beside a foreign skill, and skillInstalled is false even when that
    // file sits at the active path.
    EXPECT_EQ(set(false), answer(false, false, false, false)) << c.name;
    EXPECT_TRUE(fs::exists(c.file)) << c.name;
  }
}

TEST_F(SessionSwitch, DisabledCopyStaysDisabledAndOlderManagedSkillGoes) {
  // The empty folder under .disabled, with no SKILL.md in it, is enough to send the new skill
  // there instead of to the active path.
  fs::create_directories(skills() / ".disabled" / "auto-task");
  test::write_file(skills() / "kovra-delivery" / "SKILL.md", managed());
  test::write_file(skills() / ".disabled" / "kovra-delivery" / "SKILL.md", managed());

  // The switch is on, yet skillInstalled is false: a copy under .disabled does not count as
  // installed.
  EXPECT_EQ(set(true), answer(true, false, true, false));
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_TRUE(is_managed_skill(disabled()));
  EXPECT_FALSE(fs::exists(skills() / "kovra-delivery"));
  EXPECT_FALSE(fs::exists(skills() / ".disabled" / "kovra-delivery"));

  EXPECT_EQ(set(false), answer(false, false, true, false));
  EXPECT_FALSE(fs::exists(skills() / ".disabled" / "auto-task"));

  // An older skill without the marker, or one only under .disabled, stays.
  test::write_file(skills() / "kovra-delivery" / "SKILL.md", "mine\n");
  test::write_file(skills() / ".disabled" / "kovra-delivery" / "SKILL.md", managed());
  EXPECT_EQ(set(false), answer(false, false, true, false));
  EXPECT_EQ(read(skills() / "kovra-delivery" / "SKILL.md"), "mine\n");
  EXPECT_TRUE(fs::exists(skills() / ".disabled" / "kovra-delivery" / "SKILL.md"));
}

// A project whose .agents folder is a link out of it: switching off removes
// no managed-looking skill where the link leads and says which file it left.
TEST_F(SessionSwitch, OffRemovesNothingThroughALinkOutOfTheProject) {
  const fs::path outside = source.parent_path() / "outside";
  for (const std::string name : {"auto-task", ".disabled/auto-task", "kovra-delivery"})
    test::write_file(outside / "skills" / name / "SKILL.md", managed());
  fs::create_directory_symlink(outside, source / ".agents");
  // The error names the path as spelled inside the project, not the place the link leads to.
  EXPECT_EQ(set(false), "error 路径超出允许的目录: " + active().string());
  for (const std::string name : {"auto-task", ".disabled/auto-task", "kovra-delivery"})
    EXPECT_EQ(read(outside / "skills" / name / "SKILL.md"), managed()) << name;
}

// The skills folder swapped for a link out of the project after the check:
// switching off removes nothing where the link leads.
TEST_F(SessionSwitch, OffRemovesNothingThroughAFolderSwappedForALinkAfterTheCheck) {
  const fs::path outside = source.parent_path() / "outside";
  test::write_file(outside / "auto-task" / "SKILL.md", managed());
  // A real managed file inside the project lets the check pass before the swap. The outside folder
  // has the same auto-task/SKILL.md layout, so after the swap the same path leads to the outside
  // copy.
  test::write_file(active(), managed());
  test::AfterCheck swap([&] {
    // The real folder has to go first, because a link cannot be created under a name that is still
    // taken.
    fs::remove_all(skills());
    fs::create_directory_symlink(outside, skills());
  });
  EXPECT_EQ(set(false), "error 路径超出允许的目录: " + active().string());
  EXPECT_EQ(read(outside / "auto-task" / "SKILL.md"), managed());
}

TEST_F(SessionSwitch, OnlyTheRegisteredSpellingOfThePathIsSwitched) {
  // The path is matched as text: source with a trailing slash still leads to the project folder,
  // yet it gets the same refusal as an unknown path.
  for (const std::string& spelling : {source.string() + "/", source.string() + "\\", std::string("/not/registered")}) {
    EXPECT_EQ(set(true, spelling), "error 项目已从列表移除") << spelling;
    EXPECT_FALSE(fs::exists(source / ".agents")) << spelling;
  }
  EXPECT_FALSE(memory_flag());
  // Leaving out enabled is an argument error, not a silent off; just the start of the message is
  // fixed here.
  EXPECT_TRUE(call("delivery_session_set", {{"projectPath", source.string()}}).starts_with("error invalid args"));
}

}  // namespace
}  // namespace kovra::delivery
