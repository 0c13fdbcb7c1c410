/*
 * Answers JSON-RPC requests about a project's symbol index: index_mcp_dispatch picks the method,
 * call_tool tries the host's own tools, then the delivery tools, then the index tools, and
 * call_index_tool maps arguments to one query function and its Result to a text answer. The query
 * functions read the SQLite tables that a scan filled. Source snippets are read from the project's
 * files at call time, so the text may be newer than the line numbers that select it. Delivery
 * calls need no database: they are posted to a loopback port taken from the host's environment.
 * open_index_readonly and refresh_connection keep the database handle pointed at the file now on
 * disk.
 */
#include "index/server.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "index/name_list.hpp"
#include "platform/file_ops.hpp"
#include "platform/loopback_client.hpp"

namespace kovra::index {

namespace fs = std::filesystem;
using core::sqlite::Database;
using core::sqlite::Statement;
using Kind = json::Node::Kind;

namespace {

// The whole delivery exchange, and the most of its answer that is read.
constexpr std::chrono::seconds kDeliveryLimit{10};
// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr std::size_t kDeliveryAnswerCap = std::size_t{8} << 20;

// Sent as an ordinary text result with isError false, so a missing index reads as information and
// not as a failed call.
constexpr std::string_view kNoIndex = "索引尚未建立：请在 KOVRA 中为该项目开启代码索引并等待首次扫描完成。";
constexpr std::string_view kInstructions =
    "本服务器（kovra-index）提供当前项目源码的预建符号索引，覆盖函数/类/方法/结构体/接口/trait "
    "等定义、引用、调用关系、类型层级、导入依赖与全文检索。在本项目中定位代码、理解结构时，应优先通过 "
    "call_mcp_tool 调用这些工具，而非逐个文件扫描或通读：按名查定义用 search_symbols、goto_definition 或 "
    "get_symbol_source（后者直接返回源码片段，省去再读文件）；追引用与调用关系用 find_references、"
    "call_hierarchy；看继承与实现用 type_hierarchy；查导入与反向依赖用 module_graph、who_imports；"
    "搜字符串字面量、注释、配置项等符号覆盖不到的内容用 search_text。结果基于语法标记而非完整语义解析，带 "
    "confidence 时高置信优先；若结果为空或疑有盲区，可用 index_status 查看索引覆盖，再回退到常规文本搜索。";

// ---- taking the arguments ----

const json::Node* member(const json::Node& args, std::string_view key) {
  // Arguments that are no object and a key that is absent both give null, so the readers below
  // need one test for either case.
  return args.is_object() ? args.find(key) : nullptr;
}

// A value of the wrong type counts as absent: {"query": 5} yields "". Required arguments are
// therefore not refused here; the query simply runs on the empty text.
std::string text_arg(const json::Node& args, std::string_view key) {
  const json::Node* n = member(args, key);
  return n && n->is_string() ? n->text : std::string();
}

// A string that is present but empty is still a value. An empty `kind` thus adds the kind filter
// to the SQL, while a missing or non-string one leaves it out.
std::optional<std::string> optional_text_arg(const json::Node& args, std::string_view key) {
  const json::Node* n = member(args, key);
  if (n && n->is_string()) return n->text;
  return std::nullopt;
}

// Only an unsigned integer is taken; a negative or quoted limit falls back to the default. Zero is
// passed on, and the query functions raise it to 1 and apply their own upper bounds.
std::uint32_t limit_arg(const json::Node& args, std::uint32_t fallback) {
  const json::Node* n = member(args, "limit");
  if (n && n->kind == Kind::Uint) return static_cast<std::uint32_t>(n->uint_value);
  return fallback;
}

// ---- rows ----

template <class Fn>
Status each_row(Statement& st, Fn&& fn) {
  // The first error, from the step or from `fn`, ends the walk. Whatever `fn` has gathered by then
  // is partial, so callers return the error before using it.
  for (;;) {
    auto step = KOVRA_TRY(st.step());
    if (step == Statement::Step::done) return {};
    KOVRA_TRY(fn(st));
  }
}

// Binds the texts to ?1, ?2 and so on in list order. A statement with further parameters, such as
// an optional kind, needs them bound by the caller before the first step.
Result<Statement> prepare_bound(Database& db, std::string_view sql, std::initializer_list<std::string_view> texts) {
  Statement st = KOVRA_TRY(db.prepare(sql));
  int i = 1;
  for (std::string_view t : texts) KOVRA_TRY(st.bind(i++, t));
  return st;
}

// Reads columns by position, so the order here must follow the column list of kSymbolSelect: path,
// name, kind, start line, end line, signature.
Result<server::SymbolHit> read_symbol_hit(const Statement& st) {
  server::SymbolHit h;
  h.file = KOVRA_TRY(st.column_text(0));
  h.name = KOVRA_TRY(st.column_text(1));
  h.kind = KOVRA_TRY(st.column_text(2));
  h.line = static_cast<std::uint32_t>(KOVRA_TRY(st.column_int64(3)));
  h.endLine = static_cast<std::uint32_t>(KOVRA_TRY(st.column_int64(4)));
  h.signature = KOVRA_TRY(st.column_text(5));
  return h;
}

Result<std::vector<server::SymbolHit>> symbol_rows(Statement& st) {
  std::vector<server::SymbolHit> out;
  KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
    out.push_back(KOVRA_TRY(read_symbol_hit(s)));
    return {};
  }));
  return out;
}

// Ends in an open "AND ", so every user must append a condition. The is_def test keeps references
// out, which share the symbols table with the definitions.
constexpr std::string_view kSymbolSelect =
    "SELECT f.rel_path, s.name, s.kind, s.start_line, s.end_line, s.signature FROM symbols s JOIN files f ON "
    "f.id = s.file_id WHERE s.is_def = 1 AND ";

// Accepts a whole path or a suffix that starts at a path component: "index/db.hpp" matches
// "src/index/db.hpp", but "db.hpp" does not match "src/mydb.hpp", because the byte before the
// suffix must be '/'. The size test comes first so that the index of that byte cannot wrap.
bool path_matches(std::string_view file, std::string_view p) {
  if (file == p) return true;
  return file.size() > p.size() && file.ends_with(p) && file[file.size() - p.size() - 1] == '/';
}

// ---- source lines ----

