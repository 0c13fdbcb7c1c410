// The pty-data conversion alone: console output bytes -> the whole `pty-data`
// event text, for a keystroke's echo, a 16 KiB piece and a 64 KiB batch.
// Baselines of the same run: OpenSSL's Base64 encoder alone, and the event
// built as a JSON tree and dumped. Goal: >= 1 GiB/s for 64 KiB events.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>
#include <random>
#include <string>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "runtime/pty_batch.hpp"

namespace {

using namespace kovra;

// The fixed seed gives the same bytes for the same n in every benchmark and run, so rates stay
// comparable. Each char keeps the low 8 bits of a draw, so zero bytes and bytes that are not valid
// UTF-8 occur too.
std::string output_bytes(std::size_t n) {
  std::mt19937 random(7);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void PtyDataMessage(benchmark::State& state) {
  const std::string bytes = output_bytes(static_cast<std::size_t>(state.range(0)));
  // Dumped once outside the timed loop; the writer is handed the id as JSON text, quotes included.
  const std::string tab = json::dump_compact(json::Json("tab-0123456789"));
  // Declared outside the loop, so each iteration writes into the same string instead of starting
  // from a new one.
  std::string message;
  for (auto _ : state) {
    runtime::pty_batch::write_pty_data_message(message, tab, 42, bytes);
    benchmark::DoNotOptimize(message.data());
  }
  // Counts the console bytes that went in, not the longer event text, so all three benchmarks
  // report rates in the same unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PtyDataMessage)->Arg(3)->Arg(16384)->Arg(65536);

void OpenSslBase64(benchmark::State& state) {
  const std::string bytes = output_bytes(static_cast<std::size_t>(state.range(0)));
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // NUL. For 65536 bytes that is 4 * 21846 + 1 = 87385.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(OpenSslBase64)->Arg(65536);

void JsonTreeEvent(benchmark::State& state) {
  const std::string bytes = output_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Building the tree, encoding the data and dumping the text are all inside the timed loop.
    json::Json m = {{"event", "pty-data"},
                    {"payload", {{"tabId", "tab-0123456789"}, {"data", base64::encode(bytes)}, {"ptyGen", 42}}}};
    std::string text = json::dump_compact(m);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(JsonTreeEvent)->Arg(65536);

// Keeps each run's rate for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // The base call keeps the usual console table; the loop then stores the rates that main reads
  // after the run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
        rates[run.benchmark_name()] = it->second.value;
  }
  // Keyed by the full name with its argument, such as "PtyDataMessage/65536". A repeated name
  // keeps its last rate.
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Gives 0 for a benchmark that did not run, which the checks below use to leave out a ratio.
  const auto rate = [&](const std::string& name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  // These names must follow the function names and the Arg values registered above, or the lookup
  // finds nothing.
  const double ours = rate("PtyDataMessage/65536");
  const double openssl = rate("OpenSslBase64/65536");
  const double tree = rate("JsonTreeEvent/65536");
  if (ours == 0) return 0;  // filtered out
  // The verdict is only printed: a missed goal still exits with 0.
  fmt::print("\npty-data conversion of 64 KiB events: {:.2f} GiB/s (goal >= 1 GiB/s: {})\n", ours / (1 << 30),
             ours >= (1 << 30) ? "met" : "MISSED");
  if (openssl > 0) fmt::print("  ratio to OpenSSL's Base64 alone: {:.2f}\n", ours / openssl);
  if (tree > 0) fmt::print("  ratio to a JSON tree dumped: {:.2f}\n", ours / tree);
  return 0;
}
