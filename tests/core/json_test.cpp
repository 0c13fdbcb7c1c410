#include "core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kovra::json {
namespace {

enum class Color : uint8_t { Red, Green, Blue };
constexpr std::array<std::pair<Color, std::string_view>, 3> json_values(Color) {
  return {{{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}};
}

struct Inner {
  std::string name;
  uint16_t port = 7;
  static constexpr std::string_view json_name = "struct Inner";
  static constexpr auto json_fields() {
    return std::tuple{required("name", &Inner::name), field("port", &Inner::port)};
  }
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string id;
  std::optional<std::string> note;
  std::vector<Inner> inners;
  std::map<std::string, int64_t> counts;
  std::optional<Color> color;
  bool flag = false;
  std::vector<std::string> tags;
  double ratio = 0;
  static constexpr std::string_view json_name = "struct Outer";
  static constexpr auto json_fields() {
    return std::tuple{required("id", &Outer::id),
                      field("note", &Outer::note),
                      field("inners", &Outer::inners),
                      field("counts", &Outer::counts),
                      field("color", &Outer::color).unless_empty(),
                      field("flag", &Outer::flag).unless_empty(),
                      field("tags", &Outer::tags).unless_empty(),
                      field("ratio", &Outer::ratio)};
  }
  bool operator==(const Outer&) const = default;
};

std::string error_of(std::string_view text) {
  auto r = read_text<Outer>(text);
  return r ? std::string("ok") : r.error();
}

TEST(JsonParse, KeepsMembersInOrderWithDuplicatesAndNumberKinds) {
  auto node = parse(R"({"b":1,"a":-2,"b":3.5,"s":"x","n":null,"t":true,"l":[1,[2]]})");
  ASSERT_TRUE(node) << node.error();
  ASSERT_EQ(node->members.size(), 7u);
  EXPECT_EQ(node->members[0].first, "b");
  EXPECT_EQ(node->members[0].second.kind, Node::Kind::Uint);
  EXPECT_EQ(node->members[1].second.kind, Node::Kind::Int);
  EXPECT_EQ(node->members[1].second.int_value, -2);
  EXPECT_EQ(node->find("b")->kind, Node::Kind::Float);  // the last one
  EXPECT_EQ(node->find("l")->items[1].items[0].uint_value, 2u);
  EXPECT_EQ(node->find("zz"), nullptr);
}

TEST(JsonParse, AcceptsOnlyOneValueAndJsonWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{} \t\r\n", true},
      {" \n{}", true},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not JSON
      {"{} {}", false},
      {"{} x", false},
      {"", false},
      {"{\"a\":1,}", false},
      {"// c\n{}", false},
      {"{\"a\":\"\xFF\"}", false},  // not UTF-8
      {"1e999", false},             // not a finite number
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonParse, RefusesDeepNesting) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(fine));
}

// A wide object whose keys come back twice, past the few members looked up
// one by one.
std::string wide_object_with_repeats() {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  for (int i = 0; i < 40; i += 3) text += fmt::format("\"k{}\":\"again{}\",", i, i);
  text += "\"k0\":[1,{\"k0\":2,\"k0\":3}]}";
  return text;
}

TEST(JsonRead, GivesTheTreeThatANodeGivesInEitherForm) {
  const std::string texts[] = {
      R"({"b":1,"a":-2,"b":3.5,"s":"x","n":null,"t":true,"l":[1,[2]]})",
      R"([{"a":{"a":1,"a":{"b":2}}},[],{},"",0,-0,18446744073709551615,-9223372036854775808,1e300])",
      wide_object_with_repeats(),
      R"("just a string")",
      "  7  ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto node = parse(text);
    ASSERT_TRUE(node) << node.error();
    auto bounded = read_node(text, Bounds{});
    ASSERT_TRUE(bounded) << bounded.error();
    EXPECT_EQ(dump_compact(to_json(*bounded)), dump_compact(to_json(*node)));
    auto tree = read(text, Bounds{});
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(dump_compact(*tree), dump_compact(to_json(*node)));
    auto document = read_document(text, Bounds{});
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->dump(), nlohmann::json::parse(text).dump());
  }
  // Texts that parse refuses, the readers refuse too.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{} {}", "", "{\"a\":1,}", "{\"a\":\"\xFF\"}", "1e999", "[1,", "\"open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
    EXPECT_FALSE(read_node(bad, Bounds{}));
    EXPECT_FALSE(read(bad, Bounds{}));
    EXPECT_FALSE(read_document(bad, Bounds{}));
    EXPECT_FALSE(top_level_string(bad, "a", Bounds{}));
  }
}

