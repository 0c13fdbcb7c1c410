// The image settings and profile commands through the dispatcher: masks in
// place of keys in every answer and event, profile bookkeeping, refusals that
// change nothing, and the kovra-image entry following mcpEnabled.
#include "core/json_document.hpp"
#include "imagen_studio/settings_view.hpp"
#include "lib/config_commands.hpp"
#include "studio/studio_env.hpp"

namespace kovra::test {
namespace {

using json::Json;

// The mask shows the first and last four characters of a key, so the leak checks search for the
// middle part, such as "alpha-0123456789". That also catches a key that leaks only in part.
constexpr const char* kKeyA = "sk-alpha-0123456789-SECRET";
constexpr const char* kKeyB = "AIzaBRAVO-9876543210-SECRET";

// Builds a request that passes every check. The address has blanks around it to show trimming. An
// empty id asks for a new profile, and the id of a stored one changes that profile.
Json profile(std::string name, std::string key, std::string id = "") {
  return {{"id", id},       {"name", name},           {"baseUrl", " https://api.example.test/v1 "},
          {"apiKey", key},  {"model", "gpt-image-2"}, {"mode", "sync"},
          {"proxyUrl", ""}, {"extraBody", ""}};
}

class SettingsCommands : public StudioFixture {};

// One run through the life of two profiles. Each step builds on the one before, and the event
// count at the end covers them all, so a command added in between changes that count.
TEST_F(SettingsCommands, ProfilesAreAddedActivatedAndDeletedWithoutAKeyEverLeaving) {
  Json v = ok("imagen_profile_upsert", {{"profile", profile(" 甲渠道 ", kKeyA)}});
  ASSERT_EQ(v["profiles"].size(), 1u);
  const std::string first = v["profiles"][0]["id"];
  // The prefix "p_" and eight more characters.
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(first.rfind("p_", 0), 0u);
  EXPECT_EQ(v["activeProfileId"], first) << "the first profile becomes active without activate";
  EXPECT_EQ(v["profiles"][0]["name"], "甲渠道");
  EXPECT_EQ(v["profiles"][0]["baseUrl"], "https://api.example.test/v1");
  EXPECT_EQ(v["profiles"][0]["apiKey"], "");
  EXPECT_EQ(v["profiles"][0]["hasApiKey"], true);
  EXPECT_EQ(v["profiles"][0]["apiKeyMask"], "sk-a…CRET");
  EXPECT_EQ(v["apiKeyMask"], "sk-a…CRET") << "the top level mirrors the active profile";
  EXPECT_EQ(v["token"].get<std::string>().size(), 36u) << "an empty token is generated";

  v = ok("imagen_profile_upsert", {{"profile", profile("乙渠道", kKeyB)}});
  ASSERT_EQ(v["profiles"].size(), 2u);
  const std::string second = v["profiles"][1]["id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(v["activeProfileId"], first) << "a second profile is not activated unasked";

  v = ok("imagen_profile_activate", {{"profileId", "  " + second + " "}});
  EXPECT_EQ(v["activeProfileId"], second);
  // Activating a profile copies its key to the top level of the stored settings.
  EXPECT_EQ(stored().apiKey, kKeyB);

  // An empty key field keeps the stored key; clearing wins over a typed key.
  v = ok("imagen_profile_upsert", {{"profile", profile("乙渠道·改", "", second)}});
  EXPECT_EQ(v["profiles"][1]["name"], "乙渠道·改");
  EXPECT_EQ(v["profiles"][1]["hasApiKey"], true);
  EXPECT_EQ(stored().profiles[1].apiKey, kKeyB);
  // Sends a new key together with clearApiKey, so the two requests contradict each other and only
  // one can win.
  v = ok("imagen_profile_upsert",
         {{"profile", profile("乙渠道·改", "sk-new-key-123456789", second)}, {"clearApiKey", true}});
  EXPECT_EQ(v["profiles"][1]["hasApiKey"], false);
  EXPECT_EQ(v["profiles"][1]["apiKeyMask"], "");
  EXPECT_EQ(stored().profiles[1].apiKey, "");

  // Deleting the active profile makes the first remaining one active.
  v = ok("imagen_profile_delete", {{"profileId", second}});
  ASSERT_EQ(v["profiles"].size(), 1u);
  EXPECT_EQ(v["activeProfileId"], first);
  EXPECT_EQ(stored().apiKey, kKeyA);

  // Deleting the last clears the channel but keeps model and mode.
  v = ok("imagen_profile_delete", {{"profileId", first}});
  EXPECT_TRUE(v["profiles"].empty());
  EXPECT_EQ(v["activeProfileId"], "");
  EXPECT_EQ(v["baseUrl"], "");
  EXPECT_EQ(v["hasApiKey"], false);
  EXPECT_EQ(v["model"], "gpt-image-2");
  EXPECT_EQ(v["mode"], "sync");
  EXPECT_EQ(stored().apiKey, "");

  const auto updates = events_named("imagen:settings-updated");
  // Three steps add or activate, two change the second profile and two delete: 3 + 2 + 2 = 7.
  EXPECT_EQ(updates.size(), 7u) << "one event per changing command";
  const std::string sent = everything_sent();
  EXPECT_EQ(sent.find("alpha-0123456789"), std::string::npos);
  EXPECT_EQ(sent.find("BRAVO-9876543210"), std::string::npos);
  EXPECT_EQ(sent.find("new-key-123456789"), std::string::npos);
}

TEST_F(SettingsCommands, StoredKeysAreWrittenProtectedAndReadBack) {
  ok("imagen_profile_upsert", {{"profile", profile("甲", kKeyA)}});
  const std::string file = read_file(config_file());
  // Shows that the profile did reach the file; without this the next check would also pass on an
  // empty one.
  EXPECT_NE(file.find("\"profiles\""), std::string::npos);
  EXPECT_EQ(file.find("alpha-0123456789"), std::string::npos);
  // Reads the file anew instead of asking the running state, so writing and reading back are both
  // covered.
  EXPECT_EQ(app::load_config().settings.imagen.profiles.at(0).apiKey, kKeyA);
}

TEST_F(SettingsCommands, TheWholeConfigurationGoesToThePageWithoutChannelKeys) {
  // The fixture registers only the image commands, and get_config belongs to another group.
  app::register_config_commands(table);
  ok("imagen_profile_upsert", {{"profile", profile("甲", kKeyA)}});
  Json config = ok("get_config");
  // The key sits in two places, at the top level and in the profile, and has to be blanked in
  // both. The name check below shows that the rest of the profile still goes out.
  EXPECT_EQ(config["settings"]["imagen"]["apiKey"], "");
  EXPECT_EQ(config["settings"]["imagen"]["profiles"][0]["apiKey"], "");
  EXPECT_EQ(config["settings"]["imagen"]["profiles"][0]["name"], "甲");
  EXPECT_EQ(everything_sent().find("alpha-0123456789"), std::string::npos);
}

// After trimming, up to 12 characters give four dots whatever the length, and from 13 on the first
// and last four are shown. Characters are counted, not bytes: the Chinese key of 12 characters
// takes 36 bytes in UTF-8 and still shows nothing. A blank key has an empty mask, which tells it
// apart from a short one.
TEST(ApiKeyMask, ShortKeysShowNothingOfThemselves) {
  struct Case {
    std::string key, mask;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "••••"},
      {"abcd", "••••"},
      {"abcdefgh", "••••"},
      {"abcdefghijkl", "••••"},
      {"  abcdefghijkl  ", "••••"},
      {"abcdefghijklm", "abcd…jklm"},
      {"密钥一二三四五六七八九十", "••••"},
      {"密钥一二三四五六七八九十终", "密钥一二…八九十终"},
  };
  for (const auto& c : cases) EXPECT_EQ(imagen::mask_api_key(c.key), c.mask) << "key [" << c.key << "]";
}

TEST_F(SettingsCommands, AnUpsertThatFailsAChangesNothing) {
  // A good profile goes in first, so that there is a file, a state and an event count which a
  // refused command could spoil.
  ok("imagen_profile_upsert", {{"profile", profile("甲", kKeyA)}});
  const std::string before = read_file(config_file());
  const auto settings_before = stored();
  const size_t events_before = events_named("imagen:settings-updated").size();

  // Each case spoils one field of a valid profile, so the message can only come from that field. A
  // tab counts as empty, the mode is compared with its case, and "[1]" is valid JSON but not an
  // object.
  struct Case {
    std::string key;
    Json value;
    std::string message;
  } cases[] = {
      {"name", " ", "请填写渠道名称"},
      {"baseUrl", "", "请填写接口地址"},
      {"model", "\t", "请填写该渠道的默认模型"},
      {"mode", "Sync", "协议模式必须是 sync、async 或 gemini"},
      {"proxyUrl", "ftp://proxy:1", "不支持的代理协议 ftp://（仅支持 http://、socks5://、socks4://）"},
      {"extraBody", "[1]", "自定义请求体必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    Json p = profile("乙", kKeyB);
    p[c.key] = c.value;
    EXPECT_EQ(error("imagen_profile_upsert", {{"profile", p}}), c.message) << c.key;
  }
  Json bad_body = profile("乙", kKeyB);
  // Kept out of the table because the parser's own words follow the prefix, so the message cannot
  // be compared in full.
  bad_body["extraBody"] = "{oops";
  EXPECT_EQ(error("imagen_profile_upsert", {{"profile", bad_body}}).rfind("自定义请求体 JSON 不合法: ", 0), 0u);
  // The message names the id after trimming.
  EXPECT_EQ(error("imagen_profile_activate", {{"profileId", " p_none "}}), "渠道不存在：p_none");
  EXPECT_EQ(error("imagen_profile_delete", {{"profileId", "p_none"}}), "渠道不存在：p_none");

  // The file, the running settings and the events are compared separately, since a refusal could
  // leave any one of them altered.
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(stored(), settings_before);
  EXPECT_EQ(events_named("imagen:settings-updated").size(), events_before);
}

TEST_F(SettingsCommands, ArgumentsOfTheWrongTypeAreRefusedByTheDispatcher) {
  // Only the name of the argument is looked for, so the rest of the wording may change freely.
  EXPECT_NE(error("imagen_profile_upsert", {{"profile", {{"apiKey", nullptr}}}}).find("profile"), std::string::npos);
  // The profile itself is valid here and only activate has the wrong type. Together with the empty
  // list at the end, this shows that no argument takes effect until all have been read.
  EXPECT_NE(error("imagen_profile_upsert", {{"profile", profile("甲", "k")}, {"activate", "yes"}}).find("activate"),
            std::string::npos);
  EXPECT_NE(error("imagen_settings_save", {{"settings", {{"port", "45915"}}}}).find("settings"), std::string::npos);
  EXPECT_NE(error("imagen_profile_delete").find("profileId"), std::string::npos);
  EXPECT_TRUE(stored().profiles.empty());
}

TEST_F(SettingsCommands, SavingSharedPreferencesClampsAndTakesDefaults) {
  ok("imagen_profile_upsert", {{"profile", profile("甲", kKeyA)}});
  // The answer of imagen_settings_get is edited and sent back, so every save below carries the
  // fields of a real view, the blanked key among them.
  Json view = ok("imagen_settings_get");

  // Ports are refused and not clamped: 1023 fails and 1024 is the lowest that passes. The default
  // count is clamped instead, with 0 becoming 1 and 9 becoming 4.
  view["port"] = 1023;
  EXPECT_EQ(error("imagen_settings_save", {{"settings", view}}), "端口必须 ≥ 1024");
  view["port"] = 1024;
  view["size"] = "abc";
  EXPECT_EQ(error("imagen_settings_save", {{"settings", view}}),
            "默认尺寸格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）: abc");

  view["size"] = " 16:9 ";
  view["defaultN"] = 0;
  view["baseUrl"] = "https://elsewhere.example.test";  // ignored while profiles exist
  view["mcpEnabled"] = false;
  Json saved = ok("imagen_settings_save", {{"settings", view}, {"clearApiKey", false}});
  EXPECT_EQ(saved["port"], 1024);
  EXPECT_EQ(saved["size"], "16:9");
  EXPECT_EQ(saved["defaultN"], 1);
  EXPECT_EQ(saved["baseUrl"], "https://api.example.test/v1");
  EXPECT_EQ(saved["hasApiKey"], true) << "the view's empty apiKey keeps the stored key";
  EXPECT_EQ(stored().apiKey, kKeyA);
  EXPECT_EQ(stored().defaultN, 1u);

  view = saved;
  view["defaultN"] = 9;
  // A field left out takes its default, here three presets and port 45915. The empty list sent
  // further down is a choice of its own and has to stay empty.
  view.erase("stylePresets");
  view.erase("port");
  saved = ok("imagen_settings_save", {{"settings", view}});
  EXPECT_EQ(saved["defaultN"], 4);
  EXPECT_EQ(saved["port"], 45915);
  ASSERT_EQ(saved["stylePresets"].size(), 3u);
  EXPECT_EQ(saved["stylePresets"][0]["id"], "sp_film");

  view["stylePresets"] = Json::array();
  saved = ok("imagen_settings_save", {{"settings", view}});
  EXPECT_TRUE(saved["stylePresets"].empty());
  // Loading from disk must not fill the presets in again either.
  EXPECT_TRUE(app::load_config().settings.imagen.stylePresets.empty());
  // One profile command and three accepted saves. The two refused saves send nothing.
  EXPECT_EQ(events_named("imagen:settings-updated").size(), 4u);
  EXPECT_EQ(everything_sent().find("alpha-0123456789"), std::string::npos);
}

TEST_F(SettingsCommands, ASingleChannelSaveBecomesAProfileAndARefusedOneChangesNothing) {
  // No profile exists yet, so the channel fields of the view count here, unlike in a save made
  // while profiles exist.
  Json view = ok("imagen_settings_get");
  view["baseUrl"] = " http://legacy.example.test ";
  view["apiKey"] = kKeyA;
  view["mode"] = "async";
  view["size"] = "2048x2048";
  view["extraBody"] = "{not json";
  const auto before = stored();
  // The size and the other general fields in this view are valid. Everything has to be checked
  // before any field is applied, or a half-changed state would remain.
  EXPECT_EQ(error("imagen_settings_save", {{"settings", view}}).rfind("自定义请求体 JSON 不合法", 0), 0u);
  EXPECT_EQ(stored(), before) << "the general fields are not applied by a refused save";
  // Neither the read nor the refused save creates the file.
  EXPECT_FALSE(fs::exists(config_file()));

  view["extraBody"] = R"({"quality":"high"})";
  Json saved = ok("imagen_settings_save", {{"settings", view}});
  ASSERT_EQ(saved["profiles"].size(), 1u);
  // This id is fixed, not generated as for an added profile, so it can be compared directly.
  EXPECT_EQ(saved["profiles"][0]["id"], "p_migrated");
  EXPECT_EQ(saved["profiles"][0]["mode"], "async");
  EXPECT_EQ(saved["profiles"][0]["baseUrl"], "http://legacy.example.test");
  EXPECT_EQ(saved["activeProfileId"], "p_migrated");
  EXPECT_EQ(saved["size"], "2048x2048");
  EXPECT_EQ(stored().profiles.at(0).apiKey, kKeyA);
  EXPECT_EQ(everything_sent().find("alpha-0123456789"), std::string::npos);
}

TEST_F(SettingsCommands, GetShowsALegacyChannelAsAProfileWithoutRewritingTheFile) {
  // A channel held in the top-level fields alone, with no profile beside it.
  app::Config legacy = app::load_config();
  legacy.settings.imagen.baseUrl = "https://generativelanguage.googleapis.com";
  legacy.settings.imagen.apiKey = "AIzaLEGACYKEY-0001";
  legacy.settings.imagen.mode = "gemini";
  ASSERT_TRUE(app::save_config(legacy));
  // The fixture loaded its state before this file was written, so the same configuration is put
  // into memory as well.
  state->with_config([&](app::Config& c) {
    c = legacy;
    return 0;
  });
  const std::string before = read_file(config_file());
  Json v = ok("imagen_settings_get");
  ASSERT_EQ(v["profiles"].size(), 1u);
  EXPECT_EQ(v["profiles"][0]["id"], "p_migrated");
  // The stored channel has no name, so this one is supplied when it is shown as a profile.
  EXPECT_EQ(v["profiles"][0]["name"], "Google Gemini 官方");
  EXPECT_EQ(v["profiles"][0]["apiKeyMask"], "AIza…0001");
  // The profile exists only in the answer. Reading must neither save it nor announce it.
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_TRUE(events_named("imagen:settings-updated").empty());
  EXPECT_EQ(everything_sent().find("LEGACYKEY"), std::string::npos);
}

// Lies below the home folder passed in, which is the fixture's temporary one, so the tests can
// read and write this file freely.
fs::path mcp_file(const fs::path& home) {
  return home / ".gemini" / "config" / "mcp_config.json";
}

TEST_F(SettingsCommands, SavingBringsTheKovraImageEntryInLineWithTheSwitch) {
  Json view = ok("imagen_settings_get");
  view["mcpEnabled"] = true;
  ok("imagen_settings_save", {{"settings", view}});
  auto servers = json_document::parse(read_file(mcp_file(home_dir)));
  ASSERT_TRUE(servers);
  const auto& entry = (*servers)["mcpServers"]["kovra-image"];
  EXPECT_EQ(entry["args"], json_document::Value::array({"--mcp-image"}));
  EXPECT_EQ(entry["timeoutSeconds"], 600);
  // Another program starts this command from a working directory of its own, where a relative path
  // would not be found.
  EXPECT_TRUE(fs::path(entry["command"].get<std::string>()).is_absolute());
  // Exactly command, args and timeoutSeconds. A field added to the entry has to be added here too.
  EXPECT_EQ(entry.size(), 3u);

  Json status = ok("imagen_mcp_status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["registered"], true);
  // Registration and the running server are reported separately. The fixture starts no server, so
  // the entry is registered while no port is bound.
  EXPECT_EQ(status["serverOk"], false);
  EXPECT_EQ(status["boundPort"], 0);
  EXPECT_EQ(status["serverError"], "服务未启动");

  view["mcpEnabled"] = false;
  ok("imagen_settings_save", {{"settings", view}});
  // Parses the file again, since the earlier document is a copy. The reference entry points into
  // that old document and must not be used from here on.
  servers = json_document::parse(read_file(mcp_file(home_dir)));
  ASSERT_TRUE(servers);
  EXPECT_FALSE((*servers)["mcpServers"].contains("kovra-image"));
  EXPECT_EQ(ok("imagen_mcp_status")["registered"], false);
}

TEST_F(SettingsCommands, AFailedRegistrationStillAnnouncesTheWrittenSettings) {
  // The broken file makes the registration step fail, while the settings themselves are valid.
  write_file(mcp_file(home_dir), "{ not json");
  Json view = ok("imagen_settings_get");
  view["defaultN"] = 3;
  EXPECT_FALSE(error("imagen_settings_save", {{"settings", view}}).empty());
  EXPECT_EQ(app::load_config().settings.imagen.defaultN, 3u) << "config.json is written first";
  // The settings did change, so the windows must hear of it although the command answers with an
  // error.
  const auto updates = events_named("imagen:settings-updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find("\"defaultN\":3"), std::string::npos);
  EXPECT_EQ(read_file(mcp_file(home_dir)), "{ not json") << "a file that is not JSON is not overwritten";
}

}  // namespace
}  // namespace kovra::test
