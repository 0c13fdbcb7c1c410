// The dispatch and the tool bodies in process, over a hand-made index
// database whose rows pin each rule: answers byte for byte, argument taking,
// ranking, confidence, suffix paths, source placeholders.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "index/context_pack.hpp"
#include "index/db.hpp"
#include "index/server.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::index {
namespace {

namespace fs = std::filesystem;

// files, definitions and references, imports, inheritance, issues, lines.
constexpr std::string_view kRows = R"sql(
INSERT INTO files(id, rel_path, mtime_ms, lang) VALUES
  (1, 'a.ts', 0, 'typescript'), (2, 'b.ts', 0, 'typescript'), (3, 'c.ts', 0, 'typescript'),
  (4, 'lib/src/util.ts', 0, 'typescript'), (5, 'src/util.ts', 0, 'typescript'), (6, 'mysrc/util.ts', 0, 'typescript'),
  (7, 'crlf.ts', 0, 'typescript');
INSERT INTO symbols(file_id, name, kind, is_def, start_line, end_line, signature) VALUES
  (1, 'Foo', 'class', 1, 1, 5, 'class   Foo
     extends Base'),
  (2, 'foo', 'function', 1, 1, 1, ''),
  (2, 'Foo', 'call', 0, 3, 3, 'Foo()'), (3, 'Foo', 'call', 0, 2, 2, ''), (1, 'Foo', 'call', 0, 4, 4, ''),
  (3, 'run', 'function', 1, 10, 20, ''),
  (3, 'helper', 'call', 0, 10, 10, ''), (3, 'helper', 'call', 0, 12, 12, ''), (3, 'run', 'call', 0, 15, 15, ''),
  (3, 'other', 'call', 0, 20, 20, ''), (3, 'outside', 'call', 0, 21, 21, ''),
  (7, 'zero', 'function', 1, 0, 0, ''), (7, 'back', 'function', 1, 2, 1, ''),
  (6, 'gone', 'function', 1, 1, 1, '');
INSERT INTO imports(file_id, module, resolved_file_id) VALUES
  (2, './a', 1), (1, './util', 5), (3, 'react', NULL), (3, './b', 2);
INSERT INTO inherits(file_id, child, parent) VALUES
  (2, 'Child', 'Base'), (1, 'Other', 'Base'), (3, 'Base', 'Root');
INSERT INTO fts(content, file, line) VALUES
  ('  say "hi" now  ', 'a.ts', 2), ('foo OR bar', 'b.ts', 5), ('foo only', 'b.ts', 6);
)sql";

// The writable connection fills the database and is gone before the read-only one opens, so each
// test reads an index the way the server does. Tests either compare the raw reply through answer()
// or look into the tool's payload through tool(); both end in index_mcp_dispatch. A derived
// fixture can pass other rows.
class Dispatch : public ::testing::Test {
 protected:
  explicit Dispatch(std::string_view rows = kRows) {
    {
      // The inner block ends the life of this writable handle before open_index_readonly runs on
      // the same file. The rows below contain no table definitions, so open_db has to have created
      // the schema first.
      auto db = open_db(dir / "index.db");
      EXPECT_TRUE(db);
      EXPECT_TRUE(db->db.exec(rows));
      // More issues than index_status lists, so the total and the listed part can be told apart.
      // The number is padded to three digits so that byte order and numeric order agree and
      // f000.ts sorts first.
      for (int i = 0; i < 150; ++i)
        EXPECT_TRUE(
            db->db.exec(fmt::format("INSERT INTO parse_issues VALUES ('f{:03}.ts', 'typescript', 'too_large')", i)));
    }
    // Binary mode keeps the CRLF pairs exactly as written. The source tests expect "line one"
    // without a trailing carriage return, so the reader has to strip it.
    std::ofstream(dir / "crlf.ts", std::ios::binary) << "line one\r\nline two\r\n";
    conn = open_index_readonly(dir / "index.db");
    EXPECT_TRUE(conn);
  }

  // The answer as written, or "none".
  std::string answer(std::string_view request, bool with_db = true) {
    auto node = json::parse(request);
    EXPECT_TRUE(node) << request;
    // A null database stands for a project whose index was not built. The empty last argument is a
    // default host with no hooks set. A reply without a value, as for a notification, becomes
    // "none" so that it fits in the same tables as the written answers.
    auto reply = index_mcp_dispatch(*node, with_db ? &conn->db : nullptr, dir.path().string(), {});
    return reply ? dump_value(*reply) : "none";
  }

