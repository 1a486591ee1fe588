/*
 * Splits a reading name at its one opening bracket and parses the rest as the meter's ID, so
 * "temperatureReadings[3]" gives the key "temperatureReadings" and 3.
 */
#include "core/internal/service/app/controllers/riri/riri_value_name.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace zorian::service::riri {
namespace {

// A strict decimal reader: an optional sign, then digits only, in range.
Result<int64_t> parseMeterID(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a minus but no plus, so a plus is dropped here; "+-5" is refused below.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool syntaxOK = !digits.empty() && !(plus && digits.front() == '-') &&
                  ec != std::errc::invalid_argument && end == digits.data() + digits.size();
  if (!syntaxOK) return failf("strconv.Atoi: parsing \"{}\": invalid syntax", text);
  // Past the syntax check the text is all digits, so only its size can be wrong.
  if (ec == std::errc::result_out_of_range)
    return failf("strconv.Atoi: parsing \"{}\": value out of range", text);
  return value;
}

}  // namespace

Result<RIRIListReadingName> RIRIValueName::AsListReading() const {
  size_t open = text_.find('[');
  if (open == std::string::npos || text_.find('[', open + 1) != std::string::npos)
    return failf("not an list reading ({})", text_);
  // With nothing left after the brackets, as in "a[]", parseMeterID reports invalid syntax.
  std::string_view meter = std::string_view(text_).substr(open + 1);
  while (!meter.empty() && meter.back() == ']') meter.remove_suffix(1);
  int64_t meterID = TRY(parseMeterID(meter));
  return RIRIListReadingName{text_.substr(0, open), meterID};
}

}  // namespace zorian::service::riri