std::string source_of(const fs::path& project, const std::string& file, std::uint32_t start, std::uint32_t end) {
  // Read as the scan reads: a FIFO or device under an indexed name must not
  // hold the tool call, and a name since replaced by a link (or a folder on
  // its way) is not followed.
  using Refusal = platform::ProjectFileRefusal;
  // Reads at most 4 MiB. Each refusal becomes a short bracketed text in place of the source, so
  // one unreadable file does not fail an answer that also holds other definitions.
  auto read = platform::read_project_file_nofollow(project, file, 4 * 1024 * 1024);
  if (!read && read.error() == Refusal::kMissing) return "<源文件不存在或无法访问>";
  if (!read && read.error() == Refusal::kTooLarge) return "<源文件过大，未读取>";
  if (!read || !core::is_valid_utf8(*read)) return "<源文件非文本或读取失败>";
  const std::string& bytes = *read;
  // The lines are views into `bytes`, which has to stay unchanged until `out` has been built.
  std::vector<std::string_view> lines;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    // Without a further newline `nl` is npos and substr takes the rest, so an unterminated last
    // line is kept. A final newline adds no empty line: "a\nb\n" gives two lines, as the loop ends
    // once `rest` is empty.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return is dropped only as part of a CR LF pair; one at the end of an unterminated
    // last line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Lines count from 1. A start of 0 is read as 1, and an end before the start yields the single
  // start line.
  const std::uint32_t first = start == 0 ? 1 : start;
  const std::uint32_t last = end < first ? first : end;
  // An empty file has no lines, so it ends here for every range.
  if (lines.size() < first) return "<行号超出文件范围>";
  std::string out;
  for (std::size_t i = first; i <= last && i <= lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i - 1];
  }
  return out;
}

// ---- the delivery tools ----