  // The value a tool's text holds.
  Value tool(std::string_view name, std::string_view arguments) {
    // The arguments are spliced in as JSON text, not as a string, so a caller can pass values of
    // the wrong type such as {"path":42}. Doubled braces are format escapes for single ones.
    const std::string text = answer(
        fmt::format(R"({{"id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", name, arguments));
    const Value reply = Value::parse(text);
    const std::string inner = reply["result"]["content"][0]["text"];
    // An error's text is plain prose and comes back as a string value; a success is parsed as JSON
    // with exceptions turned off. Comparing a result with a prose string therefore also proves
    // that isError was set, since prose that failed to parse would not equal it.
    return reply["result"]["isError"] ? Value(inner) : Value::parse(inner, nullptr, false);
  }

  // Members are destroyed in reverse order, so the connection below closes before the directory
  // holding its file goes away. Keep this order.
  test::TempDir dir;
  std::optional<IndexConnection> conn;
};

// Expected strings are compared whole, so the byte order of the keys is part of the contract:
// "error" before "id" before "jsonrpc".
TEST_F(Dispatch, ProtocolAnswers) {
  // The rules in the rows: a ping without an id is still answered, with id null; an initialized
  // notification and a batch array get nothing; a method that is not a string counts as not found.
  // An id of whatever JSON type is returned with its value intact, though object keys inside it
  // are sorted, as {"b":2,"a":1} becomes {"a":1,"b":2}.
  struct Case {
    std::string request, written;
  } cases[] = {
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"notifications/initialized"})", "none"},
      {R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[1,{"b":2,"a":1}],"method":5})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":[1,{"a":1,"b":2}],"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"}])", "none"},
      {R"({"id":"s","method":"shutdown"})", R"({"id":"s","jsonrpc":"2.0","result":null})"},
      {R"({"id":2.5,"method":"ping"})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具: nope","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"未知工具: ","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.request), c.written) << c.request;
  // A protocol version given as a string is echoed even when it is a made-up one.
  EXPECT_THAT(answer(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"),
              ::testing::HasSubstr(R"("protocolVersion":"2099-01-01")"));
  // A version that is not a string falls back to the fixed default instead of causing an error.
  EXPECT_THAT(answer(R"({"id":1,"method":"initialize","params":{"protocolVersion":3}})"),
              ::testing::HasSubstr(R"("protocolVersion":"2024-11-05")"));
  // Without a database every index tool (and an unknown name) gets the fixed text.
  for (std::string_view name : {"search_text", "index_status", "nope"})
    EXPECT_EQ(
        answer(fmt::format(R"({{"id":1,"method":"tools/call","params":{{"name":"{}"}}}})", name), false),
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"索引尚未建立：请在 KOVRA 中为该项目开启代码索引并等待首次扫描完成。","type":"text"}],"isError":false}})");
}

