// The kovra-index MCP server: one JSON-RPC dispatch over a read-only index
// connection, the tool catalogue, the eleven index queries and the delivery
// forwarding. Every value it builds keeps its object keys in byte order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_document.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::index {

// Objects with their keys in ascending byte order.
using Value = json_document::Value;

Value to_value(const json::Node& node);
std::string dump_value(const Value& value);         // compact
std::string dump_value_pretty(const Value& value);  // two blanks a level

// A read-only connection to an index database and the file it was opened on.
struct IndexConnection {
  core::sqlite::Database db;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // Whether the file at `path` is still the one this connection reads (a
  // forced scan writes a new file in its place).
  bool still_current(const std::filesystem::path& path) const;
};

// No connection when the file is missing or cannot be opened; never creates it.
std::optional<IndexConnection> open_index_readonly(const std::filesystem::path& path);

// Keeps `conn` on the file at `path`: opens it when absent, reopens it when
// the file was replaced.
void refresh_connection(std::optional<IndexConnection>& conn, const std::filesystem::path& path);

// What the dispatch asks of its host.
struct DispatchHost {
  // The engineering memory tools: none when the name is not one of them.
  std::function<std::optional<Result<json::Json>>(std::string_view name, const json::Node& args,
                                                  const std::string& project)>
      memory_tool;
  // The environment that names the calling terminal (delivery tools).
  std::function<std::optional<std::string>(const std::string& name)> env;
};

Value index_mcp_result(const Value* id, Value result);
Value index_mcp_error(const Value* id, std::int64_t code, std::string_view message);
Value index_mcp_text_result(const Value* id, std::string_view text);
Value index_mcp_tool_error(const Value* id, std::string_view text);

// The answer to one request, none for a notification.
std::optional<Value> index_mcp_dispatch(const json::Node& request, core::sqlite::Database* db,
                                        const std::string& project, const DispatchHost& host);

// The 17 tools of tools/list, in order.
Value index_mcp_tool_list();

// Whether a request is a tools/call of one of the delivery tools.
bool is_delivery_call(const json::Node& request);

namespace server {

struct SymbolHit {
  std::string name;
  std::string kind;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t endLine = 0;
  std::string signature;
};

struct ImporterHit {
  std::string file;
  std::string module;
};

struct FileImports {
  std::string file;
  std::vector<std::string> modules;
};

Value delivery_tool_schemas();

using core::sqlite::escape_like;
std::string normalize_tool_path(std::string_view path);

// Definitions whose name contains the query, ranked: the exact name, then
// prefixes, then the rest, each by length and name (at most 500).
Result<std::vector<SymbolHit>> search_symbols_query(core::sqlite::Database& db, std::string_view query,
                                                    const std::optional<std::string>& kind, std::uint32_t limit);
// The same answer from one LIKE over every definition with a ranking sort:
// for an index without the name table, and as the reference.
Result<std::vector<SymbolHit>> search_symbols_scan(core::sqlite::Database& db, std::string_view query,
                                                   const std::optional<std::string>& kind, std::uint32_t limit);
Result<std::vector<SymbolHit>> goto_definition_query(core::sqlite::Database& db, std::string_view name,
                                                     const std::optional<std::string>& kind);
Result<std::vector<SymbolHit>> file_outline_query(core::sqlite::Database& db, std::string_view path);
Result<Value> get_symbol_source_query(core::sqlite::Database& db, const std::filesystem::path& project,
                                      std::string_view name, const std::optional<std::string>& kind,
                                      const std::optional<std::string>& path);
Result<Value> index_status_query(core::sqlite::Database& db);
Result<Value> search_text_query(core::sqlite::Database& db, std::string_view query, std::uint32_t limit);
Result<Value> find_references_query(core::sqlite::Database& db, std::string_view name, std::uint32_t limit);
Result<Value> call_hierarchy_query(core::sqlite::Database& db, std::string_view name);
Result<std::vector<ImporterHit>> who_imports_query(core::sqlite::Database& db, std::string_view path);
Result<std::vector<FileImports>> module_graph_query(core::sqlite::Database& db, const std::optional<std::string>& path);
Result<Value> type_hierarchy_query(core::sqlite::Database& db, std::string_view name);

Value symbol_hits_to_json(const std::vector<SymbolHit>& hits);

// The delivery tools: forwards to /kovra-delivery of the status server.
Value forward_delivery(std::string_view action, const json::Node& args, const Value* id, const DispatchHost& host);

}  // namespace server
}  // namespace kovra::index
