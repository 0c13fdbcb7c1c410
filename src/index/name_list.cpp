/*
 * Reads the definition names of an index in rank order and keeps the lists per connection handle,
 * so that repeated queries skip the table. A list is reused while SQLite reports the same data
 * version for the file, and a change of version drops all lists of that connection. The lists are
 * shared and constant, so one already handed out survives being dropped here. One mutex guards the
 * map for all connections and is not held while names are read.
 */
#include "index/name_list.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/text.hpp"

namespace kovra::index {

namespace {

using core::sqlite::Statement;

// Lists kept per connection at most (one per kind asked for, and all).
constexpr std::size_t kKeptLists = 16;

struct Kept {
  unsigned version = 0;
  std::map<std::string, std::shared_ptr<const NameList>> lists;  // "" all, else "=" + kind
};

std::mutex kept_mu;
std::unordered_map<sqlite3*, Kept> kept;

// Runs when the connection closes: its lists go with it.
void forget(void* handle) {
  std::lock_guard lock(kept_mu);
  // SQLite may give a later connection the same address, which would otherwise find these lists.
  kept.erase(static_cast<sqlite3*>(handle));
}

// Registered only for the destructor that comes with it, which SQLite calls when the connection
// closes.
void unused_function(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_null(ctx);
}

Result<std::shared_ptr<const NameList>> read_names(core::sqlite::Database& db, const std::optional<std::string>& kind) {
  Statement st = KOVRA_TRY(db.prepare(kind ? "SELECT name FROM def_name_kinds INDEXED BY idx_def_name_kinds_length "
                                             "WHERE kind = ?1 ORDER BY length(name), name"
                                           : "SELECT name FROM def_names INDEXED BY idx_def_names_length "
                                             "ORDER BY length(name), name"));
  if (kind) KOVRA_TRY(st.bind(1, std::string_view(*kind)));
  auto list = std::make_shared<NameList>();
  while (KOVRA_TRY(st.step()) == Statement::Step::row) {
    std::string name = KOVRA_TRY(st.column_text(0));
    if (name.find('\0') != std::string::npos || !core::is_valid_utf8(name)) return std::shared_ptr<const NameList>{};
    list->bytes += name;
    // The names "a" and "bc" give bytes "abc" and ends 1, 3, so the second name is the two bytes
    // from offset 1.
    list->ends.push_back(static_cast<std::uint32_t>(list->bytes.size()));
  }
  return std::shared_ptr<const NameList>(std::move(list));
}

}  // namespace

Result<std::shared_ptr<const NameList>> names_in_rank_order(core::sqlite::Database& db,
                                                            const std::optional<std::string>& kind) {
  sqlite3* handle = db.handle();
  // Changed by every commit to the file, this connection's too.
  unsigned version = 0;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
    return read_names(db, kind);
  const std::string key = kind ? "=" + *kind : std::string();
  bool known = false;
  {
    std::lock_guard lock(kept_mu);
    if (auto it = kept.find(handle); it != kept.end()) {
      known = true;
      if (it->second.version == version)
        if (auto list = it->second.lists.find(key); list != it->second.lists.end()) return list->second;
    }
  }
  // Done once per connection, since registering the name again would run `forget` and lose the
  // lists. It must stay outside kept_mu, which `forget` locks itself.
  if (!known && sqlite3_create_function_v2(handle, "kovra_name_list_owner", 0, SQLITE_UTF8, handle, unused_function,
                                           nullptr, nullptr, forget) != SQLITE_OK)
    return read_names(db, kind);
  auto list = KOVRA_TRY(read_names(db, kind));
  std::lock_guard lock(kept_mu);
  Kept& entry = kept[handle];
  // A full set is emptied as a whole, not list by list.
  if (entry.version != version || entry.lists.size() >= kKeptLists) {
    entry.lists.clear();
    entry.version = version;
  }
  entry.lists[key] = list;
  return list;
}

}  // namespace kovra::index