TEST_F(Dispatch, SymbolTools) {
  // An empty kind is a filter that matches no row, whereas leaving kind out, as in the next call,
  // means no filter at all.
  EXPECT_EQ(tool("search_symbols", R"({"query":"","kind":""})"), Value::array());
  const Value all = tool("search_symbols", R"({"query":""})");
  // Six rows have is_def 1: Foo, foo, run, zero, back and gone. The call rows must not be counted.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0]["name"], "Foo");  // shortest first, then by byte order
  // Matching ignores case, so FOO finds both Foo and foo. Neither is an exact match, so byte order
  // decides and the capital F comes first.
  EXPECT_EQ(tool("search_symbols", R"({"query":"FOO"})")[0]["name"], "Foo");
  EXPECT_EQ(tool("search_symbols", R"({"query":"foo"})")[0]["name"], "foo");  // the exact name first
  const Value defs = tool("goto_definition", R"({"name":"Foo"})");
  // Unlike the search, the definition lookup is case-sensitive: the function foo in b.ts is left
  // out.
  ASSERT_EQ(defs.size(), 1u);
  // The signature comes back with its inner blanks and line break untouched. The context pack, by
  // contrast, squeezes the same text onto one line.
  EXPECT_EQ(
      defs[0].dump(),
      R"({"endLine":5,"file":"a.ts","kind":"class","line":1,"name":"Foo","signature":"class   Foo\n     extends Base"})");
  // A path of the wrong type yields an empty list, not an error.
  EXPECT_EQ(tool("file_outline", R"({"path":42})"), Value::array());
  // A leading dot and backslash is not removed, so this finds nothing, while the next call shows
  // that repeated "./" prefixes are stripped until crlf.ts is left with its two symbols.
  EXPECT_EQ(tool("file_outline", R"({"path":".\\crlf.ts"})"), Value::array());
  EXPECT_EQ(tool("file_outline", R"({"path":"././crlf.ts"})").size(), 2u);

  struct Source {
    std::string args, source;
  } sources[] = {
      {R"({"name":"zero"})", "line one"},
      {R"({"name":"back"})", "line two"},
      {R"({"name":"gone"})", "<源文件不存在或无法访问>"},
  };
  for (const Source& s : sources) EXPECT_EQ(tool("get_symbol_source", s.args)[0]["source"], s.source) << s.args;
  // An empty path is still a path and matches no file, so the definition that was found without a
  // path a moment ago is now reported as missing.
  EXPECT_EQ(tool("get_symbol_source", R"({"name":"zero","path":""})"), Value({{"error", "未找到定义: zero"}}));
  EXPECT_EQ(tool("get_symbol_source", R"({"name":"back"})")[0]["startLine"], 2);
}

// An indexed name later turned into a link, or a folder on its way: as the
// scan, the read follows none of them, within the project or out of it (a
// checkout replaced the file), and tells nothing of what they lead to.
TEST_F(Dispatch, SymbolSourceReadsNoLinkedName) {
  test::TempDir outside;
  std::ofstream(outside / "secret.ts") << "secret line\n";
  // One byte over 4 MiB. Reached through a link it must give the same text as the tiny file, so
  // that the answer does not give away the size of the target.
  std::ofstream(outside / "big.ts") << std::string(4 * 1024 * 1024 + 1, 'x');
  fs::create_symlink(outside / "secret.ts", dir / "leak.ts");
  fs::create_symlink(outside / "big.ts", dir / "big.ts");
  fs::create_symlink("crlf.ts", dir / "inner.ts");
  fs::create_directory(dir / "sub");
  // Resolved from within sub, "../.." leads to the folder that holds this temporary directory, so
  // the link works when both temporary directories are siblings.
  fs::create_symlink("../../" + outside.path().filename().string() + "/secret.ts", dir / "sub" / "rel.ts");
  fs::create_directory(dir / "real");
  std::ofstream(dir / "real" / "x.ts") << "real line\n";
  fs::create_directory_symlink("real", dir / "alias");
  {
    // A second writable connection adds rows while the fixture's read-only one stays open; the
    // committed rows are visible to its later queries. The ids start at 20 to stay clear of the
    // fixture's own.
    auto db = open_db(dir / "index.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->db.exec("INSERT INTO files(id, rel_path, mtime_ms, lang) VALUES (20, 'leak.ts', 0, 'typescript'), "
                    "(21, 'inner.ts', 0, 'typescript'), (22, 'sub/rel.ts', 0, 'typescript'), "
                    "(23, 'big.ts', 0, 'typescript'), (24, 'alias/x.ts', 0, 'typescript'), "
                    "(25, 'real/x.ts', 0, 'typescript');"
                    "INSERT INTO symbols(file_id, name, kind, is_def, start_line, end_line, signature) VALUES "
                    "(20, 'leaked', 'function', 1, 1, 1, ''), (21, 'inner', 'function', 1, 1, 1, ''), "
                    "(22, 'relative', 'function', 1, 1, 1, ''), (23, 'big', 'function', 1, 1, 1, ''), "
                    "(24, 'aliased', 'function', 1, 1, 1, ''), (25, 'real', 'function', 1, 1, 1, '');"));
  }
  // Following the relative link must succeed here. Otherwise the refusal below could come from a
  // dangling link and would prove nothing.
  ASSERT_TRUE(fs::exists(dir / "sub" / "rel.ts"));
  // The row real is the control: the same file that is refused through the folder link alias is
  // read when its own path is used.
  const struct {
    std::string name, source;
  } cases[] = {
      {"leaked", "<源文件非文本或读取失败>"},  {"relative", "<源文件非文本或读取失败>"},
      {"big", "<源文件非文本或读取失败>"},     {"inner", "<源文件非文本或读取失败>"},
      {"aliased", "<源文件非文本或读取失败>"}, {"real", "real line"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool("get_symbol_source", fmt::format(R"({{"name":"{}"}})", c.name))[0]["source"], c.source) << c.name;
}

