// Fuzzes the expression parser and evaluator, the JSONPath engine, the JSON
// decoder and date(). The first byte chooses what the rest of the input is.
// Every input must end in a value or an error: a crash, a sanitizer report,
// a hang or runaway memory is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pkg/evaluator/date.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/evaluator/functions.h"
#include "core/pkg/evaluator/interpreter.h"
#include "core/pkg/evaluator/parser.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;

const std::map<std::string, Dynamic>& parameters() {
  static const std::map<std::string, Dynamic> params{
      {"_1", Dynamic(uint16_t{0xFFFF})},
      {"_2", Dynamic(uint16_t{0xFFFE})},
      {"_3", Dynamic(uint16_t{0x4148})},
      {"_level", Dynamic(uint8_t{254})},
      {"_slider", Dynamic(42.5)},
      {"_f", Dynamic(1.5f)},
      {"_i", Dynamic(Dynamic::Int{-7})},
      {"_n", Dynamic()},
      {"_b", Dynamic(true)},
      {"_response",
       Dynamic(R"({"t": 21.5, "a": [1, "x", {"b": null}], "m": {"k": [true, false]}})")},
      {"_text", Dynamic("T=21C;H=40%")},
      {"params", Dynamic(Dynamic::Map{{"speed", Dynamic(3.0)},
                                      {"list", Dynamic(Dynamic::List{1.0, "two"})}})},
  };
  return params;
}

const Dynamic& document() {
  static const Dynamic doc = *evaluator::DecodeJson(
      R"({"store": {"book": [{"price": 8.95, "isbn": "x"}, {"price": 22.99}], "bicycle": {"color": "red"}},
          "list": [[1, 2], [3, [4, 5]], {"deep": {"er": [6]}}], "n": null})");
  return doc;
}

void touch(const Dynamic& value) {
  // Formatting walks the whole value, as logging and typing of results do.
  (void)FormatV(value);
  (void)NewGenericValue(value);
}

void Run(uint8_t choice, std::string_view text) {
  switch (choice % 4) {
    case 0: {
      if (auto value = EvaluateValue(text, parameters())) touch(value->Value);
      if (auto raw = EvaluateExpression(text, parameters())) touch(*raw);
      break;
    }
    case 1: {
      auto path = evaluator::ParseJsonPath(text, evaluator::BaseFunctions());
      if (!path) break;
      evaluator::Budget budget;
      if (auto selected = evaluator::SelectJsonPath(**path, document(), budget)) touch(*selected);
      break;
    }
    case 2: {
      auto decoded = evaluator::DecodeJson(text);
      if (!decoded) break;
      touch(*decoded);
      auto path = evaluator::ParseJsonPath("$..*", evaluator::BaseFunctions());
      evaluator::Budget budget;
      if (auto all = evaluator::SelectJsonPath(**path, *decoded, budget)) touch(*all);
      break;
    }
    case 3: {
      (void)evaluator::ParseDate(text, evaluator::SystemLocalZone);
      (void)evaluator::ParseDate(text, [](int64_t) { return evaluator::ZoneInfo{3600, "CET"}; });
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::OnWorkerStack([&] { Run(data[0], text); });
  return 0;
}