// Values that go into the address and a header: no blank, no separator.
bool plain_token(std::string_view text) {
  // all_of holds for an empty text, which is why forward_delivery tests the tab and the token for
  // emptiness separately. The accepted values are put unescaped into a query string and a header
  // line, so '&', blanks and line breaks must fail here.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// A null `properties` stands for a tool without arguments and becomes an empty object, so the
// schema has a "properties" object either way. "required" is left out when nothing is required.
Value tool_entry(std::string_view name, std::string_view description, Value properties,
                 std::vector<std::string> required = {}) {
  Value schema = {{"type", "object"}, {"properties", properties.is_null() ? Value::object() : std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The description key is left out when empty, so the schema carries no blank text.
Value prop(std::string_view type, std::string_view description = {}) {
  Value p = {{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

Value string_array(std::string_view description) {
  Value p = prop("array", description);
  p["items"] = {{"type", "string"}};
  return p;
}

// A failed query is reported as a tool result with isError true and not as a JSON-RPC error; the
// request itself was well formed.
Value text_tool_value(const Value* id, const Result<Value>& value) {
  if (!value) return index_mcp_tool_error(id, value.error());
  return index_mcp_text_result(id, dump_value_pretty(*value));
}

// Passes a failed query's error on unchanged. `out` starts as an array and not as null, so a query
// without rows answers [].
template <class T, class Fn>
Result<Value> list_value(const Result<std::vector<T>>& rows, Fn&& to_json) {
  if (!rows) return fail(rows.error());
  Value out = Value::array();
  for (const T& row : *rows) out.push_back(to_json(row));
  return out;
}

Value importer_json(const server::ImporterHit& h) {
  return {{"file", h.file}, {"module", h.module}};
}

Value file_imports_json(const server::FileImports& f) {
  return {{"file", f.file}, {"modules", f.modules}};
}

// Tries the names in turn; each branch reads its arguments leniently and leaves the checking to
// the query function. The names and the default limits (30 for search_symbols, 50 for search_text
// and find_references) are repeated in index_mcp_tool_list and must change together with it.
Value call_index_tool(const Value* id, std::string_view name, const json::Node& args, Database& db,
                      const std::string& project) {
  using namespace server;
  // Each hit goes through symbol_hits_to_json as a one-element vector and is taken out again with
  // [0], so the JSON keys of a hit are defined in one place.
  if (name == "search_symbols")
    return text_tool_value(id, list_value(search_symbols_query(db, text_arg(args, "query"),
                                                               optional_text_arg(args, "kind"), limit_arg(args, 30)),
                                          [](const SymbolHit& h) { return symbol_hits_to_json({h})[0]; }));
  if (name == "goto_definition")
    return text_tool_value(
        id, list_value(goto_definition_query(db, text_arg(args, "name"), optional_text_arg(args, "kind")),
                       [](const SymbolHit& h) { return symbol_hits_to_json({h})[0]; }));
  if (name == "file_outline")
    return text_tool_value(id, list_value(file_outline_query(db, text_arg(args, "path")),
                                          [](const SymbolHit& h) { return symbol_hits_to_json({h})[0]; }));
  // The only index tool that also needs the project root, because its snippets come from the files
  // and not from the database.
  if (name == "get_symbol_source")
    return text_tool_value(id,
                           get_symbol_source_query(db, project, text_arg(args, "name"), optional_text_arg(args, "kind"),
                                                   optional_text_arg(args, "path")));
  if (name == "index_status") return text_tool_value(id, index_status_query(db));
  if (name == "search_text")
    return text_tool_value(id, search_text_query(db, text_arg(args, "query"), limit_arg(args, 50)));
  if (name == "find_references")
    return text_tool_value(id, find_references_query(db, text_arg(args, "name"), limit_arg(args, 50)));
  if (name == "call_hierarchy") return text_tool_value(id, call_hierarchy_query(db, text_arg(args, "name")));
  if (name == "module_graph")
    return text_tool_value(id, list_value(module_graph_query(db, optional_text_arg(args, "path")), file_imports_json));
  if (name == "who_imports")
    return text_tool_value(id, list_value(who_imports_query(db, text_arg(args, "path")), importer_json));
  if (name == "type_hierarchy") return text_tool_value(id, type_hierarchy_query(db, text_arg(args, "name")));
  // Reached by any name that neither the host, the delivery tools nor the branches above took.
  return index_mcp_tool_error(id, fmt::format("未知工具: {}", name));
}

// The name and arguments of a tools/call request.
std::pair<std::string, json::Node> call_of(const json::Node& request) {
  // Missing or malformed params give an empty name and an empty argument object, which the caller
  // then answers as an unknown tool.
  const json::Node* params = request.is_object() ? request.find("params") : nullptr;
  json::Node args;
  args.kind = Kind::Object;
  if (!params || !params->is_object()) return {std::string(), args};
  const json::Node* name = params->find("name");
  // `arguments` is copied whatever its kind. A value that is no object does no harm later:
  // member() finds nothing in it, and forward_delivery replaces it with an empty object.
  if (const json::Node* a = params->find("arguments")) args = *a;
  return {name && name->is_string() ? name->text : std::string(), args};
}

// The order matters: the host's tools and the delivery tools come before the database test, so
// they work while no index exists yet. A host tool also wins over an index tool of the same name.
Value call_tool(const Value* id, const json::Node& request, Database* db, const std::string& project,
                const DispatchHost& host) {
  const auto [name, args] = call_of(request);
  if (host.memory_tool) {
    // An empty optional means that the host does not know the tool, and the search goes on. A
    // filled one settles the call, be it a value or an error.
    if (auto memory = host.memory_tool(name, args, project)) {
      // Unlike a failed index query, an error of the host's tool is sent as a JSON-RPC error, with
      // the standard code for invalid params.
      if (!*memory) return index_mcp_error(id, -32602, memory->error());
      // Written like every value of this server: keys in byte order.
      return index_mcp_text_result(id, dump_value(json_document::from_ordered(**memory)));
    }
  }
  if (name == "delivery_propose") return server::forward_delivery("propose", args, id, host);
  if (name == "delivery_status") return server::forward_delivery("status", args, id, host);
  if (name == "delivery_cancel") return server::forward_delivery("cancel", args, id, host);
  if (!db) return index_mcp_text_result(id, kNoIndex);
  return call_index_tool(id, name, args, *db, project);
}

}  // namespace

// Converts the parsed request tree to the document type in which answers are built; used for the
// request id and the delivery body.
Value to_value(const json::Node& node) {
  return json_document::from_node(node);
}

// Indent -1 writes everything on one line, and line breaks inside strings are escaped. The replace
// handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
std::string dump_value(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_value_pretty(const Value& value) {
  return json_document::dump(value);
}

// Compares device and inode, which together name a file, because a rebuilt index can appear under
// the same path as a different file. A failed stat counts as not current.
bool IndexConnection::still_current(const fs::path& path) const {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return false;
  return static_cast<std::uint64_t>(sb.st_dev) == device && static_cast<std::uint64_t>(sb.st_ino) == inode;
}

// The stat comes before the open on purpose. If the file is replaced in between, the stored
// identity is that of the old file, so the next still_current fails and the new file is opened
// again. The other order could pair an old connection with the new file's identity and keep it for
// good.
std::optional<IndexConnection> open_index_readonly(const fs::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  // The handle is opened read_write, and query_only is then requested to turn writes off. no_mutex
  // drops SQLite's own lock on the connection, so only one thread at a time may use it. The busy
  // timeout lets a read wait up to five seconds for a writer.
  auto db = Database::open(path.string(), {.mode = core::sqlite::OpenMode::read_write, .no_mutex = true});
  if (!db) return std::nullopt;
  (void)db->set_busy_timeout(std::chrono::milliseconds(5000));
  (void)db->exec("PRAGMA query_only = ON");
  return IndexConnection{std::move(*db), static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
}

// `conn` is replaced only once the new open has succeeded; if that fails, the old connection stays
// and the next call tries again. An empty `conn` is tried on each call, so an index that appears
// later is picked up.
void refresh_connection(std::optional<IndexConnection>& conn, const fs::path& path) {
  if (conn && conn->still_current(path)) return;
  std::error_code ec;
  if (conn && !fs::exists(path, ec)) return;  // keep reading until a new file is there
  if (auto fresh = open_index_readonly(path)) conn = std::move(fresh);
}

// A null `id` pointer is written as JSON null, because a JSON-RPC response must carry the member.
Value index_mcp_result(const Value* id, Value result) {
  return {{"jsonrpc", "2.0"}, {"id", id ? *id : Value()}, {"result", std::move(result)}};
}

Value index_mcp_error(const Value* id, std::int64_t code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id ? *id : Value()}, {"error", {{"code", code}, {"message", message}}}};
}

// The inner braces form one object and the outer pair the array's element list. With one level
// fewer, the array would hold two key and value pairs instead of one content object.
Value index_mcp_text_result(const Value* id, std::string_view text) {
  return index_mcp_result(id, {{"content", Value::array({{{"text", text}, {"type", "text"}}})}, {"isError", false}});
}

// Same shape as index_mcp_text_result, with isError true: the call was carried out but the tool
// failed. index_mcp_error is for failures of the request itself.
Value index_mcp_tool_error(const Value* id, std::string_view text) {
  return index_mcp_result(id, {{"content", Value::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}});
}

// An empty return means that nothing is to be sent. That happens for a request without an id whose
// method is not handled here, as with notifications. Methods that are handled return an answer
// either way, with a null id if none came.
std::optional<Value> index_mcp_dispatch(const json::Node& request, Database* db, const std::string& project,
                                        const DispatchHost& host) {
  // Holds the id for the whole call, since `idp` points into it. An explicit "id": null fills the
  // optional too, so such a request is answered and not taken for a notification.
  std::optional<Value> id;
  if (request.is_object()) {
    if (const json::Node* n = request.find("id")) id = to_value(*n);
  }
  const Value* idp = id ? &*id : nullptr;
  const json::Node* method = request.is_object() ? request.find("method") : nullptr;
  const std::string name = method && method->is_string() ? method->text : std::string();
  if (method && method->is_string()) {
    if (name == "initialize") {
      // The client's own protocol version is echoed back when it sends a string; this value serves
      // only when it does not.
      std::string version = "2024-11-05";
      const json::Node* params = request.find("params");
      if (params && params->is_object()) {
        if (const json::Node* v = params->find("protocolVersion"); v && v->is_string()) version = v->text;
      }
      return index_mcp_result(idp, {{"protocolVersion", version},
                                    {"capabilities", {{"tools", Value::object()}}},
                                    {"serverInfo", {{"name", "kovra-index"}, {"version", "1.3.18"}}},
                                    {"instructions", kInstructions}});
    }
    if (name == "ping") return index_mcp_result(idp, Value::object());
    // The nullptr becomes a JSON null result, whereas ping answers with an empty object.
    if (name == "shutdown") return index_mcp_result(idp, nullptr);
    if (name == "tools/list") return index_mcp_result(idp, {{"tools", index_mcp_tool_list()}});
    if (name == "tools/call") return call_tool(idp, request, db, project, host);
  }
  if (!id) return std::nullopt;
  return index_mcp_error(idp, -32601, "Method not found");
}

// Reads the name through call_of, as call_tool does, so both see the same name in odd requests.
// The three names must stay equal to those that call_tool hands to forward_delivery.
bool is_delivery_call(const json::Node& request) {
  const json::Node* method = request.is_object() ? request.find("method") : nullptr;
  if (!method || !method->is_string() || method->text != "tools/call") return false;
  const std::string name = call_of(request).first;
  return name == "delivery_propose" || name == "delivery_status" || name == "delivery_cancel";
}

// The engineering_ entries have no branch in call_index_tool; only the host's memory_tool can
// answer them. Without it they end as an unknown tool, or as the missing-index text when there is
// no database.
Value index_mcp_tool_list() {
  Value tools = Value::array({
      tool_entry("search_symbols",
                 "模糊搜索代码符号定义（函数/类/方法/结构体/接口等）。比 grep 更精确，适合按名查找定义所在。",
                 {{"query", prop("string", "符号名或片段")},
                  {"kind", prop("string", "可选，按类型过滤，如 function/class/method/struct")},
                  {"limit", prop("integer", "返回上限，默认 30")}},
                 {"query"}),
      tool_entry("goto_definition", "按精确名称定位符号定义位置（可能多处）。",
                 {{"name", prop("string", "精确符号名")}, {"kind", prop("string", "可选类型过滤")}}, {"name"}),
      tool_entry("file_outline", "列出指定文件内的所有符号定义（大纲）。path 可为项目相对路径或文件名后缀。",
                 {{"path", prop("string", "文件相对路径，如 src/index/mod")}}, {"path"}),
      tool_entry("find_references",
                 "查找某符号名的引用/调用出现处（基于语法标记，非完整语义解析）。每条带 confidence："
                 "high=引用所在文件确实导入了定义文件，low=仅名字匹配；高置信优先。",
                 {{"name", prop("string", "符号名")}, {"limit", prop("integer", "返回上限，默认 50")}}, {"name"}),
      tool_entry("module_graph", "查看文件的导入/依赖关系。给 path 看单文件，省略则列出所有有导入的文件。",
                 {{"path", prop("string", "可选，文件相对路径")}}),
      tool_entry("search_text",
                 "全文检索源码行：能搜到字符串字面量、注释、TODO、配置 key "
                 "等符号搜索覆盖不到的内容（trigram，关键词≥3字符）。",
                 {{"query", prop("string", "检索关键词（≥3 字符）")}, {"limit", prop("integer", "返回上限，默认 50")}},
                 {"query"}),
      tool_entry("index_status",
                 "索引状态：已索引文件数、符号定义数、上次扫描时间(ms)、解析失败文件清单（判断索引覆盖与盲区）。",
                 nullptr),
      tool_entry("call_hierarchy",
                 "调用层级：callers=谁调用了该符号（带置信度），callees="
                 "该函数体内调用到的符号。基于语法标记，非完整语义解析。",
                 {{"name", prop("string", "函数/方法名")}}, {"name"}),
      tool_entry(
          "type_hierarchy",
          "类型层级：supertypes=该类型继承/实现的父类型，subtypes=继承/实现该类型的子类型（含 Rust trait impl）。",
          {{"name", prop("string", "类/接口/trait 名")}}, {"name"}),
      tool_entry("who_imports", "反向依赖：列出导入了指定文件的所有文件（改某文件波及谁）。需要导入已解析。",
                 {{"path", prop("string", "目标文件相对路径或后缀，如 src/stores/auth.ts")}}, {"path"}),
      tool_entry("get_symbol_source", "定位符号定义并直接返回其源码片段（含文件名与起止行），省去再单独读文件。",
                 {{"name", prop("string", "精确符号名")},
                  {"kind", prop("string", "可选类型过滤")},
                  {"path", prop("string", "可选，限定文件（相对路径或后缀）")}},
                 {"name"}),
      tool_entry("engineering_history", "检索当前项目已确认经验与单项目 CLI 会话中的用户、助手片段。",
                 {{"query", prop("string")}}, {"query"}),
      tool_entry("engineering_candidate_lessons",
                 "按当前项目会话检索命中的主题提议经验。候选不含原始日志，入库须在桌面确认。",
                 {{"query", prop("string")}}, {"query"}),
      tool_entry("engineering_check_markdown",
                 "核对指定项目 Markdown 内的本地 Markdown "
                 "链接、标题或行号，以及反引号标注的项目相对源码路径::符号。区分过期和无法确认。",
                 {{"path", prop("string")}}, {"path"}),
  });
  for (auto& entry : server::delivery_tool_schemas()) tools.push_back(std::move(entry));
  return tools;
}

namespace server {

// Each command is itself an array of strings, so `commands` looks like [["make", "test"], ["make",
// "lint"]]. This is why its items are set by hand and not with string_array.
Value delivery_tool_schemas() {
  Value commands = prop("array", "本地验收命令，每条是参数数组，不要用 shell 或内联脚本");
  commands["items"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  return Value::array({
      tool_entry("delivery_propose",
                 "把已确认的需求提交为自动任务提议。只会生成待确认的提议，真正启动必须由用户在 KOVRA "
                 "自动任务面板确认。需要先在 KOVRA 中为本项目开启会话内自动任务。",
                 {{"goal", prop("string", "预期行为与背景，写清楚要做什么")},
                  {"scope", string_array("允许修改的项目相对路径，目录以 / 结尾")},
                  {"commands", std::move(commands)},
                  {"acceptance", string_array("可逐条核对的验收条目")}},
                 {"goal", "scope", "commands"}),
      tool_entry("delivery_status", "查看本项目最近的自动任务与待确认提议数量。", nullptr),
      tool_entry("delivery_cancel", "取消本项目一个正在运行的自动任务。", {{"taskId", prop("string")}}, {"taskId"}),
  });
}

// Brings a path argument to the "/"-separated, project-relative form of the index:
// "././src\\a.cpp", with one backslash in the actual text, becomes "src/a.cpp".
std::string normalize_tool_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// Starts from an explicit array so that no hits give [] and not null.
Value symbol_hits_to_json(const std::vector<SymbolHit>& hits) {
  Value out = Value::array();
  for (const auto& h : hits)
    out.push_back({{"name", h.name},
                   {"kind", h.kind},
                   {"file", h.file},
                   {"line", h.line},
                   {"endLine", h.endLine},
                   {"signature", h.signature}});
  return out;
}

// Tests each definition with LIKE, needing no name tables, and is the fallback of
// search_symbols_query; both must rank alike. For "open", the name "open" gets rank 0, "openFile"
// rank 1 and "reopen" rank 2; within a rank shorter names come first.
Result<std::vector<SymbolHit>> search_symbols_scan(Database& db, std::string_view query,
                                                   const std::optional<std::string>& kind, std::uint32_t limit) {
  // The escaped form goes only into the LIKE patterns, so '%' and '_' in the query match
  // themselves. The equality test on ?2 needs the raw query.
  const std::string escaped = escape_like(query);
  // Clamped to 1 to 500; as a plain number it can be written straight into the SQL.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 1, 500);
  std::string sql = fmt::format("{}s.name LIKE ?1 ESCAPE '\\'", kSymbolSelect);
  // The kind is ?4 although it stands before ?2 and ?3 in the text, because prepare_bound fills
  // the first three numbers from its list.
  if (kind) sql += " AND s.kind = ?4";
  sql += fmt::format(
      " ORDER BY CASE WHEN s.name = ?2 THEN 0 WHEN s.name LIKE ?3 ESCAPE '\\' THEN 1 ELSE 2 END, length(s.name), "
      "s.name LIMIT {}",
      n);
  Statement st = KOVRA_TRY(prepare_bound(db, sql, {"%" + escaped + "%", query, escaped + "%"}));
  if (kind) KOVRA_TRY(st.bind(4, std::string_view(*kind)));
  return symbol_rows(st);
}

namespace {

// All three are required, since ranked_names joins the first two and filters by kind through the
// third. An error while asking counts as no, which sends the search to the scan.
bool has_name_index(Database& db) {
  auto st =
      db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('def_names', 'def_name_grams', 'def_name_kinds')");
  return st && st->step() && st->column_int64(0).value_or(0) == 3;
}

char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// LIKE's tests on plain text: ASCII letters match either case, every other
// byte only itself.
bool starts_folded(std::string_view name, std::string_view folded) {
  // Only `name` is folded here; `folded` must already be in lower case, or its capitals would
  // never match.
  if (name.size() < folded.size()) return false;
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (fold_ascii(name[i]) != folded[i]) return false;
  return true;
}

// Tries each start whose first byte fits. The bound is written as a sum, so a name shorter than
// the query ends the loop at once instead of wrapping an unsigned difference. For "reOpen" and
// "op" the match is found at 2.
bool contains_folded(std::string_view name, std::string_view folded) {
  if (folded.empty()) return true;
  const char first = folded[0];
  for (std::size_t at = 0; at + folded.size() <= name.size(); ++at) {
    if (fold_ascii(name[at]) != first) continue;
    std::size_t i = 1;
    while (i < folded.size() && fold_ascii(name[at + i]) == folded[i]) ++i;
    if (i == folded.size()) return true;
  }
  return false;
}

// Ranked candidates: either statements whose rows are names in rank order,
// or names already in rank order.
struct Candidates {
  // Stepped by the caller in order and only until it has enough rows, so a later group is not run
  // when an earlier one already fills the result.
  std::vector<Statement> groups;
  std::vector<std::string> names;
};

// The exact name, then the names that begin with the query, then the rest
// that contain it, each by length and then bytes; only names with a
// definition of `kind` when given. From three characters on the trigram
// index narrows them.
Result<Candidates> ranked_names(Database& db, std::string_view query, const std::optional<std::string>& kind) {
  // Returns two prepared statements, not results. Neither has a LIMIT, because one name can have
  // several definitions and only the caller knows how many rows are still wanted.
  const std::string escaped = escape_like(query);
  const std::string contains = "%" + escaped + "%", prefix = escaped + "%";
  Candidates out;
  // The exact name has a lookup of its own so that it comes first without waiting for the second
  // statement's sort. The `<> ?3` below keeps it from being listed twice.
  Statement exact = KOVRA_TRY(prepare_bound(db,
                                            kind ? "SELECT name FROM def_name_kinds WHERE name = ?1 AND kind = ?2"
                                                 : "SELECT name FROM def_names WHERE name = ?1",
                                            {query}));
  if (kind) KOVRA_TRY(exact.bind(2, std::string_view(*kind)));
  out.groups.push_back(std::move(exact));
  // The trigram table only proposes candidates; the LIKE on ?2 decides, so both search paths
  // accept the same names. Quoting the query makes it one phrase, so that words such as OR are
  // searched as text and not read as operators. The join relies on the gram table's rowid being
  // the id in def_names.
  Statement rest = KOVRA_TRY(prepare_bound(
      db,
      fmt::format("SELECT n.name FROM def_name_grams(?1) g JOIN def_names n ON n.id = g.rowid "
                  "WHERE n.name LIKE ?2 ESCAPE '\\' AND n.name <> ?3{} "
                  "ORDER BY CASE WHEN n.name LIKE ?4 ESCAPE '\\' THEN 0 ELSE 1 END, length(n.name), n.name",
                  kind ? " AND EXISTS (SELECT 1 FROM def_name_kinds k WHERE k.kind = ?5 AND k.name = n.name)" : ""),
      {core::sqlite::double_quoted(query), contains, query, prefix}));
  if (kind) KOVRA_TRY(rest.bind(5, std::string_view(*kind)));
  out.groups.push_back(std::move(rest));
  return out;
}

// A query under three characters: one walk over the names in rank order,
// taking at most `n` of each group (every name has a definition).
Candidates short_query_names(const NameList& list, std::string_view query, std::size_t n) {
  // Only the query is folded in advance; the helpers fold each name as they compare it.
  const std::string folded = core::ascii_lower(query);
  const std::size_t chars = core::char_count(query);
  Candidates out;
  std::vector<std::string_view> prefixed, containing;
  bool exact = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view name = list.at(i);
    // This stop relies on the list being sorted by length. Once `n` names with the prefix are
    // held, they alone fill the result, since each has a definition. An exact match has just
    // `chars` characters, so it cannot follow a longer name.
    if (prefixed.size() >= n && core::char_count(name) > chars) break;  // no exact name and no better prefix
    // The exact test is byte for byte and comes first. For the query "id", the name "ID" is
    // therefore no exact match but falls into the prefix group.
    if (name == query) {
      exact = true;
    } else if (starts_folded(name, folded)) {
      // A prefix name met when the group is full is dropped here and does not slip into
      // `containing`, which would give it the wrong rank.
      if (prefixed.size() < n) prefixed.push_back(name);
    } else if (containing.size() < n && contains_folded(name, folded)) {
      containing.push_back(name);
    }
  }
  // Names are copied into strings because the views point into the caller's NameList, which
  // search_symbols_query lets go of before it uses the candidates. Up to 2n + 1 names can result;
  // the caller stops at `n` rows.
  if (exact) out.names.emplace_back(query);
  for (auto group : {&prefixed, &containing})
    for (std::string_view name : *group) out.names.emplace_back(name);
  return out;
}

// One read snapshot for the whole search.
struct ReadScope {
  // A search reads names first and their definitions later, through separate statements. Without a
  // common snapshot a writer could change the tables in between. A savepoint also works inside a
  // transaction that the caller has open, where BEGIN would fail.
  Database& db;
  bool open;
  explicit ReadScope(Database& d) : db(d), open(static_cast<bool>(d.exec("SAVEPOINT symbol_search"))) {}
  ~ReadScope() {
    // Released only if it was opened; otherwise the RELEASE would name a savepoint that does not
    // exist.
    if (open) (void)db.exec("RELEASE symbol_search");
  }
};

}  // namespace

Result<std::vector<SymbolHit>> search_symbols_query(Database& db, std::string_view query,
                                                    const std::optional<std::string>& kind, std::uint32_t limit) {
  // The names are held in memory only between a caller's transactions.
  const bool between = sqlite3_get_autocommit(db.handle()) != 0;
  // Must follow the autocommit test above: the savepoint itself turns autocommit off, so a later
  // test would always report a transaction. Being declared before the statements, it is destroyed
  // after them, and the snapshot ends with no statement still reading.
  ReadScope scope(db);
  // The trigram rules hold for well-formed text; anything else, and an index
  // written before the name tables existed, takes the scan.
  if (!scope.open || !core::is_valid_utf8(query) || query.find('\0') != std::string_view::npos || !has_name_index(db))
    return search_symbols_scan(db, query, kind, limit);
  // The same bounds as in search_symbols_scan, so the path taken does not change how many rows
  // come back.
  const std::size_t n = std::clamp<std::uint32_t>(limit, 1, 500);
  Candidates candidates;
  // Counts characters and not bytes: a query of two Chinese characters has six bytes but yields no
  // trigram, so it takes the other branch.
  if (core::char_count(query) >= 3) {
    candidates = KOVRA_TRY(ranked_names(db, query, kind));
  } else {
    std::shared_ptr<const NameList> list;
    if (between) list = KOVRA_TRY(names_in_rank_order(db, kind));
    // No list, either because the caller is inside a transaction or because names_in_rank_order
    // gave none, means the scan does the work.
    if (!list) return search_symbols_scan(db, query, kind, limit);
    candidates = short_query_names(*list, query, n);
  }
  // Rows of one name come in insertion order, as the scan's sort leaves them.
  Statement defs = KOVRA_TRY(
      db.prepare(fmt::format("{}s.name = ?1{} ORDER BY s.id", kSymbolSelect, kind ? " AND s.kind = ?2" : "")));
  // Bound once for all names: `take` resets the statement and sets only ?1 again, so it relies on
  // ?2 outlasting the reset.
  if (kind) KOVRA_TRY(defs.bind(2, std::string_view(*kind)));
  std::vector<SymbolHit> out;
  // Appends the definitions of one name until `n` rows are reached. The reset has to come before
  // the bind, since SQLite refuses to bind on a statement that has been stepped and not reset.
  auto take = [&](std::string_view name) -> Status {
    defs.reset();
    KOVRA_TRY(defs.bind(1, name));
    while (out.size() < n && KOVRA_TRY(defs.step()) == Statement::Step::row)
      out.push_back(KOVRA_TRY(read_symbol_hit(defs)));
    return {};
  };
  for (Statement& group : candidates.groups)
    while (out.size() < n && KOVRA_TRY(group.step()) == Statement::Step::row)
      KOVRA_TRY(take(KOVRA_TRY(group.column_text(0))));
  // `groups` and `names` are not both filled, so at most one of the two loops adds rows.
  for (const std::string& name : candidates.names) {
    if (out.size() >= n) break;
    KOVRA_TRY(take(name));
  }
  return out;
}

// Matches the name by equality, so case counts, unlike in search_symbols_query. Sorted by path and
// line, so the same index gives the same order, and at most 100 rows come back.
Result<std::vector<SymbolHit>> goto_definition_query(Database& db, std::string_view name,
                                                     const std::optional<std::string>& kind) {
  std::string sql = fmt::format("{}s.name = ?1", kSymbolSelect);
  if (kind) sql += " AND s.kind = ?2";
  sql += " ORDER BY f.rel_path, s.start_line LIMIT 100";
  Statement st = KOVRA_TRY(prepare_bound(db, sql, {name}));
  if (kind) KOVRA_TRY(st.bind(2, std::string_view(*kind)));
  return symbol_rows(st);
}

// The "%/" before the escaped path lets a suffix match only from a component on: "scan.hpp" finds
// "src/index/scan.hpp" but not "src/index/rescan.hpp". A suffix can fit several files, and the
// hits of all of them are returned.
Result<std::vector<SymbolHit>> file_outline_query(Database& db, std::string_view path) {
  const std::string p = normalize_tool_path(path);
  Statement st = KOVRA_TRY(prepare_bound(
      db,
      fmt::format("{}(f.rel_path = ?1 OR f.rel_path LIKE ?2 ESCAPE '\\') ORDER BY s.start_line LIMIT 1000",
                  kSymbolSelect),
      {p, "%/" + escape_like(p)}));
  return symbol_rows(st);
}

Result<Value> get_symbol_source_query(Database& db, const fs::path& project, std::string_view name,
                                      const std::optional<std::string>& kind, const std::optional<std::string>& path) {
  std::vector<SymbolHit> defs = KOVRA_TRY(goto_definition_query(db, name, kind));
  if (path) {
    const std::string p = normalize_tool_path(*path);
    // Applies in memory the suffix rule that file_outline_query states in SQL, except that
    // path_matches compares byte for byte while LIKE ignores ASCII case by default.
    std::erase_if(defs, [&](const SymbolHit& h) { return !path_matches(h.file, p); });
  }
  // Nothing found is a successful value with an "error" key, so it reaches the client with isError
  // false.
  if (defs.empty()) return Value{{"error", fmt::format("未找到定义: {}", name)}};
  Value out = Value::array();
  // At most 20 definitions are returned, since each one reads its file anew, even when several lie
  // in the same file.
  for (std::size_t i = 0; i < defs.size() && i < 20; ++i) {
    const SymbolHit& h = defs[i];
    out.push_back({{"file", h.file},
                   {"startLine", h.line},
                   {"endLine", h.endLine},
                   {"kind", h.kind},
                   {"source", source_of(project, h.file, h.line, h.endLine)}});
  }
  return out;
}

Result<Value> index_status_query(Database& db) {
  const auto [files, symbols] = [&]() -> std::pair<std::uint64_t, std::uint64_t> {
    // A count that cannot be read becomes 0 instead of failing the whole status.
    auto count = [&](std::string_view sql) -> std::uint64_t {
      auto st = db.prepare(sql);
      if (!st || !st->step() || st->column_type(0) != core::sqlite::Type::integer) return 0;
      return static_cast<std::uint64_t>(st->column_int64(0).value_or(0));
    };
    return {count("SELECT COUNT(*) FROM files"), count("SELECT COUNT(*) FROM symbols WHERE is_def = 1")};
  }();
  // Stays 0 when the key is absent or its text is not an unsigned number, so 0 means that no scan
  // time is known.
  std::uint64_t last_scan = 0;
  if (auto st = db.prepare("SELECT value FROM meta WHERE key = 'last_scan_ms'")) {
    auto step = st->step();
    if (step && *step == Statement::Step::row) {
      if (auto text = st->column_text(0)) last_scan = core::parse_unsigned<std::uint64_t>(*text).value_or(0);
    }
  }
  std::uint64_t issue_count = 0;
  if (auto st = db.prepare("SELECT COUNT(*) FROM parse_issues"); st && st->step())
    issue_count = static_cast<std::uint64_t>(st->column_int64(0).value_or(0));
  // The list stops at 100 while the count above covers the whole table: with 250 issues the answer
  // has parseIssueCount 250 and 100 entries. An error here, unlike in the counts, fails the call.
  Statement st = KOVRA_TRY(db.prepare("SELECT rel_path, lang, reason FROM parse_issues ORDER BY rel_path LIMIT 100"));
  Value issues = Value::array();
  KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
    issues.push_back({{"file", KOVRA_TRY(s.column_text(0))},
                      {"lang", KOVRA_TRY(s.column_text(1))},
                      {"reason", KOVRA_TRY(s.column_text(2))}});
    return {};
  }));
  return Value{{"files", files},
               {"symbols", symbols},
               {"lastScanMs", last_scan},
               {"parseIssueCount", issue_count},
               {"parseIssues", std::move(issues)}};
}

Result<Value> search_text_query(Database& db, std::string_view query, std::uint32_t limit) {
  const std::string_view trimmed = core::trim_unicode_space(query);
  if (trimmed.size() < 3) return fail("全文检索关键词至少 3 个字符（trigram 限制）");
  // Quoted, the text is one FTS phrase: foo OR bar is looked for as written, not as two
  // alternatives.
  const std::string expr = core::sqlite::double_quoted(trimmed);
  Statement st = KOVRA_TRY(db.prepare("SELECT file, line, content FROM fts WHERE fts MATCH ?1 LIMIT ?2"));
  KOVRA_TRY(st.bind(1, std::string_view(expr)));
  KOVRA_TRY(st.bind(2, static_cast<std::int64_t>(std::clamp<std::uint32_t>(limit, 1, 200))));
  Value out = Value::array();
  KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
    const std::string file = KOVRA_TRY(s.column_text(0));
    const auto line = static_cast<std::uint32_t>(KOVRA_TRY(s.column_int64(1)));
    const std::string content = KOVRA_TRY(s.column_text(2));
    // Surrounding blanks are trimmed from the stored line, so `content` does not show its
    // indentation.
    out.push_back({{"file", file}, {"line", line}, {"content", std::string(core::trim_unicode_space(content))}});
    return {};
  }));
  return out;
}

// Rates each reference by whether its file imports a file that defines the name. Say A defines it,
// B imports A, and C only mentions it: references in B are high, those in C low. References in A
// itself are low too, unless A imports another defining file.
Result<Value> find_references_query(Database& db, std::string_view name, std::uint32_t limit) {
  std::set<std::int64_t> defining;
  {
    Statement st =
        KOVRA_TRY(prepare_bound(db, "SELECT DISTINCT file_id FROM symbols WHERE name = ?1 AND is_def = 1", {name}));
    KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
      defining.insert(KOVRA_TRY(s.column_int64(0)));
      return {};
    }));
  }
  std::set<std::int64_t> importing;
  // Without a definition there is nothing to import, so the query is skipped and every hit stays
  // low. The joined values are integers read from the database, so they can be written into the
  // SQL.
  if (!defining.empty()) {
    Statement st = KOVRA_TRY(db.prepare(
        fmt::format("SELECT DISTINCT file_id FROM imports WHERE resolved_file_id IN ({})", fmt::join(defining, ","))));
    KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
      importing.insert(KOVRA_TRY(s.column_int64(0)));
      return {};
    }));
  }
  struct Hit {
    std::string file;
    std::uint32_t line;
    std::string kind;
    std::string signature;
    bool high;
  };
  std::vector<Hit> hits;
  Statement st =
      KOVRA_TRY(prepare_bound(db,
                              "SELECT f.rel_path, s.start_line, s.kind, s.signature, s.file_id FROM symbols s "
                              "JOIN files f ON f.id = s.file_id WHERE s.is_def = 0 AND s.name = ?1",
                              {name}));
  KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
    Hit h{KOVRA_TRY(s.column_text(0)), static_cast<std::uint32_t>(KOVRA_TRY(s.column_int64(1))),
          KOVRA_TRY(s.column_text(2)), KOVRA_TRY(s.column_text(3)), false};
    h.high = importing.contains(KOVRA_TRY(s.column_int64(4)));
    hits.push_back(std::move(h));
    return {};
  }));
  // High confidence first, then by path and line. The sort runs before the cut and the SQL has no
  // LIMIT, so with 3 high hits among 400 and a limit of 50, those 3 are kept.
  std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) {
    if (a.high != b.high) return a.high;
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
  // Zero becomes 1 and 500 is the ceiling; resize then only ever shortens the list.
  const std::size_t n = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 500);
  if (hits.size() > n) hits.resize(n);
  Value out = Value::array();
  for (const Hit& h : hits)
    out.push_back({{"file", h.file},
                   {"line", h.line},
                   {"kind", h.kind},
                   {"signature", h.signature},
                   {"confidence", h.high ? "high" : "low"}});
  return out;
}