TEST_F(Dispatch, ReferencesAndGraphs) {
  const Value refs = tool("find_references", R"({"name":"Foo"})");
  // Three rows call Foo, from b.ts, c.ts and a.ts. The one in b.ts leads with high confidence
  // because b.ts imports a.ts, where Foo is defined.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]["file"], "b.ts");
  EXPECT_EQ(refs[0]["confidence"], "high");
  EXPECT_EQ(refs[1]["file"], "a.ts");  // its own file imports no definition of Foo
  EXPECT_EQ(refs[1]["confidence"], "low");
  // A limit of 0 is raised to 1 and does not mean "no results" or "no limit".
  EXPECT_EQ(tool("find_references", R"({"name":"Foo","limit":0})").size(), 1u);

  const Value calls = tool("call_hierarchy", R"({"name":"run"})");
  EXPECT_EQ(calls["callees"].dump(),
            R"([{"kind":"call","line":10,"name":"helper"},{"kind":"call","line":20,"name":"other"}])");
  EXPECT_EQ(calls["callers"].size(), 1u);

  const Value importers = tool("who_imports", R"({"path":"./src/util.ts"})");
  EXPECT_EQ(importers.dump(), R"([{"file":"a.ts","module":"./util"}])");
  EXPECT_EQ(tool("who_imports", R"({"path":"util.ts"})").size(), 1u);  // only src/util.ts is imported
  EXPECT_EQ(tool("module_graph", R"({"path":42})").size(), 3u);        // no path: the whole project
  // As with the symbol source, an empty string is a path that matches nothing; it does not widen
  // the query to the whole project.
  EXPECT_EQ(tool("module_graph", R"({"path":""})"), Value::array());
  // The modules are sorted, since the rows have react before ./b. An import that resolved to no
  // file is listed too.
  EXPECT_EQ(tool("module_graph", R"({"path":"c.ts"})").dump(), R"([{"file":"c.ts","modules":["./b","react"]}])");

  const Value types = tool("type_hierarchy", R"({"name":"Base"})");
  EXPECT_EQ(types["supertypes"].dump(), R"([{"child":"Base","file":"c.ts","parent":"Root"}])");
  EXPECT_EQ(types["subtypes"].size(), 2u);
  // Subtypes are ordered by file: the row from b.ts was inserted first, yet a.ts leads.
  EXPECT_EQ(types["subtypes"][0]["file"], "a.ts");
}

TEST_F(Dispatch, StatusAndFullText) {
  const Value report = tool("index_status", "{}");
  EXPECT_EQ(report["files"], 7);
  // Definitions alone are counted, so the call rows do not add to the six.
  EXPECT_EQ(report["symbols"], 6);
  EXPECT_EQ(report["lastScanMs"], 0);
  // The count covers all 150 issues while the list below stops at 100, so a client can tell that
  // some were left out.
  EXPECT_EQ(report["parseIssueCount"], 150);
  EXPECT_EQ(report["parseIssues"].size(), 100u);
  EXPECT_EQ(report["parseIssues"][0].dump(), R"({"file":"f000.ts","lang":"typescript","reason":"too_large"})");

  // The blanks around the query are trimmed before its length is checked, which leaves two
  // characters and brings the error text.
  EXPECT_EQ(tool("search_text", R"({"query":" ab "})"), "全文检索关键词至少 3 个字符（trigram 限制）");
  // The query is taken as a literal phrase, not as full-text syntax. If OR were an operator, the
  // line "foo only" would match as well.
  EXPECT_EQ(tool("search_text", R"({"query":"foo OR bar"})").dump(),
            R"([{"content":"foo OR bar","file":"b.ts","line":5}])");
  // Quotes in the query are matched as ordinary characters, and the stored line loses its outer
  // blanks in the answer.
  EXPECT_EQ(tool("search_text", R"({"query":"\"hi\""})").dump(),
            R"([{"content":"say \"hi\" now","file":"a.ts","line":2}])");
  // A single character that takes three bytes in UTF-8 gets an empty list here, not the length
  // message.
  EXPECT_EQ(tool("search_text", R"({"query":"索"})"), Value::array());
  EXPECT_EQ(tool("search_text", R"({"query":"foo","limit":0})").size(), 1u);
}

