// Serving from the embedded table: lookup cost alone, and lookup plus decompression of
// the smallest and the largest record.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "config/asset_table.h"

namespace {

using config::AssetTable;

// Compares the size of the data as stored in the table, not as served. The empty check must come
// first, since max_element and min_element would return the end iterator, which can't be
// dereferenced. Among equal sizes the first record wins.
const config::AssetRecord* pick(bool largest) {
  const auto records = AssetTable::embedded().records();
  if (records.empty()) return nullptr;
  const auto by_size = [](const auto& a, const auto& b) { return a.data.size() < b.data.size(); };
  return largest ? &*std::max_element(records.begin(), records.end(), by_size)
                 : &*std::min_element(records.begin(), records.end(), by_size);
}

void BM_LookupMiss(benchmark::State& state) {
  const auto& table = AssetTable::embedded();
  for (auto _ : state) benchmark::DoNotOptimize(table.get("/no/such/file.js"));
}
BENCHMARK(BM_LookupMiss);

void serve(benchmark::State& state, bool largest) {
  // Picking the record and copying its key happen before the loop, so neither is timed.
  const auto* record = pick(largest);
  if (!record) {
    state.SkipWithError("built without the interface");
    return;
  }
  const std::string key(record->key);
  size_t bytes = 0;
  for (auto _ : state) {
    auto served = config::serve_asset(AssetTable::embedded(), key);
    // Adds up the bytes handed out rather than record->data, so the reported throughput is that of
    // the served output.
    bytes += served->bytes.size();
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(key);
}

void BM_ServeSmallest(benchmark::State& state) { serve(state, false); }
void BM_ServeLargest(benchmark::State& state) { serve(state, true); }
BENCHMARK(BM_ServeSmallest);
BENCHMARK(BM_ServeLargest);

}  // namespace
