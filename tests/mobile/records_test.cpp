// What the window publishes, read as strictly as the commands read it, and the
// small decisions of the terminal channel.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "mobile/session.hpp"
#include "mobile/state.hpp"
#include "mobile/window.hpp"

namespace kovra::mobile {
namespace {

TEST(Publications, TabsAndQueuesAreReadStrictly) {
  struct Case {
    std::string name;
    std::string tabs;
    bool ok;
  };
  const std::vector<Case> tab_cases = {
      {"five required members", R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"T","status":"x"}])", true},
      {"empty list", "[]", true},
      {"unknown member ignored", R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"T","status":"x","z":1}])",
       true},
      {"worktreePath null",
       R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"T","status":"x","worktreePath":null}])", false},
      {"status missing", R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"T"}])", false},
      {"tabId twice", R"([{"tabId":"t","tabId":"t","sessionId":"s","projectPath":"/p","title":"T","status":"x"}])",
       false},
  };
  for (const auto& c : tab_cases)
    EXPECT_EQ(json::read_text<std::vector<MobileSessionMeta>>(c.tabs).has_value(), c.ok) << c.name;

  const std::vector<Case> queue_cases = {
      {"time and none", R"({"t":[{"text":"a","sendAt":5},{"text":"b"},{"text":"c","sendAt":null}]})", true},
      {"negative time", R"({"t":[{"text":"a","sendAt":-1}]})", false},
      {"fraction", R"({"t":[{"text":"a","sendAt":1.5}]})", false},
      {"text missing", R"({"t":[{"sendAt":1}]})", false},
  };
  for (const auto& c : queue_cases)
    EXPECT_EQ((json::read_text<std::map<std::string, std::vector<MobileQueueItem>>>(c.tabs).has_value()), c.ok)
        << c.name;
}

TEST(Publications, PublishedTabsCarryEmptyOptionalMembers) {
  MobileState m;
  auto tabs = json::read_text<std::vector<MobileSessionMeta>>(
      R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"T","status":"exited"}])");
  ASSERT_TRUE(tabs);
  auto outbox = std::make_shared<Outbox>();
  m.connections[1] = outbox;
  publish_sessions(m, *tabs);
  auto [items, overflowed] = outbox->take_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(overflowed);
  EXPECT_EQ(
      items[0].payload,
      R"({"engineering":{},"fsEnabled":false,"projects":[],"tabs":[{"model":"","projectPath":"/p","sessionId":"s","status":"exited","tabId":"t","title":"T","worktreeBranch":"","worktreePath":""}],"type":"sessions"})");
}

TEST(Outbox, ABackedUpPhoneIsMarkedForResynchronisation) {
  Outbox box;
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(box.push_text(big));
  auto [items, overflowed] = box.take_all();
  EXPECT_TRUE(overflowed);
  EXPECT_LE(items.size() * big.size(), Outbox::kMaxBytes);
  EXPECT_FALSE(box.take_all().second);
  box.close();
  EXPECT_FALSE(box.push_text("late"));
}

TEST(TerminalChannel, ImageExtensionFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string ext;
  };
  const std::vector<Case> cases = {
      {std::string("\x89PNG\r\n", 6), "png"},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"GIF89a", "gif"},
      {"RIFFxxxxWAVE", "webp"},
      {"BMxx", "bmp"},
      {"x", "png"},
      {"", "png"},
      {"\xFF\xD8", "png"},
      {"hello", "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_extension(c.bytes), c.ext) << c.bytes;
}

}  // namespace
}  // namespace kovra::mobile