// Callers are the references to the name, at most 200. Callees are worked out from line numbers: a
// reference belongs to a definition if it starts within its lines in the same file.
Result<Value> call_hierarchy_query(Database& db, std::string_view name) {
  Value callers = KOVRA_TRY(find_references_query(db, name, 200));
  struct Def {
    std::int64_t file, start, end;
  };
  std::vector<Def> defs;
  {
    Statement st = KOVRA_TRY(
        prepare_bound(db, "SELECT file_id, start_line, end_line FROM symbols WHERE name = ?1 AND is_def = 1", {name}));
    KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
      defs.push_back({KOVRA_TRY(s.column_int64(0)), KOVRA_TRY(s.column_int64(1)), KOVRA_TRY(s.column_int64(2))});
      return {};
    }));
  }
  // Shared by all definitions of the name and keyed by the callee's name alone, so a callee called
  // several times appears once, with the kind and line of its first occurrence.
  std::set<std::string> seen;
  Value callees = Value::array();
  Statement st = KOVRA_TRY(db.prepare(
      "SELECT name, kind, start_line FROM symbols WHERE is_def = 0 AND file_id = ?1 AND start_line BETWEEN ?2 AND ?3 "
      "AND name != ?4 ORDER BY start_line"));
  for (const Def& d : defs) {
    // One statement serves all definitions; it must be reset before the new file and range can be
    // bound.
    st.reset();
    KOVRA_TRY(st.bind(1, d.file));
    KOVRA_TRY(st.bind(2, d.start));
    KOVRA_TRY(st.bind(3, d.end));
    KOVRA_TRY(st.bind(4, name));
    KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
      std::string callee = KOVRA_TRY(s.column_text(0));
      std::string kind = KOVRA_TRY(s.column_text(1));
      const auto line = static_cast<std::uint32_t>(KOVRA_TRY(s.column_int64(2)));
      if (seen.insert(callee).second) callees.push_back({{"name", callee}, {"kind", kind}, {"line", line}});
      return {};
    }));
  }
  return Value{{"callers", std::move(callers)}, {"callees", std::move(callees)}};
}