TEST_F(Dispatch, ContextPack) {
  EXPECT_EQ(compact_signature("class   Foo\n   extends Base"), "class Foo extends Base");
  // The cut keeps 107 characters and adds three dots, so a shortened signature is 110 characters
  // long.
  EXPECT_EQ(compact_signature(std::string(200, 'x')), std::string(107, 'x') + "...");
  std::string word = "parser_error";
  std::set<std::string> seen;
  std::vector<std::string> keywords;
  for (std::string w : {"Fix", "the", "parser_error", "in", "parse", "rs", "2024", "PARSE"})
    push_goal_keyword(w, seen, keywords);
  // Keywords keep their order and spelling. The words the, in, rs and 2024 are dropped, and PARSE
  // goes because parse was already taken regardless of case. Being part of parser_error does not
  // disqualify parse.
  EXPECT_EQ(keywords, (std::vector<std::string>{"Fix", "parser_error", "parse"}));

  // With no scope and a goal made up of dropped words there is nothing to render. That is an empty
  // text and not a truncated one.
  const ContextPack empty = render_context_pack(conn->db, {}, "the and in");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.truncated);
  // The first four scope entries, which leave the project or name nothing, add nothing to the
  // pack. The fifth is turned into a.ts: here, unlike in file_outline, a leading dot and backslash
  // is understood.
  const ContextPack pack = render_context_pack(conn->db, {"../x", "/etc", "./", "", ".\\a.ts", "c.ts"}, "run Foo");
  // Hits follow the order of the goal's words, so run comes before both spellings of Foo. In the
  // boundary section a file's importers precede its imports, and c.ts has no importer line because
  // no row imports it.
  EXPECT_EQ(
      pack.text,
      "【范围内符号大纲】\n## a.ts\n- class Foo (L1-L5): class Foo extends Base\n## c.ts\n- function run (L10-L20)\n\n"
      "【依赖边界】\n- a.ts <- 被引用: b.ts\n- a.ts -> 导入: ./util\n- c.ts -> 导入: ./b, react\n\n"
      "【目标关键词命中定义】\n- c.ts:10 function run\n- a.ts:1 class Foo: class Foo extends Base\n- b.ts:1 function "
      "foo");
  EXPECT_EQ(pack.filesIncluded, 3u);  // b.ts through the keyword hits (LIKE ignores ASCII case)
  // Two symbols in the outline plus three keyword hits: run and the class Foo appear in both
  // sections and are counted twice.
  EXPECT_EQ(pack.symbolsIncluded, 5u);
  EXPECT_EQ(pack.estimatedTokens, estimate_tokens(pack.text));
  EXPECT_FALSE(pack.truncated);

  std::string text;
  std::uint64_t total = 0;
  bool truncated = false;
  EXPECT_TRUE(append_within_budget(3, text, total, truncated, "abcd"));  // 1 + 1
  // The line would cost 1 for "ab", rounded up, and 1 for the line break. With the 2 already spent
  // that makes 4, over the budget of 3, so the text stays as it was and the flag is set.
  EXPECT_FALSE(append_within_budget(3, text, total, truncated, "ab"));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(text, "abcd\n");
  // Each Chinese character counts as one token, while ASCII goes by four characters to a token,
  // rounded up: 2 + 1.
  EXPECT_EQ(estimate_tokens("索引ab"), 2u + 1u);
}

// Names with "_" and "%" beside names those would match as wildcards.
constexpr std::string_view kWildcardRows = R"sql(
INSERT INTO files(id, rel_path, mtime_ms, lang) VALUES
  (1, 'pkg/a_b.py', 0, 'python'), (2, 'pkg/axb.py', 0, 'python'), (3, 'docs/50%.txt', 0, 'text'),
  (4, 'docs/500.txt', 0, 'text'), (5, 'main.py', 0, 'python'), (6, 'my_dir/x.py', 0, 'python'),
  (7, 'myxdir/y.py', 0, 'python');
