// The native folders stand on floors: a file includes only its own floor and
// the floors below it, and the modules of one floor include each other in one
// direction only (no circle, of two modules or more). The table below is the
// layout; a new top-level module needs a row here before it builds into a
// passing tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Top-level name under src/ (a folder, or a file pair without extension).
const std::map<std::string, int>& floor_table() {
  static const std::map<std::string, int> table = {
      // 1: needs nothing of ours
      {"core", 1},
      // 2: every operating-system call
      {"platform", 2},
      // 3: tool modules that know no application state
      {"git", 3},
      {"fsx", 3},
      {"gitdiff", 3},
      {"net", 3},
      {"codex", 3},
      {"agent_state", 3},
      {"tarvik", 3},
      // 4: the application handle, its state, the configuration model
      {"app", 4},
      // 5: subsystems; they reach upward only through service slots
      {"account_switch", 5},
      {"agents", 5},
      {"artifacts", 5},
      {"delivery", 5},
      {"engineering", 5},
      {"evolution", 5},
      {"hooks", 5},
      {"imagen", 5},
      {"imagen_studio", 5},
      {"index", 5},
      {"local_links", 5},
      {"mcp", 5},
      {"mobile", 5},
      {"mobile_services", 5},
      {"permissions", 5},
      {"plugins", 5},
      {"preview", 5},
      {"prompt_opt", 5},
      {"pty", 5},
      {"quota", 5},
      {"remote", 5},
      {"review", 5},
      {"rules", 5},
      {"runtime", 5},
      {"scheduler", 5},
      {"scrollback", 5},
      {"sessions", 5},
      {"sketch", 5},
      {"skills", 5},
      {"summary", 5},
      {"tunnel", 5},
      {"vault", 5},
      {"watch", 5},
      // 6: start-up, dispatcher, quit, command tables
      {"lib", 6},
      // 7: the executable and the desktop application's entry
      {"main", 7},
      {"app_entry", 7},
  };
  return table;
}

// The top-level name of a path relative to src/ ("pty/spawn.hpp" -> "pty",
// "scrollback.hpp" -> "scrollback").
std::string top_name(const std::string& relative) {
  auto slash = relative.find('/');
  if (slash != std::string::npos) return relative.substr(0, slash);
  return fs::path(relative).stem().string();
}

std::optional<int> floor_of(const std::string& relative) {
  auto it = floor_table().find(top_name(relative));
  if (it == floor_table().end()) return std::nullopt;
  return it->second;
}

struct Include {
  int line;
  std::string target;
};

std::vector<Include> quoted_includes(const fs::path& file) {
  static const std::regex include_re(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, include_re)) out.push_back({n, m[1].str()});
  }
  return out;
}

bool is_source(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".c";
}

const fs::path kSrc = fs::path(KOVRA_SOURCE_ROOT) / "src";

std::vector<fs::path> source_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc))
    if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Module to the modules it includes, each edge with its first include as
// "file:line".
using ModuleGraph = std::map<std::string, std::map<std::string, std::string>>;

// The includes between two different modules of the same floor.
ModuleGraph same_floor_includes() {
  ModuleGraph graph;
  for (const auto& file : source_files()) {
    auto relative = fs::relative(file, kSrc).generic_string();
    auto own = floor_of(relative);
    if (!own) continue;
    for (const auto& inc : quoted_includes(file)) {
      if (!fs::exists(kSrc / inc.target) && !fs::exists(kSrc / top_name(inc.target))) continue;
      auto theirs = floor_of(inc.target);
      const std::string from = top_name(relative), to = top_name(inc.target);
      if (theirs != own || from == to) continue;
      graph[from].emplace(to, relative + ":" + std::to_string(inc.line));
    }
  }
  return graph;
}

// The circles of the graph: its strongly connected parts of two modules or
// more, each sorted, in name order (Tarjan).
std::vector<std::vector<std::string>> circles(const ModuleGraph& graph) {
  std::set<std::string> nodes;
  for (const auto& [from, targets] : graph) {
    nodes.insert(from);
    for (const auto& [to, where] : targets) nodes.insert(to);
  }
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = graph.find(v); it != graph.end()) {
      for (const auto& [w, where] : it->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> part;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      part.push_back(w);
    } while (w != v);
    if (part.size() > 1) {
      std::sort(part.begin(), part.end());
      out.push_back(std::move(part));
    }
  };
  for (const auto& v : nodes)
    if (!index.contains(v)) visit(v);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Floors, EveryTopLevelModuleHasAFloor) {
  std::vector<std::string> unknown;
  for (const auto& entry : fs::directory_iterator(kSrc)) {
    if (!entry.is_directory() && !is_source(entry.path())) continue;
    auto name = entry.is_directory() ? entry.path().filename().string() : entry.path().stem().string();
    if (!floor_table().contains(name)) unknown.push_back(name);
  }
  EXPECT_TRUE(unknown.empty()) << "no floor for src/" << (unknown.empty() ? "" : unknown.front())
                               << " (add it to the floor table)";
}

