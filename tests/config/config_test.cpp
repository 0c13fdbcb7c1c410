/*
 * Exercises loading, saving and JSON conversion of the application's configuration. The file tests
 * point XDG_CONFIG_HOME into a temporary folder, put chosen bytes at config.json, run load_config
 * and save_config, and then compare both the resulting value and the bytes on disk. The record
 * tests skip the disk: they pass JSON text through json::read_text and json::write and compare the
 * output or the exact error text. Several expectations are whole strings, so a change in key
 * order, indentation or error wording shows up here as well as a change in values.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "platform/protect.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// KOVRA_TEST_FIXTURES has to be a string supplied by the build. Tests copy a fixture's text into
// the temporary folder before saving, so the fixture itself is never written.
const fs::path kFixtures = fs::path(KOVRA_TEST_FIXTURES) / "config" / "fixtures";

// Each test gets its own data folder.
class ConfigFile : public ::testing::Test {
 protected:
  // Must stay above xdg, whose initializer reads home: members are built in declaration order and
  // destroyed in reverse, so the override object also goes before the folder does.
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  // Worked out anew at each call, so it follows the override that the fixture holds.
  fs::path file() const { return config_path(); }
};

// Holds just the four keys that a Settings object cannot be read without. The values equal the
// defaults, which lets SettingsRequiredKeysInOrder compare the result with default_settings().
std::string minimal_settings() {
  return R"({"theme":"system","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true})";
}

TEST_F(ConfigFile, DataFolderFollowsXdgConfigHome) {
  EXPECT_EQ(data_dir(), home / "cfg" / "kovra");
  EXPECT_EQ(file(), home / "cfg" / "kovra" / "config.json");
  EXPECT_FALSE(fs::exists(data_dir()));  // never created by asking
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndFirstSaveCreatesIt) {
  Config c = load_config();
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(c.settings.theme, "system");
  EXPECT_TRUE(c.settings.closeToTray);
  // Nothing in this test made the data folder, so the application code has to create it before the
  // file can be written.
  ASSERT_TRUE(save_config(c));
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(load_config(), c);
}

TEST_F(ConfigFile, EmptyObjectGivesEveryDefault) {
  // An absent "settings" key is fine and yields every default. A present but empty "settings":{}
  // is different: it lacks required keys and makes the whole file unreadable, as the bad cases
  // further down show.
  write_file(file(), "{}");
  Config c = load_config();
  EXPECT_EQ(c, default_config());
  EXPECT_EQ(c.settings.hookPort, 45913);
  EXPECT_EQ(c.settings.mobilePort, 45920);
  EXPECT_EQ(c.settings.imagen.model, "gpt-image-2");
  EXPECT_EQ(c.settings.imagen.stylePresets.size(), 3u);
  EXPECT_EQ(c.settings.tarvik.baseUrl, "http://127.0.0.1:3425");
}

TEST_F(ConfigFile, FullFileRoundTripsByteForByte) {
  const std::string original = read_file(kFixtures / "config-full.json");
  write_file(file(), original);
  Config c = load_config();
  EXPECT_EQ(c.projects.size(), 2u);
  // The top of the unsigned 64-bit range, 18446744073709551615, cannot be held exactly by a
  // double, so this fails if the number ever passes through floating point.
  EXPECT_EQ(c.rules[0].updatedAt, UINT64_MAX);
  EXPECT_EQ(c.ruleCategories[0].order, INT32_MIN);
  // at() throws for an absent key, so this proves that the entry was kept with a null value rather
  // than dropped.
  EXPECT_FALSE(c.pendingCleanup.at("/home/me/old").has_value());
  ASSERT_TRUE(save_config(c));
  // Byte equality also covers key order, indentation and number spelling. The fixture must
  // therefore be kept in exactly the form save_config writes, which ends at the closing brace: a
  // newline added at its end would break this test.
  EXPECT_EQ(read_file(file()), original);
}

TEST_F(ConfigFile, FrontEndFormIsTheFileWithoutWhiteSpace) {
  const std::string original = read_file(kFixtures / "config-full.json");
  Config c = *deserialize_config(original);
  // The expected text is built from the raw JSON tree and not from Config, so a key that Config
  // loses shows up as a difference. The comparison also relies on the tree keeping the keys in
  // file order.
  json::Json file = json::to_json(*json::parse(original));
  file["settings"]["tarvik"].erase("token");  // the gateway token never goes to a page
  EXPECT_EQ(config_to_json_value(c), json::dump_compact(file));
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsAndIsKeptAside) {
  const std::string good = std::string(R"({"projects":[{"path":"/p","name":"p"}],"settings":)") + minimal_settings() + "}";
  // Each entry makes the file unreadable in one way, such as a repeated key, a leading byte order
  // mark, a second value after the first, a cut-off UTF-8 sequence, a null where a value is
  // needed, or a number just out of range (2147483648 is one above the i32 maximum, 65536 one
  // above the u16 maximum). The order matters at the end: the last entry is the one still on disk
  // when the save runs.
  const std::string cases[] = {
      R"({"projects":[],"projects":[]})",
      "\xEF\xBB\xBF{}",
      R"({"projects":null})",
      R"({"projects":[{"path":"/p","name":"p","codingImplementer":"claude"}]})",
      R"({"projects":[{"path":"/p","name":"p","codingImplementer":"Codex"}]})",
      R"({"ruleCategories":[{"id":"c","name":"n"}]})",
      R"({"ruleCategories":[{"id":"c","name":"n","order":2147483648}]})",
      R"({"rules":[{"id":"r","name":"n","content":"c","updatedAt":-1}]})",
      R"({"rules":[{"id":"r","name":"n","content":"c","updatedAt":1.5}]})",
      "{} {}",
      "{\"titleOverrides\":{\"a\":\"\xC3\"}}",
      R"({"settings":null})",
      R"({"settings":{}})",
      R"({"settings":{"theme":"x","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,"hookPort":65536}})",
      R"({"settings":{"theme":"x","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,"imagen":{"apiKey":null}}})",
      R"({"settings":{"theme":"x","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,"prototypeServers":[{"sshPort":"22"}]}})",
  };
  for (const std::string& bad : cases) {
    // Each round overwrites the previous bad text, so after the loop only the last one is left to
    // be kept aside.
    write_file(file(), bad);
    EXPECT_EQ(load_config(), default_config()) << bad;
    EXPECT_EQ(read_file(file()), bad) << "loading changes nothing";
  }
  // The last unreadable file survives the first save beside the new one.
  Config c = load_config();
  // A value that differs from the default, so the final check can tell the saved file from a
  // fallback to defaults.
  c.settings.theme = "dark";
  ASSERT_TRUE(save_config(c));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename().string().starts_with("config.json.unreadable-")) aside.push_back(e.path());
  // One file despite the many bad loads before it: the bad text is moved aside when a save is
  // about to replace it, not each time it is read.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), cases[std::size(cases) - 1]);
  EXPECT_EQ(load_config().settings.theme, "dark");
  // A readable file is not set aside.
  write_file(file(), good);
  Config g = load_config();
  ASSERT_TRUE(save_config(g));
  // starts_with gives a bool, so each match adds 1. The total stays at the single file left by the
  // earlier save.
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(data_dir()))
    count += e.path().filename().string().starts_with("config.json.unreadable-");
  EXPECT_EQ(count, 1u);
}

// A config.json linked by a dotfile manager stays a link: saves reach the
// linked file, and an unreadable one is kept aside beside it.
TEST_F(ConfigFile, LinkedFileIsSavedThroughTheLink) {
  const fs::path real = home / "dotfiles" / "kovra.json";
  write_file(real, "{}");
  fs::create_directories(data_dir());
  // A relative link target is resolved from the folder holding the link: from cfg/kovra, two steps
  // up lead to home, then down to dotfiles/kovra.json. The data folder must exist before the link
  // can be made in it.
  fs::create_symlink("../../dotfiles/kovra.json", file());
  Config c = load_config();
  c.settings.theme = "dark";
  ASSERT_TRUE(save_config(c));
  // Renaming a new file onto config.json itself would replace the link with a regular file. The
  // save has to resolve the link first and replace its target.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(deserialize_config(read_file(real))->settings.theme, "dark");

  write_file(real, "{broken");
  ASSERT_TRUE(save_config(load_config()));
  EXPECT_TRUE(fs::is_symlink(file()));
  // The broken text loads as defaults, so the theme goes back from "dark" to "system" in the
  // linked file.
  EXPECT_EQ(deserialize_config(read_file(real))->settings.theme, "system");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(real.parent_path()))
    if (e.path().filename().string().starts_with("kovra.json.unreadable-")) aside.push_back(read_file(e.path()));
  // Comparing the whole list checks both that there is exactly one kept file and that it holds the
  // broken text.
  EXPECT_EQ(aside, std::vector<std::string>{"{broken"});
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.unreadable-")) << e.path();
}

TEST_F(ConfigFile, TrailingWhiteSpaceLoads) {
  // White space after the closing brace is accepted, while a second value there, as in "{} {}",
  // makes the file unreadable.
  write_file(file(), "{\"projects\":[{\"path\":\"/p\",\"name\":\"p\"}]}\r\n\t \n");
  EXPECT_EQ(load_config().projects.size(), 1u);
}

TEST_F(ConfigFile, EmptyTablesAreOmittedAndListsAlwaysWritten) {
  ASSERT_TRUE(save_config(default_config()));
  const std::string text = read_file(file());
  // These names are searched without quotes, so they may not occur anywhere in the text. The names
  // expected to be present are searched with their empty value, which also fixes the space after
  // the colon.
  for (const char* absent : {"trustedLinkDirs", "memoryRoots", "pendingCleanup"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  for (const char* present : {"\"projects\": []", "\"rules\": []", "\"ruleCategories\": []", "\"titleOverrides\": {}",
                              "\"previewUrls\": {}"})
    EXPECT_NE(text.find(present), std::string::npos) << present;
  EXPECT_TRUE(text.starts_with("{\n  \"projects\": [],\n"));
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(ConfigFile, UnknownKeysVanishAtTheNextSave) {
  write_file(file(), R"({"zzz":1,"projects":[{"path":"/p","name":"p","extra":[1,2]}],"settings":{"theme":"a","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,"HookPort":1,"imagen":{"what":{}}}})");
  Config c = load_config();
  // Key names are case-sensitive: "HookPort" counts as unknown, so its 1 is ignored and the port
  // keeps its default.
  EXPECT_EQ(c.settings.hookPort, 45913);
  ASSERT_TRUE(save_config(c));
  const std::string text = read_file(file());
  // As keys: a protected secret's text may hold any letters.
  for (const char* gone : {"\"zzz\"", "\"extra\"", "\"HookPort\"", "\"what\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST_F(ConfigFile, SecretsAreStoredProtectedAndReadPlain) {
  // The input has both a top-level imagen key and a profile key, but no activeProfileId. The only
  // profile then becomes the active one, and its k-prof replaces k-flat at the top level.
  const std::string plain_file = std::string(R"({"settings":{"theme":"t","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,)") +
                                 R"("tunnelSecret":"s3cret","imagen":{"apiKey":"k-flat","token":"tok","profiles":[{"id":"p","apiKey":"k-prof"}]}}})";
  write_file(file(), plain_file);
  Config c = load_config();
  EXPECT_EQ(c.settings.tunnelSecret, "s3cret");
  EXPECT_EQ(c.settings.imagen.token, "tok");
  EXPECT_EQ(c.settings.imagen.apiKey, "k-prof");  // the active profile's key is mirrored
  ASSERT_TRUE(save_config(c));
  const std::string stored = read_file(file());
  // "tok" is searched with its quotes because the bare letters also occur in the key name "token",
  // which is expected in the file.
  for (const char* secret : {"s3cret", "k-flat", "k-prof", "\"tok\""}) EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  EXPECT_NE(stored.find("kovra-protected:"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "secret.key"));

  Config again = load_config();
  EXPECT_EQ(again, c);
  // The front-end form carries this secret in plain text, unlike the gateway token, which is left
  // out of it.
  const std::string ui = config_to_json_value(again);
  EXPECT_NE(ui.find("\"tunnelSecret\":\"s3cret\""), std::string::npos);
  // Saving unchanged secrets writes the same bytes.
  ASSERT_TRUE(save_config(again));
  // Protecting the same plain value again must give the same text here, or each save would alter
  // the file even with nothing changed.
  EXPECT_EQ(read_file(file()), stored);
}

TEST_F(ConfigFile, SecretThatCannotBeUnprotectedReadsEmpty) {
  Config c;
  c.settings.tunnelSecret = "s3cret";
  // A second, unprotected piece of data, used below to show that one bad secret does not cost the
  // rest of the file.
  c.projects.push_back({"/p", "p", std::nullopt, false});
  auto saved = save_config(c);
  ASSERT_TRUE(saved) << saved.error();
  // Damaged, or protected under another key: the value is unset, the rest loads.
  std::string text = read_file(file());
  // The prefix is 19 characters long, so adding 24 lands five characters past the start of the
  // protected text and leaves the prefix intact. find returns the first protected value in the
  // file, and the test counts on that being tunnelSecret.
  size_t at = text.find("kovra-protected:v1:") + 24;
  // Picks a letter that differs from the current one whatever it was, so the text is sure to
  // change.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  write_file(file(), text);
  Config other = load_config();
  EXPECT_EQ(other.settings.tunnelSecret, "");
  EXPECT_EQ(other.projects.size(), 1u);
}

TEST_F(ConfigFile, SaveFailureIsReportedAndChangesNothing) {
  // A folder where config.json should be: every rename fails.
  fs::create_directories(file() / "held");
  Config c;
  c.settings.theme = "second";
  auto saved = save_config(c);
  ASSERT_FALSE(saved);
  // Only the fixed beginning of the message is compared; what follows the colon is left open.
  EXPECT_TRUE(saved.error().starts_with("原子写失败(重试 5 次仍失败): ")) << saved.error();
  EXPECT_TRUE(fs::is_directory(file() / "held"));
  EXPECT_EQ(c.settings.theme, "second");
  // A failed save must also remove its temporary file, which carries this name prefix in the same
  // folder.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".config.json.tmp-")) << e.path();
}

// --- records ---------------------------------------------------------------

template <class T>
std::string roundtrip(std::string_view text) {
  // A read failure becomes text starting with "error: ", so one table of inputs and expected texts
  // covers both accepted and refused input.
  auto r = json::read_text<T>(text);
  if (!r) return "error: " + r.error();
  return json::dump_compact(*json::write(*r));
}

TEST(ConfigRecords, ReadAndWriteBack) {
  struct Case {
    std::string in, out;
  };
  // A null codingImplementer and a false deliveryInSession are dropped on writing, so such an
  // entry shrinks to path and name. Null is still refused for deliveryInSession, which is a plain
  // boolean.
  const Case projects[] = {
      {R"({"path":"/a","name":"a"})", R"({"path":"/a","name":"a"})"},
      {R"({"name":"a","path":"/a","codingImplementer":null,"deliveryInSession":false})", R"({"path":"/a","name":"a"})"},
      {R"({"path":"/a","name":"a","codingImplementer":"agy","deliveryInSession":true,"x":1})",
       R"({"path":"/a","name":"a","codingImplementer":"agy","deliveryInSession":true})"},
      {R"({"path":"/a"})", "error: missing field `name`"},
      {R"({"path":"/a","name":"a","deliveryInSession":null})", "error: invalid type: null, expected a boolean"},
  };
  for (const auto& c : projects) EXPECT_EQ(roundtrip<ProjectEntry>(c.in), c.out) << c.in;

  // Unlike projects, rules are written with every key, even those at their default, and an absent
  // categoryId comes out as null.
  const Case rules[] = {
      {R"({"id":"r","name":"n","content":"c"})",
       R"({"id":"r","name":"n","content":"c","categoryId":null,"trigger":"always_on","description":"","globs":"","updatedAt":0})"},
      {R"({"id":"r","name":"n","content":"c","updatedAt":18446744073709551615})",
       R"({"id":"r","name":"n","content":"c","categoryId":null,"trigger":"always_on","description":"","globs":"","updatedAt":18446744073709551615})"},
      {R"({"id":"r","name":"n","content":"c","categoryId":3})", "error: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : rules) EXPECT_EQ(roundtrip<RuleItem>(c.in), c.out) << c.in;

  // A number outside the range is reported as an invalid value, the wrong kind of JSON as an
  // invalid type: -2147483648 passes, while -2147483649 is one too low.
  const Case categories[] = {
      {R"({"id":"c","name":"n","order":-2147483648})", R"({"id":"c","name":"n","order":-2147483648})"},
      {R"({"id":"c","name":"n","order":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"id":"c","name":"n","order":"1"})", "error: invalid type: string \"1\", expected i32"},
  };
  for (const auto& c : categories) EXPECT_EQ(roundtrip<Category>(c.in), c.out) << c.in;
}

TEST(ConfigRecords, SettingsRequiredKeysInOrder) {
  // With several keys missing, the error names the first in the order theme, closeToTray,
  // notifyOnAttention, notifyOnDone. A repeated key is reported ahead of missing ones: the input
  // with two themes also lacks the other three keys, yet the error is about the duplicate.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"{}", "missing field `theme`"},
      {R"({"theme":"t"})", "missing field `closeToTray`"},
      {R"({"theme":"t","closeToTray":true,"notifyOnDone":true})", "missing field `notifyOnAttention`"},
      {R"({"theme":"t","closeToTray":true,"notifyOnAttention":true})", "missing field `notifyOnDone`"},
      {R"({"theme":"t","theme":"u"})", "duplicate field `theme`"},
      {R"(null)", "invalid type: null, expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_text<Settings>(c.in).error(), c.error) << c.in;

  auto s = json::read_text<Settings>(minimal_settings());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_settings());
}

TEST(ConfigRecords, SettingsPortsAndTexts) {
  // Adds one member after the required keys, so a refusal can only come from the member under
  // test.
  auto with = [](std::string member) {
    return json::read_text<Settings>(R"({"theme":"t","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true,)" + member + "}");
  };
  EXPECT_EQ(with(R"("hookPort":65535)")->hookPort, 65535);
  EXPECT_EQ(with(R"("hookPort":0,"mobilePort":0)")->mobilePort, 0);
  // Includes 45913.0, which is refused for a port even though its value is whole: the number must
  // be written as an integer.
  for (const char* bad : {R"("hookPort":65536)", R"("hookPort":-1)", R"("hookPort":45913.0)", R"("hookPort":"45913")",
                          R"("agyPath":null)", R"("tunnelMappings":null)", R"("modelPrices":[])"})
    EXPECT_FALSE(with(bad)) << bad;
  EXPECT_EQ(with(R"("agyPath":"")")->agyPath, "");
  EXPECT_EQ(with(R"("HookPort":1)")->hookPort, 45913);
  auto written = json::write(*json::read_text<Settings>(minimal_settings()));
  // Four keys were read and 27 come out, so defaults are written too. Adding or removing a written
  // key means changing this number.
  EXPECT_EQ(written->size(), 27u);
}

TEST(ConfigRecords, TunnelGatewayAndPrices) {
  // Port 0 is accepted, and an absent enabled means true.
  EXPECT_EQ(roundtrip<TunnelMapping>(R"({"id":"m","subdomain":"s","localPort":0})"),
            R"({"id":"m","subdomain":"s","localPort":0,"enabled":true})");
  EXPECT_EQ(roundtrip<TunnelMapping>(R"({"localPort":1})"), "error: missing field `id`");
  EXPECT_EQ(roundtrip<TunnelMapping>(R"({"id":"m","localPort":1})"), "error: missing field `subdomain`");
  EXPECT_EQ(roundtrip<TunnelMapping>(R"({"id":"m","subdomain":"s","localPort":8080.5})"),
            "error: invalid type: floating point `8080.5`, expected u16");
  EXPECT_EQ(roundtrip<TarvikSettings>("{}"), R"({"enabled":false,"baseUrl":"http://127.0.0.1:3425","model":""})");
  // An explicit empty baseUrl is kept; the default address fills in only when the key is absent.
  // The token does not appear in the written form.
  EXPECT_EQ(roundtrip<TarvikSettings>(R"({"baseUrl":""})"), R"({"enabled":false,"baseUrl":"","model":""})");
  EXPECT_EQ(roundtrip<ModelPrice>(R"({"inputPerMillion":2.5})"),
            R"({"inputPerMillion":2.5,"outputPerMillion":0.0,"cacheReadPerMillion":0.0})");
  EXPECT_EQ(roundtrip<ModelPrice>(R"({"inputPerMillion":"2"})"), "error: invalid type: string \"2\", expected f64");
  using Prices = std::map<std::string, ModelPrice>;
  // In a table keyed by name a repeated key is allowed and the last one wins, so "b" ends at 1e2,
  // written as 100.0, whereas a repeated field of a record is an error. std::map sorts by byte
  // value, which puts "B" before "a".
  EXPECT_EQ(roundtrip<Prices>(R"({"b":{"inputPerMillion":3},"a":{},"B":{},"b":{"inputPerMillion":1e2}})"),
            R"({"B":{"inputPerMillion":0.0,"outputPerMillion":0.0,"cacheReadPerMillion":0.0},)"
            R"("a":{"inputPerMillion":0.0,"outputPerMillion":0.0,"cacheReadPerMillion":0.0},)"
            R"("b":{"inputPerMillion":100.0,"outputPerMillion":0.0,"cacheReadPerMillion":0.0}})");
}

TEST(ConfigRecords, PrototypeServersAndContinuation) {
  EXPECT_EQ(roundtrip<PrototypeServerTarget>("{}"),
            R"({"id":"","name":"","sshHost":"","sshPort":22,"identityFile":"","remoteRoot":"/var/www/prototypes","publicBaseUrl":""})");
  EXPECT_EQ(json::read_text<PrototypeServerTarget>(R"({"sshPort":65535})")->sshPort, 65535);
  for (const char* bad : {R"({"sshPort":65536})", R"({"sshPort":-1})", R"({"sshPort":"22"})", R"({"name":null})"})
    EXPECT_FALSE(json::read_text<PrototypeServerTarget>(bad)) << bad;
  using Target = std::optional<ContinuationTarget>;
  // There are two layers here: the read succeeds, and the optional inside it is empty. Text that
  // is neither null nor a valid object fails the read itself, as the cases below show.
  EXPECT_FALSE(json::read_text<Target>("null")->has_value());
  EXPECT_EQ(json::read_text<Target>(R"({"host":"h"})").error(), "missing field `directory`");
  EXPECT_EQ(json::read_text<Target>(R"({})").error(), "missing field `host`");
  EXPECT_EQ(json::read_text<Target>(R"({"host":"h","directory":"/d","host":"i"})").error(), "duplicate field `host`");
  EXPECT_FALSE(json::read_text<Target>(R"("h:/d")"));
}

}  // namespace
}  // namespace kovra::app

namespace kovra::app {
namespace {

// The gateway token stays in config.json: a default, protected at rest, never
// sent to a page nor taken from one.
TEST_F(ConfigFile, GatewayTokenIsAFileOnlySecret) {
  Config c = load_config();
  // There is no file yet, so this is the built-in default.
  EXPECT_EQ(c.settings.tarvik.token, "brondu-vek");
  c.settings.tarvik.token = "my-token";
  ASSERT_TRUE(save_config(c));
  const std::string stored = read_file(file());
  EXPECT_EQ(stored.find("my-token"), std::string::npos);
  EXPECT_NE(stored.find("\"token\": \"kovra-protected:"), std::string::npos);
  // load_config brings the stored token back, while json::read_text on the same record ignores the
  // key, as shown below. Loading the file therefore has to treat this key separately from the
  // ordinary record reader.
  EXPECT_EQ(load_config().settings.tarvik.token, "my-token");
  EXPECT_EQ(config_to_json_value(c).find("my-token"), std::string::npos);
  // A page that sends a token has it ignored.
  auto from_page = json::read_text<TarvikSettings>(R"({"token":"evil"})");
  ASSERT_TRUE(from_page);
  EXPECT_EQ(from_page->token, "brondu-vek");
}

}  // namespace
}  // namespace kovra::app
