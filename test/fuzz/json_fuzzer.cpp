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
    // A number beyond a double parses as infinity, which the writer refuses.
    if (!written) return;
    // What was written parses again to the same value.
    auto again = zorian::json::Parse(*written);
    if (!again || *again != *parsed) std::abort();
    nlohmann::json unordered = *parsed;
    (void)zorian::json::Write(unordered);
  });
  return 0;
}