// Joins through resolved_file_id, so an import that was not resolved to a project file does not
// show up. DISTINCT merges repeated imports of one module by the same file, but two spellings of
// the module give two rows.
Result<std::vector<ImporterHit>> who_imports_query(Database& db, std::string_view path) {
  const std::string p = normalize_tool_path(path);
  Statement st = KOVRA_TRY(prepare_bound(
      db,
      "SELECT DISTINCT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id JOIN files t ON t.id = "
      "i.resolved_file_id WHERE t.rel_path = ?1 OR t.rel_path LIKE ?2 ESCAPE '\\' ORDER BY f.rel_path",
      {p, "%/" + escape_like(p)}));
  std::vector<ImporterHit> out;
  KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
    out.push_back({KOVRA_TRY(s.column_text(0)), KOVRA_TRY(s.column_text(1))});
    return {};
  }));
  return out;
}

Result<std::vector<FileImports>> module_graph_query(Database& db, const std::optional<std::string>& path) {
  std::optional<Statement> st;
  if (path) {
    const std::string p = normalize_tool_path(*path);
    st = KOVRA_TRY(prepare_bound(db,
                                 "SELECT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id WHERE "
                                 "f.rel_path = ?1 OR f.rel_path LIKE ?2 ESCAPE '\\' ORDER BY f.rel_path, i.module",
                                 {p, "%/" + escape_like(p)}));
  } else {
    // The limit counts import rows, not files.
    st = KOVRA_TRY(db.prepare(
        "SELECT f.rel_path, i.module FROM imports i JOIN files f ON f.id = i.file_id ORDER BY f.rel_path, i.module "
        "LIMIT 5000"));
  }
  std::vector<FileImports> out;
  KOVRA_TRY(each_row(*st, [&](Statement& s) -> Status {
    std::string file = KOVRA_TRY(s.column_text(0));
    std::string module = KOVRA_TRY(s.column_text(1));
    // Comparing with the last entry is enough because both queries sort by path, which puts the
    // rows of one file next to each other. Without that order a file could appear in several
    // entries.
    if (out.empty() || out.back().file != file) out.push_back({std::move(file), {}});
    out.back().modules.push_back(std::move(module));
    return {};
  }));
  return out;
}

