// The phone credentials the tunnel registers with: made once in mobile.json
// and kept, each without disturbing the other.
#include "lib/tunnel_creds.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

bool hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TunnelCreds, MadeOnceAndKeptBesideEachOther) {
  test::TempDir dir;
  const auto file = dir / "mobile.json";
  const std::string token = tunnel_phone_token(dir.path());
  EXPECT_TRUE(hex32(token));
  EXPECT_EQ(tunnel_phone_token(dir.path()), token);
  const std::string room = tunnel_relay_room(dir.path());
  EXPECT_TRUE(hex32(room));
  EXPECT_NE(room, token);
  const auto saved = nlohmann::json::parse(test::read_file(file));
  EXPECT_EQ(saved["token"], token);
  EXPECT_EQ(saved["room"], room);

  test::write_file(file, R"({"token":"given-token","room":"","other":1})");
  EXPECT_EQ(tunnel_phone_token(dir.path()), "given-token");
  const std::string fresh_room = tunnel_relay_room(dir.path());
  EXPECT_TRUE(hex32(fresh_room));
  const auto after = nlohmann::json::parse(test::read_file(file));
  EXPECT_EQ(after["token"], "given-token");
  EXPECT_EQ(after["other"], 1);

  // An unreadable file counts as missing.
  test::write_file(file, "{broken");
  EXPECT_TRUE(hex32(tunnel_relay_room(dir.path())));
}

}  // namespace
}  // namespace kovra::app
