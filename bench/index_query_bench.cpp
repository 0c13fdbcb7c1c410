// Query latency of the index MCP server's tools on the index of /usr/include
// (p50/p99 of search_symbols, find_references and search_text), beside
// `readtags` on a ctags file of the same tree and `rg -F` over the same
// files, all measured in this run. Goal: each tool's p99 stays below the
// p50 of its baseline process. search_symbols also runs a mix of queries
// (short, long, rare, common, with a kind) beside the one LIKE over every
// definition that it replaces; goal: its p99 below 20 ms.
//
//   index_query_bench [tree=/usr/include] [rounds=30] [home folder to keep]
//
// Given a home folder, the index stays there and a later run only
// re-reads the files that changed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "index/db.hpp"
#include "index/scan.hpp"
#include "index/server.hpp"
#include "platform/run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Latency {
  double p50 = 0, p99 = 0;
};

template <class F>
Latency measure(int rounds, F&& once) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99)};
}

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  kovra::platform::RunOptions o;
  o.program = program;
  o.args = args;
  auto r = kovra::platform::run(o);
  return r && r->exit_code <= 1;
}

void row(const char* what, Latency ours, Latency theirs, const char* baseline) {
  fmt::print(
      "  {:<16} kovra p50 {:8.3f} ms  p99 {:8.3f} ms | {:<8} p50 {:8.3f} ms  p99 {:8.3f} ms | p99/p50 {:.3f} (goal "
      "below 1)\n",
      what, ours.p50, ours.p99, baseline, theirs.p50, theirs.p99, ours.p99 / theirs.p50);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tree = argc > 1 ? argv[1] : "/usr/include";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  const bool keep = argc > 3;
  const fs::path home =
      keep ? fs::path(argv[3]) : fs::temp_directory_path() / fmt::format("kovra-index-query-bench-{}", ::getpid());
  fs::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

  kovra::index::ParserPool pool;
  auto counts = kovra::index::index_full_scan(pool, tree, !keep);
  if (!counts) {
    fmt::print("scan failed: {}\n", counts.error());
    return 1;
  }
  fmt::print("{}: {} files, {} definitions\n", tree, counts->first, counts->second);
  auto conn = kovra::index::open_index_readonly(kovra::index::db_path(tree));
  if (!conn) return 1;
  auto& db = conn->db;

  const fs::path tags = home / "tags";
  const bool have_tags = run_quiet("ctags", {"-R", "-f", tags.string(), "--links=no", "--languages=C,C++", tree});
  const std::string name = "malloc";
  const std::string text = "EXIT_FAILURE";

  const Latency search =
      measure(rounds, [&] { (void)kovra::index::server::search_symbols_query(db, "mallo", {}, 30); });
  const Latency refs = measure(rounds, [&] { (void)kovra::index::server::find_references_query(db, name, 50); });
  const Latency full = measure(rounds, [&] { (void)kovra::index::server::search_text_query(db, text, 50); });

  Latency readtags_prefix, readtags_exact;
  if (have_tags) {
    readtags_prefix = measure(rounds, [&] { run_quiet("readtags", {"-t", tags.string(), "-p", "-", "mallo"}); });
    readtags_exact = measure(rounds, [&] { run_quiet("readtags", {"-t", tags.string(), "-", name}); });
  } else {
    fmt::print("  note: ctags/readtags missing (scripts/setup installs universal-ctags)\n");
  }
  const Latency rg = measure(rounds, [&] { run_quiet("rg", {"-F", "-n", "-m", "50", "--no-config", text, tree}); });

  // One mix of queries through both paths; each latency is one query.
  const std::vector<std::pair<std::string, std::optional<std::string>>> mix = {
      {"mallo", {}},  {"malloc", {}}, {"str", {}},        {"get", {}},          {"pthread_mutex", {}},
      {"MALLOC", {}}, {"a", {}},      {"x", {}},          {"_t", {}},           {"zq", {}},
      {"%", {}},      {"a_b", {}},    {"nosuchname", {}}, {"init", "function"}, {"e", "struct"}};
  std::size_t at = 0;
  const auto next = [&]() -> const auto& {
    return mix[at++ % mix.size()];
  };
  const int mix_rounds = rounds * static_cast<int>(mix.size());
  const Latency narrowed = measure(mix_rounds, [&] {
    const auto& [q, kind] = next();
    (void)kovra::index::server::search_symbols_query(db, q, kind, 30);
  });
  // The scan takes hundreds of milliseconds a query: fewer rounds of the same mix.
  at = 0;
  const Latency scanned = measure(static_cast<int>(mix.size()) * std::max(1, rounds / 10), [&] {
    const auto& [q, kind] = next();
    (void)kovra::index::server::search_symbols_scan(db, q, kind, 30);
  });

  // Each query of the mix alone, slowest first.
  std::vector<std::pair<double, std::string>> per_query;
  for (const auto& [q, kind] : mix) {
    const Latency one = measure(rounds, [&] { (void)kovra::index::server::search_symbols_query(db, q, kind, 30); });
    per_query.emplace_back(one.p50, kind ? fmt::format("\"{}\" kind {}", q, *kind) : fmt::format("\"{}\"", q));
  }
  std::ranges::sort(per_query, std::greater<>());

  row("search_symbols", search, readtags_prefix, "readtags");
  fmt::print(
      "  {:<16} kovra p50 {:8.3f} ms  p99 {:8.3f} ms | one LIKE p50 {:8.3f} ms  p99 {:8.3f} ms | p99 ratio {:.3f}\n",
      "symbols (mix)", narrowed.p50, narrowed.p99, scanned.p50, scanned.p99, narrowed.p99 / scanned.p99);
  for (const auto& [ms, what] : per_query) fmt::print("    {:<28} p50 {:8.3f} ms\n", what, ms);
  row("find_references", refs, readtags_exact, "readtags");
  row("search_text", full, rg, "rg");
  std::error_code ec;
  if (!keep) fs::remove_all(home, ec);
  return 0;
}