TEST(JsonRead, StopsPastItsBounds) {
  // {"a":[1,{}]}: the object, a key, the array, a number and an empty object.
  const std::string text = R"({"a":[1,{}]})";
  for (std::size_t values : {5u, 4u}) {
    SCOPED_TRACE(values);
    const Bounds bounds{values};
    const bool fits = values == 5;
    const std::string refused = fmt::format("more than {} values", values);
    const auto node = read_node(text, bounds);
    const auto tree = read(text, bounds);
    const auto document = read_document(text, bounds);
    const auto scan = top_level_string(text, "a", bounds);
    EXPECT_EQ(node ? "ok" : node.error(), fits ? "ok" : refused);
    EXPECT_EQ(tree ? "ok" : tree.error(), fits ? "ok" : refused);
    EXPECT_EQ(document ? "ok" : document.error(), fits ? "ok" : refused);
    EXPECT_EQ(scan ? "ok" : scan.error(), fits ? "ok" : refused);
  }
  // Nesting: as many levels as the bound, not one more.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const Bounds shallow{SIZE_MAX, 3};
  EXPECT_TRUE(read(nested(3), shallow));
  EXPECT_EQ(read(nested(4), shallow).error(), "recursion limit exceeded");
  EXPECT_EQ(top_level_string(nested(4), "a", shallow).error(), "recursion limit exceeded");
  EXPECT_TRUE(read(nested(512), Bounds{}));
  EXPECT_FALSE(read(nested(513), Bounds{}));
  // A million values past a bound of ten are never all taken in: the reader
  // stops at the eleventh, so the refusal names that bound.
  std::string dense = "[";
  for (int i = 0; i < 1'000'000; ++i) dense += "0,";
  dense += "0]";
  EXPECT_EQ(read(dense, Bounds{10}).error(), "more than 10 values");
}

TEST(JsonRead, TopLevelStringIsTheOneTheTreeKeeps) {
  struct Case {
    const char* text;
    std::optional<std::string> found;
  } cases[] = {
      {R"({"hookEventName":"Stop"})", "Stop"},
      {R"({"hookEventName":"A","x":1,"hookEventName":"B"})", "B"},
      {R"({"hookEventName":"A","hookEventName":5})", std::nullopt},
      {R"({"hookEventName":"A","hookEventName":{"hookEventName":"C"}})", std::nullopt},
      {R"({"x":{"hookEventName":"Inner"}})", std::nullopt},
      {R"({"x":{"hookEventName":"Inner"},"hookEventName":"Outer"})", "Outer"},
      {R"([{"hookEventName":"InArray"}])", std::nullopt},
      {R"("hookEventName")", std::nullopt},
      {R"({"HookEventName":"Case"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = top_level_string(c.text, "hookEventName", Bounds{});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.found);
    // What a tree of the same text answers.
    const Json tree = *read(c.text, Bounds{});
    const auto kept = tree.is_object() && tree.contains("hookEventName") && tree["hookEventName"].is_string()
                          ? std::optional(tree["hookEventName"].get<std::string>())
                          : std::nullopt;
    EXPECT_EQ(*found, kept);
  }
}

TEST(JsonRecord, ReadsStrictly) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"id":"a"})", "ok"},
      {R"({"ratio":1,"id":"a","unknown":{"x":[1,{"y":null}]}})", "ok"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"note":"x"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","inners":[{"name":"x","port":65536}]})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","inners":[{"name":"x","port":-1}]})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","inners":[{"name":"x","port":80.0}]})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"id":"a","inners":[{"name":"x","port":"80"}]})", "invalid type: string \"80\", expected u16"},
      {R"({"id":"a","inners":[{"port":1}]})", "missing field `name`"},
      {R"({"id":"a","inners":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","inners":[1]})", "invalid type: integer `1`, expected struct Inner"},
      {R"({"id":"a","counts":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"a","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"id":"a","ratio":"1"})", "invalid type: string \"1\", expected f64"},
      {R"("text")", "invalid type: string \"text\", expected struct Outer"},
      {R"({"Id":"a"})", "missing field `id`"},  // keys are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.result) << c.text;
}

