// In-process costs of the steps one delivered value pays in the core, on
// the benchmark's meter template: decoding the instance's frozen template
// copy (done on every instance read), copying a decoded one (what a reader
// that kept decoded templates would pay instead), and building the one
// time-series point per variable.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/internal/storage/influx_accessor.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/utils/files.h"

namespace {

const std::string& TemplateText() {
  static const std::string text =
      zorian::utils::ReadFile(ZORIAN_BENCH_DIR "/meter_template.json").value_or("");
  return text;
}

void BM_DecodeDeviceTemplate(benchmark::State& state) {
  const std::string& text = TemplateText();
  for (auto _ : state) {
    auto decoded = zorian::DecodeDeviceTemplate(text);
    if (!decoded) state.SkipWithError("the bench template does not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeDeviceTemplate);

void BM_CopyDecodedDeviceTemplate(benchmark::State& state) {
  auto decoded = zorian::DecodeDeviceTemplate(TemplateText());
  if (!decoded) {
    state.SkipWithError("the bench template does not decode");
    return;
  }
  for (auto _ : state) {
    zorian::DeviceTemplate copy = *decoded;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDecodedDeviceTemplate);

void BM_InfluxPointLine(benchmark::State& state) {
  auto value = zorian::NewGenericValue(zorian::Dynamic(231.25f));
  zorian::Time time{};
  for (auto _ : state) {
    auto line = zorian::storage::influx::PointLine(42, "power", value, "W", time);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_InfluxPointLine);

}  // namespace

BENCHMARK_MAIN();
