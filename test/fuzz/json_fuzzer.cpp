// Fuzzes the parser every JSON document from outside goes through, and the
// house writer on what it returns: a document either parses within the
// nesting limit and writes back out, or is refused with an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "test/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zorian::fuzz::OnWorkerStack([text] {
    auto parsed = zorian::json::Parse(text);
    if (!parsed) return;
    auto written = zorian::json::Write(*parsed);
    // NaN cannot come out of a parse, so whatever parsed can be written,
    // and what was written parses again to the same value.
    if (!written) std::abort();
    auto again = zorian::json::Parse(*written);
    if (!again || *again != *parsed) std::abort();
    nlohmann::json unordered = *parsed;
    if (!zorian::json::Write(unordered)) std::abort();
  });
  return 0;
}