INSERT INTO symbols(file_id, name, kind, is_def, start_line, end_line, signature) VALUES
  (1, 'ab', 'function', 1, 1, 1, ''), (2, 'axb', 'function', 1, 1, 1, ''), (3, 'half', 'section', 1, 1, 1, ''),
  (4, 'full', 'section', 1, 1, 1, ''), (6, 'x', 'function', 1, 1, 1, ''), (7, 'y', 'function', 1, 1, 1, '');
INSERT INTO imports(file_id, module, resolved_file_id) VALUES
  (5, 'pkg.a_b', 1), (5, 'pkg.axb', 2), (1, 'os', NULL), (2, 'sys', NULL);
)sql";

// Reuses the whole base fixture with other rows. The base constructor still adds its parse issues
// and crlf.ts, which do not touch the tables or paths checked here.
class WildcardPaths : public Dispatch {
 protected:
  WildcardPaths() : Dispatch(kWildcardRows) {}

  // The distinct values of `key` in a tool's answer, in order.
  std::vector<std::string> files(std::string_view name, std::string_view path, std::string_view key) {
    std::vector<std::string> out;
    // Merges neighbours only, so a key that reappears later in the answer would show up twice. The
    // path goes into the JSON unescaped, so it must hold no quote or backslash.
    for (const Value& hit : tool(name, fmt::format(R"({{"path":"{}"}})", path)))
      if (out.empty() || out.back() != hit[std::string(key)].get<std::string>()) out.push_back(hit[std::string(key)]);
    return out;
  }
};

