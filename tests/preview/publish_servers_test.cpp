// Publishing servers: the host, root and slug checks, the saved list, the
// resolution of a target and the key hashed into ownership marks.
#include "preview/publish_servers.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kovra::sketch {
namespace {

// The tests compare these messages in full, so new wording in the checks has to be repeated here.
constexpr std::string_view kBadHost = "SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）";
constexpr std::string_view kRootNotAbsolute = "远端静态根目录必须为非根目录的绝对路径（如 /var/www/prototypes）";
constexpr std::string_view kRootUnsafe = "远端静态根目录包含不安全字符";
constexpr std::string_view kBadSlug =
    "发布目录名仅支持小写字母、数字、连字符或下划线（1~63 字符，且以字母或数字开头）";

TEST(PublishChecks, Hosts) {
  // Outer spaces are trimmed before the check, and a plain alias from the ssh configuration is as
  // good as user@host.
  EXPECT_EQ(check_ssh_host(" staging ").value(), "staging");
  EXPECT_EQ(check_ssh_host("deploy@10.0.0.7").value(), "deploy@10.0.0.7");
  // ssh would read a host that starts with "-" as an option. "host:2222" is refused because the
  // port has a field of its own, sshPort.
  for (std::string_view bad : {"-oProxyCommand=x", "host:2222", "a b", "", "  ", "h'st", "主机", "h;rm"})
    EXPECT_EQ(check_ssh_host(bad).error(), kBadHost) << bad;
}

TEST(PublishChecks, Roots) {
  // The slash at the end is dropped, while a double slash inside the path stays. Non-ASCII folder
  // names are accepted, unlike non-ASCII hosts.
  EXPECT_EQ(check_remote_root("/srv/原型/").value(), "/srv/原型");
  EXPECT_EQ(check_remote_root("/var//www").value(), "/var//www");
  // "///" is nothing but slashes and so counts as the root itself, which is refused like a
  // relative path.
  for (std::string_view bad : {"/", "///", "srv/www", "", "x"})
    EXPECT_EQ(check_remote_root(bad).error(), kRootNotAbsolute) << bad;
  // ".." is refused even inside a name, as in "a..b". Spaces, quotes and "$(" have a meaning to a
  // shell, so they get this message too.
  for (std::string_view bad : {"/srv/a..b", "/srv/../etc", "/srv/./www", "/srv/w w", "/srv/'x", "/srv/$(id)"})
    EXPECT_EQ(check_remote_root(bad).error(), kRootUnsafe) << bad;
}

TEST(PublishChecks, Slugs) {
  // The slug is trimmed and put in lower case before it is checked, so callers must go on with the
  // returned value and not with their input.
  EXPECT_EQ(check_slug(" Demo-1 ").value(), "demo-1");
  EXPECT_EQ(check_slug(std::string(63, 'a')).value(), std::string(63, 'a'));
  // 64 characters is one over the limit that the line above just meets. "/" and "." are refused,
  // so a slug names a single folder directly below the root.
  for (std::string bad : {std::string("-a"), std::string("_a"), std::string("演示"), std::string(64, 'a'),
                          std::string(""), std::string("a/b"), std::string("a.b")})
    EXPECT_EQ(check_slug(bad).error(), kBadSlug) << bad;
}

TEST(PublishChecks, ReadDefaultsAndRefusals) {
  // Unknown keys are skipped, and missing ones take the defaults checked below.
  auto read = json::read_text<std::vector<PrototypeServerTarget>>(R"([{"name":"n","extra":1}])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[0].sshPort, 22);
  EXPECT_EQ((*read)[0].remoteRoot, "/var/www/prototypes");
  // Values are not converted: text is no port. 70000 is above the 65535 that 16 bits hold and is
  // refused rather than wrapped to 4464. A repeated key is an error, so neither of its values wins
  // quietly.
  EXPECT_FALSE(json::read_text<std::vector<PrototypeServerTarget>>(R"([{"sshPort":"22"}])"));
  EXPECT_FALSE(json::read_text<std::vector<PrototypeServerTarget>>(R"([{"sshPort":70000}])"));
  EXPECT_FALSE(json::read_text<std::vector<PrototypeServerTarget>>(R"([{"name":"a","name":"b"}])"));
}

PrototypeServerTarget server(std::string id, std::string name, std::string host, std::string root = "/var/www/p") {
  PrototypeServerTarget s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.sshHost = std::move(host);
  s.remoteRoot = std::move(root);
  return s;
}

// XDG_CONFIG_HOME points into `tmp`, so saving writes there and not to the configuration of
// whoever runs the tests. `home` needs `tmp` to exist and is undone before the folder goes, so the
// order of the members matters.
class SavedServers : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv home{"XDG_CONFIG_HOME", tmp.path().string()};
  app::AppState state{app::Config{}};
};

TEST_F(SavedServers, NormalisesAndWritesTheList) {
  // The blank id asks for a new one: "srv_" and eight lower-case hex digits, 12 characters in all.
  auto s = server("  ", "测试服", " web@1.2.3.4 ", "/srv/www/");
  s.sshPort = 0;
  s.publicBaseUrl = " https://x.test/proto// ";
  auto saved = save_servers(state, {s});
  ASSERT_TRUE(saved) << saved.error();
  const auto& got = (*saved)[0];
  EXPECT_EQ(got.sshPort, 22);
  EXPECT_EQ(got.sshHost, "web@1.2.3.4");
  EXPECT_EQ(got.remoteRoot, "/srv/www");
  EXPECT_EQ(got.publicBaseUrl, "https://x.test/proto");
  ASSERT_EQ(got.id.size(), 12u);
  EXPECT_TRUE(got.id.starts_with("srv_"));
  EXPECT_EQ(got.id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // The returned list, the one in memory and the one on disk must be equal, so the cleaned values
  // are what gets stored everywhere.
  EXPECT_EQ(state.with_config([](app::Config& c) { return c.settings.prototypeServers; }), *saved);
  EXPECT_EQ(app::load_config_from(tmp / "kovra" / "config.json").settings.prototypeServers, *saved);

  // An empty list is valid and removes the saved servers.
  auto empty = save_servers(state, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(state.with_config([](app::Config& c) { return c.settings.prototypeServers.empty(); }));
}

TEST_F(SavedServers, FirstBadEntryStopsAndChangesNothing) {
  ASSERT_TRUE(save_servers(state, {server("a", "A", "alias")}));
  auto before = state.with_config([](app::Config& c) { return c.settings.prototypeServers; });
  // Both entries are bad, and the message is the one for the blank name of the first, so checking
  // stops there.
  EXPECT_EQ(save_servers(state, {server("b", " ", "alias"), server("c", "C", "-bad")}).error(), "测试服务器名称不能为空");
  // The first entry is fine, yet it must not be saved either: the list is taken as a whole or not
  // at all.
  EXPECT_EQ(save_servers(state, {server("b", "B", "ok"), server("c", "C", "-bad")}).error(), kBadHost);
  EXPECT_EQ(state.with_config([](app::Config& c) { return c.settings.prototypeServers; }), before);
}

TEST_F(SavedServers, ResolutionTakesTheFirstIdAndChecksAgain) {
  // Writing straight into the configuration goes around save_servers, so these entries keep port
  // 0, the slash at the end, a repeated id and a bad host, as a file edited by hand might.
  state.with_config([](app::Config& c) {
    auto first = server("dup", "one", "first", "/srv/one/");
    first.sshPort = 0;
    c.settings.prototypeServers = {first, server("dup", "two", "second"), server("raw", "r", "-x")};
    return 0;
  });
  auto t = resolve_publish_target(state, "dup", "Demo");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->server.sshHost, "first");
  EXPECT_EQ(t->server.sshPort, 22);
  // The root "/srv/one/" loses its slash and the slug "Demo" its capital before they are joined.
  EXPECT_EQ(t->remote_dir, "/srv/one/demo");
  // The key holds the id, host, port and remote folder, but not the server's name, so a rename
  // leaves it the same.
  EXPECT_EQ(target_key(*t), R"(["dup","first",22,"/srv/one/demo"])");
  // The id is compared exactly; a space at its end is not trimmed, unlike in the other fields.
  EXPECT_EQ(resolve_publish_target(state, "dup ", "demo").error(), "测试服务器不存在");
  EXPECT_EQ(resolve_publish_target(state, "raw", "demo").error(), kBadHost);
  EXPECT_EQ(resolve_publish_target(state, "dup", "-demo").error(), kBadSlug);
}

TEST(PublishChecks, KeyEscapingAndSshOptions) {
  PublishTarget t{server("i\"d\t\x01", "n", "h"), "s", "/根/s"};
  t.server.sshPort = 2222;
  EXPECT_EQ(target_key(t), "[\"i\\\"d\\t\\u0001\",\"h\",2222,\"/根/s\"]");
  // BatchMode keeps ssh from waiting at a password prompt, and strict checking makes it refuse a
  // host whose key is not known yet instead of asking.
  EXPECT_EQ(ssh_options(t.server), (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                                              "StrictHostKeyChecking=yes", "-p", "2222"}));
  t.server.identityFile = " /k/id ";
  // The identity file is trimmed, and its path is the last argument.
  EXPECT_EQ(ssh_options(t.server).back(), "/k/id");
}

}  // namespace
}  // namespace kovra::sketch
