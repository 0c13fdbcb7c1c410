// The vault: one synchronisation pass over 2,000 synthetic conversations
// (MB/s) beside sqlite3 importing the same lines into a plain FTS5 trigram
// table, and query latency (p50/p99) on the indexed messages beside the
// ranked statement run by SQLite itself and `rg -F` over the same
// transcripts, all measured in this run.
//
//   vault_bench [conversations=2000] [messages per conversation=500] [home folder to keep]
//
// Given a home folder, the transcripts and the vault stay there and a later
// run with the same sizes measures the queries again without writing them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/db.hpp"
#include "vault/search.hpp"
#include "vault/sync.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Half-open choice from 18 words, six of them two Chinese characters long, so the index gets
// multi-byte text as well as ASCII.
std::string word(std::mt19937& rng) {
  static const char* words[] = {"build", "test", "flaky", "cache", "index", "vault", "render", "socket", "parser",
                                "retry", "构建", "测试",  "缓存",  "索引",  "会话",  "终端",   "deploy", "schema"};
  return words[rng() % (sizeof words / sizeof *words)];
}

// Joins n words with spaces, each with a number from 0 to 999 attached, such as "cache417 vault3".
// That makes 18,000 different tokens.
std::string sentence(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word(rng) + std::to_string(rng() % 1000);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int per = argc > 2 ? std::atoi(argv[2]) : 500;
  const bool keep = argc > 3;
  // The process id keeps the temporary folders of two runs apart.
  const fs::path home =
      keep ? fs::path(argv[3]) : fs::temp_directory_path() / ("kovra-vault-bench-" + std::to_string(::getpid()));
  // The vault file is the sign that an earlier run filled this folder. The sizes are not checked
  // against it, so they have to be given again as they were.
  const bool reuse = keep && fs::exists(home / "vault.db");
  if (reuse) std::printf("reusing the transcripts and the vault in %s\n", home.c_str());
  // From here on, whatever in this process looks up HOME gets the bench folder and not the user's
  // own.
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path cli = home / ".gemini" / "antigravity-cli";
  const std::string project = (home / "project").string();
  fs::create_directories(project);
  fs::create_directories(cli);

  // The summaries and transcripts.
  std::mt19937 rng(7);
  uint64_t bytes = 0;
  std::vector<std::string> all_texts;
  if (!reuse) {
    auto db = kovra::core::sqlite::Database::open((cli / "conversation_summaries.db").string());
    (void)db->exec(
        "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, "
        "last_modified_time TEXT, workspace_uris TEXT, app_data_dir TEXT, nesting_depth INTEGER, "
        "parent_conversation_id TEXT); BEGIN");
    const std::string uris = nlohmann::json::array({"file://" + project}).dump();
    // All summaries go into the one transaction opened above; a commit for each row would make the
    // setup much slower.
    for (int c = 0; c < conversations; ++c) {
      const std::string id = "conv-" + std::to_string(c);
      auto st = db->prepare("INSERT INTO conversation_summaries VALUES (?1, ?1, '', '', ?2, '', 0, NULL)");
      (void)st->bind(1, std::string_view(id));
      (void)st->bind(2, std::string_view(uris));
      (void)st->step();
      const fs::path t = cli / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
      fs::create_directories(t.parent_path());
      std::ofstream out(t, std::ios::binary);
      for (int m = 0; m < per; ++m) {
        const std::string text = sentence(rng, 12);
        // Even messages are the user's and odd ones the model's, so each conversation starts with
        // the user.
        nlohmann::json step = m % 2
                                  ? nlohmann::json{{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", text}}
                                  : nlohmann::json{{"source", "USER_EXPLICIT"}, {"content", text}};
        step["created_at"] = "2025-01-01T00:00:00Z";
        const std::string line = step.dump() + "\n";
        // Counts the newline too, so the sum equals the file sizes that the reusing branch adds
        // up.
        bytes += line.size();
        out << line;
        all_texts.push_back(text);
      }
    }
    (void)db->exec("COMMIT");
  } else {
    // The same draws, so the queries below are the same.
    for (int c = 0; c < conversations; ++c)
      for (int m = 0; m < per; ++m) all_texts.push_back(sentence(rng, 12));
    // Only the sizes are needed here, as the files are already in place.
    for (const auto& entry : fs::recursive_directory_iterator(cli / "brain"))
      if (entry.is_regular_file()) bytes += entry.file_size();
  }
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("transcripts: %d conversations, %zu messages, %.1f MB\n", conversations, all_texts.size(), mb);

  // Baseline: the same lines into a plain FTS5 trigram table, one transaction per file.
  double baseline = 0;
  // Skipped on reuse, when there is no import to compare it with; `baseline` then stays 0 and the
  // line that divides by it is not printed.
  if (!reuse) {
    auto db = kovra::core::sqlite::Database::open((home / "baseline.db").string());
    (void)db->exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE VIRTUAL TABLE t USING fts5(project, session_id, ts_ms, role, text, tokenize='trigram')");
    const auto start = Clock::now();
    for (int c = 0; c < conversations; ++c) {
      (void)db->exec("BEGIN");
      // Prepared once per file and run again for each line, so the cost of preparing is spread
      // over the file's messages.
      auto st = db->prepare("INSERT INTO t VALUES (?1, ?2, 0, 'user', ?3)");
      std::ifstream in(cli / "brain" / ("conv-" + std::to_string(c)) / ".system_generated" / "logs" /
                       "transcript.jsonl");
      std::string line;
      while (std::getline(in, line)) {
        // Reading and parsing the JSON is part of the baseline's time, since the vault has to
        // start from the same transcripts.
        auto step = nlohmann::json::parse(line);
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        st->reset();
        (void)st->bind(1, std::string_view(project));
        (void)st->bind(2, std::string_view("conv"));
        (void)st->bind(3, std::string_view(step["content"].get_ref<const std::string&>()));
        (void)st->step();
      }
      (void)db->exec("COMMIT");
    }
    baseline = seconds_since(start);
  }

  // One vault pass over everything.
  auto core = kovra::vault::open_core(home / "vault.db");
  const auto start = Clock::now();
  if (!reuse) {
    kovra::vault::sync_project(*core, {{project}, false, 0}, std::chrono::hours(1));
    // As the background pass does after its sync.
    kovra::vault::merge_pass(*core, std::chrono::hours(1));
  }
  // Includes the merge as well as the sync, so the ratio is for the whole pass.
  const double sync = seconds_since(start);
  if (!reuse)
    std::printf("sync: %.2f s, %.1f MB/s; plain import %.2f s, %.1f MB/s; ratio %.2fx (goal <= 1.5x)\n", sync,
                mb / sync, baseline, mb / baseline, sync / baseline);

  // The counts refreshed after every pass, beside a full count(*) of the messages.
  {
    const int n = 10;
    const auto t = Clock::now();
    for (int i = 0; i < n; ++i) {
      // The caller takes the vault's mutex around refresh_counts, and the time measured includes
      // taking it.
      std::lock_guard lock(core->mu);
      kovra::vault::refresh_counts(*core);
    }
    const double kept = seconds_since(t) * 1000 / n;
    int64_t counted = 0;
    const auto t2 = Clock::now();
    // Prepares and runs the full count afresh each time; the result is printed beside the kept
    // count, so a difference between them can be seen.
    for (int i = 0; i < n; ++i)
      if (auto st = core->db->prepare("SELECT count(*) FROM vault_fts"); st && st->step())
        counted = st->column_int64(0).value_or(0);
    const double full = seconds_since(t2) * 1000 / n;
    std::printf("counts after a pass: %.3f ms (%lld messages); count(*) %.1f ms (%lld); %.0fx faster\n", kept,
                static_cast<long long>(core->messages.load()), full, static_cast<long long>(counted), full / kept);
  }

  // Queries: words that occur, three characters and more.
  std::vector<double> times;
  std::vector<std::string> queries;
  // The shortest query, such as "构建5", is three characters, the least a trigram index can look up.
  // Short numbers match many messages, because the search is for a substring: "test1" also finds
  // "test10" to "test19" and "test100" to "test199", 111 tokens in all.
  for (int i = 0; i < 200; ++i) queries.push_back(word(rng) + std::to_string(rng() % 1000));
  // Joins all seven columns into one string, so that comparing two answers also catches a
  // difference in a snippet, a title or a time.
  auto row_of = [](const std::string& project, const std::string& session, int64_t ts, const std::string& role,
                   const std::string& snippet, const std::string& title, int64_t mtime) {
    return project + "|" + session + "|" + std::to_string(ts) + "|" + role + "|" + snippet + "|" + title + "|" +
           std::to_string(mtime);
  };
  std::vector<std::vector<std::string>> got;
  for (const auto& q : queries) {
    const auto t = Clock::now();
    auto hits = kovra::vault::search_messages(*core, std::nullopt, q, 80);
    // Taken before the rows are built for comparison, so only the search is timed. One entry is
    // added per query, which keeps times[i] the time of queries[i] for the tables at the end.
    times.push_back(seconds_since(t) * 1000);
    std::vector<std::string> rows;
    for (const auto& h : hits)
      rows.push_back(row_of(h.projectPath, h.sessionId, h.tsMs, h.role, h.snippet, h.title, h.mtime));
    got.push_back(std::move(rows));
  }
  // The ranked statement itself, run by SQLite on the same queries; the
  // timed answers must be its answers.
  std::vector<double> plain_times;
  int same = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto t = Clock::now();
    auto st = core->db->prepare(kovra::vault::kRankedStatement);
    // Quoted, so FTS5 takes the query as one phrase and not as its own query syntax.
    const std::string phrase = kovra::core::sqlite::double_quoted(queries[i]);
    // The null project and the limit of 80 repeat the arguments given to search_messages; change
    // one and the other must follow. A query whose statement cannot be prepared or bound is
    // skipped and does not count as the same.
    if (!st || !st->bind(1, std::string_view(phrase)) || !st->bind(2, nullptr) || !st->bind(3, int64_t{80})) continue;
    std::vector<std::string> want;
    // A failing step is read as done, so an error ends the rows and shows up as a different answer
    // if any are lost.
    while (st->step().value_or(kovra::core::sqlite::Statement::Step::done) == kovra::core::sqlite::Statement::Step::row)
      want.push_back(row_of(st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                            st->column_int64(2).value_or(0), st->column_text(3).value_or(""),
                            st->column_text(4).value_or(""), st->column_text(5).value_or(""),
                            st->column_int64(6).value_or(0)));
    plain_times.push_back(seconds_since(t) * 1000);
    // Compares the rows in order, so the same hits ranked differently do not count.
    same += got[i] == want;
  }
  // Sorts its own copy. With 200 times, p 50 takes index 100 and p 99 index 198, the second
  // slowest. p has to stay below 100, since 100 would index one past the end.
  auto percentile = [](std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() * p / 100];
  };
  const double p50 = percentile(times, 50), p99 = percentile(times, 99);

  // rg over the same transcripts: hidden folders searched too (".system_generated"),
  // checked to find as many lines as the vault holds matching messages.
  double rg_ms = -1;
  int64_t rg_lines = 0, vault_rows = 0;
  const int runs = 10;
  if (std::system("command -v rg >/dev/null 2>&1") == 0) {
    // With -c, rg prints one "path:count" line for each file that has a match. Single quotes
    // around the query are enough because queries consist of words and digits.
    auto rg = [&](const std::string& q) {
      const std::string cmd = "rg -uu -F -c -- '" + q + "' '" + (cli / "brain").string() + "'";
      int64_t lines = 0;
      if (FILE* out = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        // Looks for the last colon, as the path itself may contain one, and adds up the counts of
        // all files.
        while (std::fgets(buf, sizeof buf, out))
          if (const char* colon = std::strrchr(buf, ':')) lines += std::atoll(colon + 1);
        ::pclose(out);
      }
      return lines;
    };
    (void)rg(queries[0]);  // warm
    // Starts after one unmeasured search, so reading the files from disk for the first time does
    // not count against rg.
    const auto t = Clock::now();
    for (int i = 0; i < runs; ++i) rg_lines += rg(queries[i]);
    rg_ms = seconds_since(t) * 1000 / runs;
    auto count = core->db->prepare("SELECT count(*) FROM vault_fts WHERE vault_fts MATCH ?1");
    // Every message is one line of a transcript, so the matching rows for the same ten queries can
    // be set beside the lines rg found.
    for (int i = 0; count && i < runs; ++i) {
      count->reset();
      (void)count->bind(1, std::string_view(kovra::core::sqlite::double_quoted(queries[i])));
      if (count->step()) vault_rows += count->column_int64(0).value_or(0);
    }
  }
  std::printf("query: p50 %.2f ms, p99 %.2f ms (goal p50 < 10 ms); answers as the ranked statement's: %d of %zu\n", p50,
              p99, same, queries.size());
  std::printf("ranked statement run by SQLite: p50 %.2f ms, p99 %.2f ms; vault p50 is %.1fx faster\n",
              percentile(plain_times, 50), percentile(plain_times, 99), percentile(plain_times, 50) / p50);
  if (rg_ms >= 0)
    std::printf(
        "rg -F: %.1f ms a query (%lld lines found, the vault holds %lld); vault p50 is %.0fx faster (goal >= 50x)\n",
        rg_ms, static_cast<long long>(rg_lines), static_cast<long long>(vault_rows), rg_ms / p50);
  else
    std::printf("rg -F: not installed (Debian's ripgrep, listed in scripts/setup)\n");
  // Each query's time by how many messages hold it (the tail is the
  // queries that many messages hold), then the slowest queries.
  {
    // Runs outside any timing; it only sorts the times already taken into bands.
    auto count = core->db->prepare("SELECT count(*) FROM vault_fts WHERE vault_fts MATCH ?1");
    struct Band {
      int64_t below;
      std::vector<double> times;
    };
    // Must ascend, because a query goes into the first band whose bound is above its count. The
    // bound itself is excluded: 999 messages fall into the first band and 1000 into the second.
    // The last bound catches the rest.
    std::vector<Band> bands{{1000, {}}, {10000, {}}, {100000, {}}, {INT64_MAX, {}}};
    for (size_t i = 0; count && i < queries.size(); ++i) {
      count->reset();
      (void)count->bind(1, std::string_view(kovra::core::sqlite::double_quoted(queries[i])));
      const int64_t n = count->step() ? count->column_int64(0).value_or(0) : 0;
      for (auto& band : bands)
        if (n < band.below) {
          band.times.push_back(times[i]);
          break;
        }
    }
    int64_t from = 0;
    for (const auto& band : bands) {
      if (!band.times.empty())
        std::printf("  held by %lld to %s messages: %zu queries, p50 %.2f ms, slowest %.2f ms\n",
                    static_cast<long long>(from),
                    band.below == INT64_MAX ? "more" : std::to_string(band.below - 1).c_str(), band.times.size(),
                    percentile(band.times, 50), *std::max_element(band.times.begin(), band.times.end()));
      // Moves on even when a band was empty and not printed, so the next band still shows its true
      // lower bound.
      from = band.below;
    }
  }
  {
    // Sorts positions instead of the times themselves, so each time can still be matched with its
    // query.
    std::vector<size_t> order(queries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
    auto count = core->db->prepare("SELECT count(*) FROM vault_fts WHERE vault_fts MATCH ?1");
    // Prints five at most, fewer if there are not that many queries.
    for (size_t k = 0; k < 5 && k < order.size() && count; ++k) {
      count->reset();
      (void)count->bind(1, std::string_view(kovra::core::sqlite::double_quoted(queries[order[k]])));
      const int64_t n = count->step() ? count->column_int64(0).value_or(0) : 0;
      std::printf("  slow: \"%s\" %.2f ms, %lld matching messages\n", queries[order[k]].c_str(), times[order[k]],
                  static_cast<long long>(n));
    }
  }
  // Lets go of the vault before its folder is deleted; the statements that used its database have
  // already gone out of scope.
  core.reset();
  // A folder named on the command line is left in place for a later run.
  if (!keep) fs::remove_all(home);
  return 0;
}