TEST(JsonRecord, DuplicateIsCheckedBeforeMissingAndInDocumentOrder) {
  EXPECT_EQ(error_of(R"({"note":"a","note":"b"})"), "duplicate field `note`");
  EXPECT_EQ(error_of(R"({"flag":7,"flag":true})"), "invalid type: integer `7`, expected a boolean");
}

TEST(JsonRecord, AbsentKeysKeepDefaultsAndNullOnlyWhereOptional) {
  auto r = read_text<Outer>(R"({"id":"x","note":null,"inners":[{"name":"n"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->inners.at(0).port, 7);
  EXPECT_FALSE(r->color.has_value());
}

TEST(JsonRecord, MapKeepsLastValueOfAKeyGivenTwice) {
  auto r = read_text<Outer>(R"({"id":"x","counts":{"a":1,"b":2,"a":-3}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->counts.at("a"), -3);
  EXPECT_EQ(r->counts.size(), 2u);
}

TEST(JsonRecord, WritesDeclaredOrderWithOmissions) {
  Outer o;
  o.id = "x";
  EXPECT_EQ(dump_compact(*write(o)), R"({"id":"x","note":null,"inners":[],"counts":{},"ratio":0.0})");
  o.color = Color::Blue;
  o.flag = true;
  o.tags = {"t"};
  o.ratio = 3;
  o.counts = {{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(dump_compact(*write(o)),
            R"({"id":"x","note":null,"inners":[],"counts":{"B":2,"a":3,"b":1},"color":"blue","flag":true,"tags":["t"],"ratio":3.0})");
}

TEST(JsonRecord, RoundTripsThroughBothForms) {
  Outer o;
  o.id = "引号\"与\\反斜杠\n";
  o.note = "\x01";
  o.inners = {{"a", 0}, {"b", 65535}};
  o.counts = {{"min", INT64_MIN}, {"max", INT64_MAX}};
  o.ratio = 0.1;
  for (auto text : {dump_file(*write(o)), dump_compact(*write(o))}) {
    auto back = read_text<Outer>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);
  }
  EXPECT_EQ(dump_file(*write(Inner{"n", 1})), "{\n  \"name\": \"n\",\n  \"port\": 1\n}");
}

struct Vault {
  std::string key;
  static constexpr std::string_view json_name = "struct Vault";
  static constexpr auto json_fields() { return std::tuple{field("key", &Vault::key).secret()}; }
};

class ReversingBox : public SecretBox {
 public:
  bool is_protected(std::string_view s) const override { return s.starts_with("P:"); }
  Result<std::string> protect(std::string_view plain) const override {
    return "P:" + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> unprotect(std::string_view s) const override {
    if (s == "P:bad") return fail("tag mismatch");
    return std::string(s.rbegin(), s.rend() - 2);
  }
};

TEST(JsonRecord, SecretsAreProtectedOnlyInFiles) {
  ReversingBox box;
  Context file{Form::File, &box};
  Vault v{"abc"};
  EXPECT_EQ(dump_compact(*write(v, file)), R"({"key":"P:cba"})");
  EXPECT_EQ(dump_compact(*write(v)), R"({"key":"abc"})");
  EXPECT_EQ(dump_compact(*write(Vault{""}, file)), R"({"key":""})");
  EXPECT_EQ(read_text<Vault>(R"({"key":"P:cba"})", file)->key, "abc");
  EXPECT_EQ(read_text<Vault>(R"({"key":"plain"})", file)->key, "plain");
  EXPECT_EQ(read_text<Vault>(R"({"key":"P:bad"})", file)->key, "");  // unreadable: unset
  EXPECT_EQ(read_text<Vault>(R"({"key":"P:cba"})")->key, "P:cba");   // arguments are plain
  auto no_box = write(v, Context{Form::File, nullptr});
  EXPECT_FALSE(no_box);  // never written in the clear
}

}  // namespace
}  // namespace kovra::json
