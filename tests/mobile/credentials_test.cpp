// mobile.json and the window's commands built on it: the file's exact form,
// get-or-create of the token and the room, the LAN addresses, the pairing link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/text.hpp"
#include "mobile/creds.hpp"
#include "mobile/window.hpp"
#include "support/temp_dir.hpp"

namespace kovra::mobile {
namespace {

// Matches only lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9,
// a or b. With regex_match the whole string has to fit, so a stray newline or brace fails too.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// An unreadable file becomes the text "<missing>", so a comparison fails with a readable message.
std::string read(const std::filesystem::path& p) {
  return core::read_utf8_file(p).value_or("<missing>");
}
// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next call sees all of it. The parent folder has to exist: a failed open is not reported here.
void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Credentials, MadeOnFirstUseWrittenExactlyAndPrivate) {
  test::TempDir dir;
  const auto data = dir / "nested" / "kovra";
  const std::string room = ensure_room(data);
  // The room was written first, so this call has to add a token to an existing file without losing
  // that room; the exact text below checks both.
  const std::string token = mobile_creds_create(data);
  EXPECT_TRUE(std::regex_match(room, kUuid)) << room;
  EXPECT_TRUE(std::regex_match(token, kUuid)) << token;
  EXPECT_NE(room, token);
  EXPECT_EQ(read(creds_path(data)), "{\n  \"token\": \"" + token + "\",\n  \"room\": \"" + room + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(creds_path(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept until the file goes.
  EXPECT_EQ(mobile_creds_create(data), token);
  EXPECT_EQ(ensure_room(data), room);
  remove_creds(data);
  EXPECT_NE(mobile_creds_create(data), token);
  EXPECT_FALSE(std::filesystem::exists(data / ".mobile.json.tmp"));
}

// A mobile.json kept elsewhere (a dotfiles folder) through a link: the link
// stays and the file it names gets the credentials, readable by the user only.
TEST(Credentials, WrittenWhereALinkPointsAndPrivate) {
  for (const bool existing : {true, false}) {
    test::TempDir dir;
    const auto data = dir / "kovra";
    const auto target = dir / "dotfiles" / "mobile.json";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(target.parent_path());
    if (existing) {
      write(target, R"({"token":"","room":"rm"})");
      // Set explicitly so the starting mode does not depend on the umask: the 0600 check below
      // then shows that an existing file is tightened.
      std::filesystem::permissions(target, std::filesystem::perms(0644));
    }
    // In the second round the target does not exist yet, so the link dangles and the write has to
    // create the file it names.
    std::filesystem::create_symlink(target, creds_path(data));
    const std::string token = mobile_creds_create(data);
    // is_symlink looks at the link itself, so replacing the link with a regular file would fail
    // here.
    EXPECT_TRUE(std::filesystem::is_symlink(creds_path(data))) << existing;
    // Nothing here calls ensure_room, so a file made from nothing keeps an empty room.
    EXPECT_EQ(read(target), "{\n  \"token\": \"" + token + "\",\n  \"room\": \"" + (existing ? "rm" : "") + "\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << existing;
    // One entry means mobile.json alone: a temporary file left beside the target would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1) << existing;
  }
}

TEST(Credentials, DamagedOrPartialFiles) {
  struct Case {
    std::string name;
    std::string file;
    bool token_kept;
    bool room_kept;
  };
  // An empty token counts as not made yet and leaves the room alone, while a missing, repeated or
  // non-string token discards the whole file, room included.
  const std::vector<Case> cases = {
      {"both set", R"({"token":"tok","room":"rm"})", true, true},
      {"extra key", R"({"token":"tok","room":"rm","x":[1]})", true, true},
      {"hand-edited token", R"({"token":"any text at all","room":"rm"})", true, true},
      {"room only (no token)", R"({"room":"rm"})", false, false},
      {"empty token keeps the room", R"({"token":"","room":"rm"})", false, true},
      {"token twice", R"({"token":"tok","token":"tok","room":"rm"})", false, false},
      {"token a number", R"({"token":5,"room":"rm"})", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"tok\",\"room\":\"rm\"}", false, false},
      {"not an object", R"(["tok"])", false, false},
      {"not JSON", "token=tok", false, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    write(dir / "mobile.json", c.file);
    // The token comes first, so for a damaged file ensure_room already meets the file this call
    // rewrote.
    const std::string token = mobile_creds_create(dir.path());
    const std::string room = ensure_room(dir.path());
    EXPECT_EQ(token == "tok" || token == "any text at all", c.token_kept) << c.name << ": " << token;
    EXPECT_EQ(room == "rm", c.room_kept) << c.name << ": " << room;
    EXPECT_EQ(read_creds(dir.path()).token, token) << c.name;
    EXPECT_EQ(read_creds(dir.path()).room, room) << c.name;
  }
}

TEST(Credentials, ConcurrentFirstUsersAgreeOnOneToken) {
  test::TempDir dir;
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so each captured reference stays valid
  // and each thread writes only its own element.
  for (auto& t : tokens) threads.emplace_back([&t, &dir] { t = mobile_creds_create(dir.path()); });
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_EQ(read_creds(dir.path()).token, tokens[0]);
}

TEST(LanAddresses, FilteredSortedAsTextAndUnique) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", "169.254.3.4"}, {"127.0.0.1"}},
      {{}, {"127.0.0.1"}},
      {{"10.0.0.2", "10.0.0.2"}, {"10.0.0.2"}},
      {{"9.1.1.1", "192.168.1.5"}, {"192.168.1.5", "9.1.1.1"}},
      {{"100.64.0.1", "100.127.255.255", "198.18.0.1", "198.19.255.254", "100.63.255.255", "100.128.0.0",
        "198.17.255.255", "198.20.0.0"},
       {"100.128.0.0", "100.63.255.255", "198.17.255.255", "198.20.0.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_addresses(c.in), c.out);
}

TEST(PairingLink, FromTheRelayAddress) {
  struct Case {
    std::string relay;
    std::string prefix;  // "" = no link
  };
  // Spaces around the address and slashes at its end go, wss becomes https and ws becomes http,
  // then "/?room=" is added. "///" still gives a link although no text is left before the suffix;
  // only a blank address gives none.
  const std::vector<Case> cases = {
      {"wss://relay.example.com/", "https://relay.example.com/?room="},
      {"ws://relay.example.com:8080//", "http://relay.example.com:8080/?room="},
      {"  wss://r.example/path  ", "https://r.example/path/?room="},
      {"relay.example", "relay.example/?room="},
      {"///", "/?room="},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    MobileState m;
    m.data_dir = [&dir] { return dir.path().string(); };
    m.settings = [&c] {
      GatewaySettings s;
      s.relay_url = c.relay;
      return s;
    };
    const std::string link = relay_pairing_url(m);
    if (c.prefix.empty()) {
      EXPECT_EQ(link, "") << c.relay;
      EXPECT_FALSE(std::filesystem::exists(dir / "mobile.json")) << "no credentials made for " << c.relay;
      continue;
    }
    // Read after the link is built, because building it is what creates the credentials in this
    // empty folder.
    const auto creds = read_creds(dir.path());
    EXPECT_EQ(link, c.prefix + creds.room + "&token=" + creds.token) << c.relay;
  }
}

TEST(GatewayStatus, ReportsSettingsAndCreatesCredentials) {
  test::TempDir dir;
  MobileState m;
  m.data_dir = [&dir] { return dir.path().string(); };
  m.settings = [] {
    GatewaySettings s;
    s.enabled = true;
    s.port = 45999;
    s.relay_enabled = true;
    s.relay_url = " wss://x/ ";
    return s;
  };
  m.relay_online->store(true);
  // The key 7 differs from the expected connCount of 1, so the count has to come from the number
  // of entries.
  m.connections[7] = std::make_shared<Outbox>();
  auto s = status(m);
  const auto creds = read_creds(dir.path());
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "port", "token", "localIps", "connCount", "relayEnabled",
                                            "relayUrl", "relayRoom", "relayOnline"}));
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["port"], 45999);
  EXPECT_EQ(s["token"], creds.token);
  EXPECT_EQ(s["relayRoom"], creds.room);
  EXPECT_FALSE(creds.token.empty() || creds.room.empty());
  EXPECT_EQ(s["connCount"], 1);
  // The address is reported as typed, spaces included, unlike in the pairing link, which trims it.
  EXPECT_EQ(s["relayUrl"], " wss://x/ ");
  EXPECT_EQ(s["relayOnline"], true);
  // The addresses depend on the machine running the test, so only their presence can be checked.
  EXPECT_FALSE(s["localIps"].empty());
}

}  // namespace
}  // namespace kovra::mobile