Result<Value> type_hierarchy_query(Database& db, std::string_view name) {
  // A column name cannot be a bound parameter, so it is written into the SQL; only the two fixed
  // words below may be passed.
  auto edges = [&](std::string_view column) -> Result<Value> {
    Statement st = KOVRA_TRY(prepare_bound(
        db,
        fmt::format("SELECT f.rel_path, i.child, i.parent FROM inherits i JOIN files f ON f.id = i.file_id WHERE i.{} "
                    "= ?1 ORDER BY f.rel_path LIMIT 500",
                    column),
        {name}));
    Value out = Value::array();
    KOVRA_TRY(each_row(st, [&](Statement& s) -> Status {
      out.push_back({{"file", KOVRA_TRY(s.column_text(0))},
                     {"child", KOVRA_TRY(s.column_text(1))},
                     {"parent", KOVRA_TRY(s.column_text(2))}});
      return {};
    }));
    return out;
  };
  // The column that is matched decides the direction: for a pair with child Foo and parent Bar,
  // asking for Foo lists it under supertypes and asking for Bar under subtypes. Only direct pairs
  // are returned; grandparents need another call.
  Value supertypes = KOVRA_TRY(edges("child"));
  Value subtypes = KOVRA_TRY(edges("parent"));
  return Value{{"supertypes", std::move(supertypes)}, {"subtypes", std::move(subtypes)}};
}