TEST_F(WildcardPaths, ToolsMatchThePathLiterally) {
  using Files = std::vector<std::string>;
  // In a LIKE pattern "_" stands for any one character and "%" for any run, so an unescaped a_b.py
  // would also bring pkg/axb.py, and 50%.txt would also bring docs/500.txt. The who_imports rows
  // compare the module because both imports come from main.py and the file could not tell them
  // apart.
  const struct {
    std::string_view tool, path, key;
    Files files;
  } cases[] = {
      {"file_outline", "a_b.py", "file", {"pkg/a_b.py"}},
      {"file_outline", "A_B.PY", "file", {"pkg/a_b.py"}},  // letters still match either case
      {"file_outline", "50%.txt", "file", {"docs/50%.txt"}},
      {"file_outline", "%.txt", "file", {}},
      {"file_outline", "%", "file", {}},
      {"file_outline", "pkg/axb.py", "file", {"pkg/axb.py"}},
      {"who_imports", "a_b.py", "module", {"pkg.a_b"}},
      {"who_imports", "%", "module", {}},
      {"module_graph", "a_b.py", "file", {"pkg/a_b.py"}},
      {"module_graph", "%b.py", "file", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(files(c.tool, c.path, c.key), c.files) << c.tool << " " << c.path;
}

TEST_F(WildcardPaths, ContextPackScopeMatchesLiterally) {
  // A trailing slash makes the entry a folder. Taken as a pattern, my_dir/ would let in
  // myxdir/y.py as well.
  const struct {
    std::vector<std::string> scope;
    std::string_view outline;
  } cases[] = {
      {{"my_dir/"}, "【范围内符号大纲】\n## my_dir/x.py\n- function x (L1-L1)"},
      {{"a_b.py"}, "【范围内符号大纲】\n## pkg/a_b.py\n- function ab (L1-L1)"},
      {{"50%.txt"}, "【范围内符号大纲】\n## docs/50%.txt\n- section half (L1-L1)"},
      {{"%/"}, ""},
      {{"%.txt"}, ""},
  };
  for (const auto& c : cases) {
    const ContextPack pack = render_context_pack(conn->db, c.scope, "");
    // Compares the first section alone by cutting at the blank line. Without a blank line find()
    // returns npos and substr() keeps the whole text, which covers the packs that have one section
    // or none.
    EXPECT_EQ(pack.text.substr(0, pack.text.find("\n\n")), c.outline) << c.scope[0];
  }
}

// A memory tool's value comes out like the server's own: keys in byte order
// at every level, whatever order the tool built them in.
TEST_F(Dispatch, MemoryToolValuesInByteOrder) {
  DispatchHost host;
  // The hook is offered a tool by name, and an empty optional means the tool is not its own. Keys
  // are built out of order on purpose, both at the top level and inside the history entry.
  host.memory_tool = [](std::string_view name, const json::Node&,
                        const std::string&) -> std::optional<Result<json::Json>> {
    if (name != "engineering_history") return std::nullopt;
    json::Json value = json::Json::object();
    value["lessons"] = json::Json::array();
    value["history"] = json::Json::array({{{"tsMs", 2}, {"snippet", "s"}, {"role", "user"}}});
    return value;
  };
  auto request = json::parse(R"({"id":1,"method":"tools/call","params":{"name":"engineering_history"}})");
  ASSERT_TRUE(request);
  // The database is null, yet the call succeeds: a memory tool does not get the fixed "no index"
  // text that the index tools get.
  auto reply = index_mcp_dispatch(*request, nullptr, dir.path().string(), host);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["content"][0]["text"],
            R"({"history":[{"role":"user","snippet":"s","tsMs":2}],"lessons":[]})");
}

// What the bridge answers, as the delivery tools hand it back.
TEST(DeliveryAnswers, Table) {
  // The JSON is split in the middle of the object, so neither chunk parses alone and the body has
  // to be joined first.
  test::FakeResponse chunked;
  chunked.chunks = {R"({"status":)", R"("ok"})"};
  // A refusal passes on the server's own error text, even an empty one, and falls back to a
  // general sentence when the body is not JSON. A success status with an unreadable body is still
  // an error.
  const struct {
    const char* name;
    std::optional<test::FakeResponse> answer;  // nothing: no server listening
    bool is_error;
    std::string text;  // the whole text, or its start when it ends in "："
  } cases[] = {
      {"no server", std::nullopt, true, "无法连接 KOVRA（请确认应用正在运行）："},
      {"success", test::json_response(200, R"({"status":"ok","message":"m"})"), false,
       R"({"message":"m","status":"ok"})"},
      {"chunked success", chunked, false, R"({"status":"ok"})"},
      {"success not JSON", test::respond(200, "<html>"), true, "KOVRA 返回内容无法解析："},
      {"refusal with an empty error", test::json_response(409, R"({"error":""})"), true, ""},
      {"refusal with an error", test::json_response(401, R"({"error":"该终端未登记或令牌无效"})"), true,
       "该终端未登记或令牌无效"},
      {"refusal as HTML", test::respond(500, "<html>", "text/html"), true, "KOVRA 拒绝了该请求"},
      {"connection closed unanswered", test::closing_response(), true, "无法连接 KOVRA（请确认应用正在运行）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::FakeHttpServer> bridge;
    // Starts out as a port with no listener, which is the "no server" row; rows with an answer
    // replace it below.
    std::uint16_t port = test::closed_port();
    if (c.answer) {
      bridge.emplace();
      bridge->route("POST /kovra-delivery", *c.answer);
      port = bridge->port();
    }
    DispatchHost host;
    // No terminal generation is supplied here, which is why the request target checked below ends
    // in a bare "gen=".
    host.env = [port](const std::string& name) -> std::optional<std::string> {
      if (name == "KOVRA_HOOK_PORT") return std::to_string(port);
      if (name == "KOVRA_TAB_ID") return "tab-1";
      if (name == "KOVRA_ENGINEERING_HOOK_TOKEN") return "tok";
      return std::nullopt;
    };
    const auto args = json::parse("{}");
    const Value answer = server::forward_delivery("status", *args, nullptr, host);
    EXPECT_EQ(answer["result"]["isError"], c.is_error);
    const std::string text = answer["result"]["content"][0]["text"];
    // These messages end in a detail that varies from system to system. The fixed start is
    // compared, and something must follow the colon.
    if (c.text.ends_with("："))
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    else
      EXPECT_EQ(text, c.text);
    if (bridge) {
      // Exactly one request per case: a refusal or a dropped connection must not be sent again.
      ASSERT_EQ(bridge->requests().size(), 1u);
      EXPECT_EQ(bridge->requests()[0].target, "/kovra-delivery?tab=tab-1&gen=");
    }
  }
}

TEST(OpenIndexReadonly, MissingFileGivesNoneAndCreatesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(open_index_readonly(dir / "none.db"));
  // Opening a missing database for writing would normally create the file, so the absence on disk
  // is checked as well as the empty result.
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

}  // namespace
}  // namespace kovra::index
