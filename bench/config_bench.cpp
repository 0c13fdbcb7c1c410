// Loading and saving a large config.json (500 projects, 2,000 rules): our
// strict reader against a plain nlohmann parse of the same text.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>

#include "app/config.hpp"

namespace {

using kovra::app::Config;

// Every value comes from the loop index, so repeated calls build equal configs and runs stay
// comparable.
Config big_config() {
  Config c;
  for (int i = 0; i < 500; ++i) {
    // Indexes divisible by 3 (0, 3, 6, ...) get Codex and the rest no implementer, so the text
    // covers both states of the optional; the last field is true for even indexes.
    c.projects.push_back({fmt::format("/home/me/work/project-{:03}", i), fmt::format("项目 {}", i),
                          i % 3 ? std::nullopt : std::optional(kovra::app::CodingImplementer::Codex), i % 2 == 0});
    c.memoryRoots[c.projects.back().path] = c.projects.back().path;
  }
  for (int i = 0; i < 2000; ++i) {
    kovra::app::RuleItem r;
    r.id = fmt::format("rule-{}", i);
    r.name = fmt::format("规则 {}", i);
    r.content = std::string(300, 'x') + "\n- 先写测试，再写代码。\n";
    // Wraps at 20 to match the category ids made below: rule 41 goes to cat-1, and each category
    // gets 100 rules.
    r.categoryId = fmt::format("cat-{}", i % 20);
    r.globs = "src/**/*.cpp";
    r.updatedAt = 1700000000000ull + i;
    c.rules.push_back(std::move(r));
  }
  for (int i = 0; i < 20; ++i) c.ruleCategories.push_back({fmt::format("cat-{}", i), fmt::format("分类 {}", i), i});
  return c;
}

// Built on the first call and kept until exit, so both readers get the same bytes and the
// reference stays valid.
const std::string& big_text() {
  static const std::string text = *kovra::app::config_file_text(big_config());
  return text;
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(big_text()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
// Finalize prints the stored times as ms, so this unit and the strict reader's must stay
// milliseconds.
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_StrictConfigRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kovra::app::deserialize_config(big_text()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_StrictConfigRead)->Unit(benchmark::kMillisecond);

void BM_ConfigWrite(benchmark::State& state) {
  // Built before the loop, so only the writing is timed.
  const Config c = big_config();
  for (auto _ : state) benchmark::DoNotOptimize(kovra::app::config_file_text(c));
}
BENCHMARK(BM_ConfigWrite)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the strict reader's time as a ratio of the plain parse.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Runs arrive over several calls, hence the map; a repeated name keeps its last time.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto plain = times_.find("BM_PlainNlohmannParse");
    auto strict = times_.find("BM_StrictConfigRead");
    // A filter on the command line can leave out either benchmark; the ratio is then skipped, as
    // it is for a zero divisor.
    if (plain != times_.end() && strict != times_.end() && plain->second > 0)
      fmt::print("config.json of {} bytes: strict read {:.2f} ms, plain parse {:.2f} ms, ratio {:.2f}\n",
                 big_text().size(), strict->second, plain->second, strict->second / plain->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