// Every failure, from a missing variable to a refused request, comes back as a tool error, so the
// caller always has an answer to send.
Value forward_delivery(std::string_view action, const json::Node& args, const Value* id, const DispatchHost& host) {
  const auto env = [&](const std::string& name) -> std::string {
    // An unset host function, an unset variable and a value that is not UTF-8 all read as "",
    // which the tests below treat as missing.
    std::optional<std::string> v = host.env ? host.env(name) : std::nullopt;
    return v && core::is_valid_utf8(*v) ? std::move(*v) : std::string();
  };
  // The 16-bit parse rejects an empty text and numbers above 65535, so it also serves as the test
  // for whether the session has a port at all.
  const std::optional<std::uint16_t> port = core::parse_unsigned<std::uint16_t>(env("KOVRA_HOOK_PORT"));
  if (!port) return index_mcp_tool_error(id, "当前会话不是在 KOVRA 内置终端中启动的，无法使用自动任务");
  const std::string tab = env("KOVRA_TAB_ID");
  const std::string token = env("KOVRA_ENGINEERING_HOOK_TOKEN");
  const std::string gen = env("KOVRA_PTY_GEN");
  // The generation may be empty and is then sent as an empty parameter; the tab and the token may
  // not.
  if (tab.empty() || token.empty() || !plain_token(tab) || !plain_token(token) || !plain_token(gen))
    return index_mcp_tool_error(id, "缺少 KOVRA 终端标识，无法使用自动任务");
  Value body = args.is_object() ? to_value(args) : Value::object();
  // Set after the arguments are copied, so an "action" among the client's arguments is overwritten
  // and the tool name alone decides.
  body["action"] = action;

  const auto limits = platform::limits_within(kDeliveryLimit, kDeliveryAnswerCap);
  auto reply = platform::loopback_post(
      *port, fmt::format("/kovra-delivery?tab={}&gen={}", tab, gen),
      fmt::format("Content-Type: application/json\r\nX-KOVRA-Hook-Token: {}\r\n", token), dump_value(body), limits);
  if (!reply) return index_mcp_tool_error(id, fmt::format("无法连接 KOVRA（请确认应用正在运行）：{}", reply.error()));
  // With exceptions off, malformed JSON gives a discarded value instead of a throw, and both
  // status branches test for it.
  const Value parsed = Value::parse(reply->body, nullptr, false);
  if (reply->status < 400) {
    if (parsed.is_discarded()) {
      // The quiet parse keeps no reason, so the body is parsed a second time with exceptions on,
      // just to get the message. The preset text stays only if that parse does not throw.
      std::string why = "invalid JSON";
      try {
        [[maybe_unused]] const Value again = Value::parse(reply->body);  // throws the reason
      } catch (const std::exception& e) {
        why = e.what();
      }
      return index_mcp_tool_error(id, fmt::format("KOVRA 返回内容无法解析：{}", why));
    }
    return index_mcp_text_result(id, dump_value(parsed));
  }
  // The member is tested before it is read, because operator[] on a const value requires the key
  // to exist. An error answer without a readable text falls through to the general message.
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    return index_mcp_tool_error(id, parsed["error"].get<std::string>());
  return index_mcp_tool_error(id, "KOVRA 拒绝了该请求");
}

}  // namespace server
}  // namespace kovra::index