TEST(Floors, NoFileIncludesAHigherFloor) {
  std::vector<std::string> violations;
  auto files = source_files();
  ASSERT_GT(files.size(), 100u) << "source tree not found at " << kSrc;
  for (const auto& file : files) {
    auto relative = fs::relative(file, kSrc).generic_string();
    auto own = floor_of(relative);
    if (!own) continue;  // reported by the test above
    for (const auto& inc : quoted_includes(file)) {
      // Only includes of our own tree: a file or folder under src/.
      if (!fs::exists(kSrc / inc.target) && !fs::exists(kSrc / top_name(inc.target))) continue;
      auto theirs = floor_of(inc.target);
      if (theirs && *theirs > *own)
        violations.push_back(relative + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\" (floor " +
                             std::to_string(*own) + " includes floor " + std::to_string(*theirs) + ")");
    }
  }
  for (const auto& v : violations) ADD_FAILURE() << v;
}

TEST(Floors, ModulesOfOneFloorIncludeEachOtherOneWay) {
  const ModuleGraph graph = same_floor_includes();
  ASSERT_FALSE(graph.empty()) << "source tree not found at " << kSrc;
  for (const auto& part : circles(graph)) {
    std::string members, edges;
    const std::set<std::string> inside(part.begin(), part.end());
    for (const auto& m : part) {
      members += (members.empty() ? "" : ", ") + m;
      for (const auto& [to, where] : graph.at(m))
        if (inside.contains(to)) edges += "\n  " + m + " -> " + to + " (" + where + ")";
    }
    ADD_FAILURE() << "modules include each other in a circle: " << members << edges
                  << "\n(give the pair one direction: move the piece to the side it belongs to, or call "
                     "through a service slot filled at start-up)";
  }
}

// The circle check on made-up graphs: pairs and longer circles are caught,
// one-way chains and diamonds are not.
TEST(Floors, CirclesOfModules) {
  using Edges = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Edges edges;
    std::vector<std::vector<std::string>> circles;
  };
  const Case cases[] = {
      {"one way", {{"scheduler", "delivery"}, {"delivery", "review"}}, {}},
      {"diamond", {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {}},
      {"two-way pair", {{"sessions", "vault"}, {"vault", "sessions"}}, {{"sessions", "vault"}}},
      {"circle of three", {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"c", "d"}}, {{"a", "b", "c"}}},
      {"two separate pairs",
       {{"a", "b"}, {"b", "a"}, {"b", "c"}, {"x", "y"}, {"y", "x"}},
       {{"a", "b"}, {"x", "y"}}},
      {"pair joined by a third", {{"a", "b"}, {"b", "a"}, {"b", "c"}, {"c", "a"}}, {{"a", "b", "c"}}},
  };
  for (const auto& c : cases) {
    ModuleGraph graph;
    for (const auto& [from, to] : c.edges) graph[from].emplace(to, "made-up");
    EXPECT_EQ(circles(graph), c.circles) << c.name;
  }
}

// The check itself: a made-up include from a lower floor is caught, and a
// sideways or downward one is not.
TEST(Floors, TheTableOrdersTheFloors) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"core/json.cpp", "platform/fs.hpp", false},    {"platform/run.cpp", "core/result.hpp", true},
      {"git/runner.cpp", "app/app.hpp", false},       {"app/config.cpp", "git/runner.hpp", true},
      {"pty/spawn.cpp", "lib/dispatcher.hpp", false}, {"pty/spawn.cpp", "hooks/server.hpp", true},
      {"scrollback.cpp", "app/paths.hpp", true},      {"lib/startup.cpp", "pty/spawn.hpp", true},
      {"tarvik.cpp", "app/settings.hpp", false},      {"main.cpp", "lib/relay.hpp", true},
  };
  for (const auto& c : cases) {
    auto from = floor_of(c.from), to = floor_of(c.to);
    ASSERT_TRUE(from && to) << c.from << " -> " << c.to;
    EXPECT_EQ(*to <= *from, c.allowed) << c.from << " -> " << c.to;
  }
}

}  // namespace
