/*
 * Sets frame fields by name, writes the frame as JSON and reads it back from an answer. Visit
 * shows each key with its field to a visitor, and the visitor's overloads choose by the field's
 * C++ type what happens: encode it, set it, or pass it by. SetValue fills the fields over time,
 * Encode walks them into text, and DecodeFrameAnswer walks the same keys to fill a new frame.
 */
#include "core/internal/service/app/controllers/riri/riri_dataframe.h"

#include <cmath>
#include <string_view>
#include <type_traits>

#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service::riri {

using jsoncodec::OJ;

// The frame's keys, once, in the order RIRI reads them; every walk over the
// frame (encoding, decoding, SetValue) is driven by this list.
template <typename V, typename Frame>
requires std::is_same_v<std::remove_const_t<Frame>, RIRIDataframe>
void Visit(V& v, Frame& f) {
  // Frame is deduced const for Encode and mutable for SetValue and decoding, so one list serves
  // reading and writing. A field without a line here is neither sent, decoded nor settable by
  // name.
  v("date", f.Date);
  v("buildingId", f.BuildingID);
  v("tempOutside", f.TemperatureOutside);
  v("windMax", f.WindMax);
  v("windAvg", f.WindAvg);
  v("windDirection", f.WindDirection);
  v("radiation", f.Radiation);
  v("downfall", f.Downfall);
  v("pressure", f.Pressure);
  v("humidity", f.Humidity);
  v("lightingOutside", f.LightingOutside);
  v("electricityMain1", f.ElectricityMain1);
  v("electricityMain2", f.ElectricityMain2);
  v("electricityMain3", f.ElectricityMain3);
  v("electricityBoilerRoom", f.ElectricityBoilerRoom);
  v("electricityPv", f.ElectricityPV);
  v("heatmeterMain1", f.HeatmeterMain1);
  v("heatmeterMain2", f.HeatmeterMain2);
  v("heatmeterMain3", f.HeatmeterMain3);
  v("heatmeterCentralHeating", f.HeatmeterCentralHeating);
  v("heatmeterDomesticHotWater", f.HeatmeterDomesticHotWater);
  v("heatmeterDomesticHotWaterKitchen", f.HeatmeterDomesticHotWaterKitchen);
  v("heatmeterCollectors", f.HeatmeterCollectors);
  v("gasometerMain1", f.GasometerMain1);
  v("gasometerMain2", f.GasometerMain2);
  v("gasometerMain3", f.GasometerMain3);
  v("gasometerKitchen", f.GasometerKitchen);
  v("gasometerBoilerRoom", f.GasometerBoilerRoom);
  v("watermeterMain1", f.WatermeterMain1);
  v("watermeterMain2", f.WatermeterMain2);
  v("watermeterMain3", f.WatermeterMain3);
  v("pm10", f.PM10);
  v("pm25", f.PM25);
  v("insideLightingReadings", f.InsideLightingReadings);
  v("elecVentilationReadings", f.ElectricityVentilationReadings);
  v("elecAirConReadings", f.ElectricityAirConditioningReadings);
  v("elecHeatPumpReadings", f.ElectricityHeatPumpReadings);
  v("heatmeterVentilationReadings", f.HeatmeterVentilationReadings);
  v("temperatureReadings", f.TemperatureReadings);
  v("carbDioxReadings", f.CO2Readings);
  v("elecSwitchRoomReadings", f.ElectricalSwitchRoomReadings);
}

template <typename V, typename Reading>
requires std::is_same_v<std::remove_const_t<Reading>, RIRIReading>
void Visit(V& v, Reading& r) {
  v("meterId", r.MeterID);
  v("value", r.Value);
}

namespace {

class FrameEncoder {
 public:
  explicit FrameEncoder(const ZoneOffset& zone) : zone_(zone) {}

  void operator()(const char* key, const Time& date) {
    // The zero time has no zone to speak of and stays in UTC.
    object_.emplace(key, date.IsZero() ? date.FormatRFC3339() : date.FormatRFC3339(zone_));
  }
  // Integers are written at 0 too, unlike the doubles below.
  void operator()(const char* key, int64_t number) { object_.emplace(key, number); }
  void operator()(const char* key, double number) {
    // A zero is left out, so a reading of 0 looks the same as one that was not set, while 0.5 is
    // written. NaN is kept in so that json::Write refuses the frame instead of the value vanishing
    // silently.
    if (number != 0 || std::isnan(number)) object_.emplace(key, number);
  }
  void operator()(const char* key, const std::string& text) {
    if (!text.empty()) object_.emplace(key, text);
  }
  // The key is written for an empty list as well.
  void operator()(const char* key, const RIRIReadings& readings) {
    object_.emplace(key, jsoncodec::Encode(readings));
  }
  // Moves the object out, so it can be called once per encoder.
  OJ take() { return std::move(object_); }

 private:
  const ZoneOffset& zone_;
  OJ object_ = OJ::object();
};

Result<double> finiteNumber(const RIRIValueName& name, const Dynamic& value) {
  // A value that is not numeric becomes NaN, so the one isfinite check refuses it together with
  // real NaN and both infinities.
  double number = value.isNumeric() ? ToFloat64(value) : std::nan("");
  if (!std::isfinite(number))
    return failf("value {} for {} is not a finite number", FormatV(value), name.Text());
  return number;
}

// Sets the scalar named `name`, if there is one.
class ScalarSetter {
 public:
  ScalarSetter(const RIRIValueName& name, const Dynamic& value) : name_(name), value_(value) {}

  // A refused value leaves the field as it was. The name still counts as found, so SetValue
  // returns this error and does not go on to try a list.
  void operator()(const char* key, double& number) {
    if (!matches(key)) return;
    auto converted = finiteNumber(name_, value_);
    if (converted)
      number = *converted;
    else
      status_ = tl::unexpected(converted.error());
  }
  // Text fields take any value: a string as it is, anything else in its FormatV form.
  void operator()(const char* key, std::string& text) {
    if (!matches(key)) return;
    const std::string* given = value_.getIf<std::string>();
    text = given ? *given : FormatV(value_);
  }
  // Takes the remaining field types, such as the date and the lists, which therefore stay unfound
  // by a scalar name.
  template <typename T>
  void operator()(const char*, T&) {}

  bool found() const { return found_; }
  Status status() const { return status_; }

 private:
  bool matches(const char* key) {
    // Visit cannot be stopped early; after a match, found_ spares comparing the remaining keys.
    if (found_ || name_.Text() != key) return false;
    found_ = true;
    return true;
  }
  const RIRIValueName& name_;
  const Dynamic& value_;
  bool found_ = false;
  Status status_;
};

// Finds the reading list with the given key.
class ListFinder {
 public:
  explicit ListFinder(std::string_view key) : key_(key) {}
  void operator()(const char* key, RIRIReadings& readings) {
    if (list_ == nullptr && key_ == key) list_ = &readings;
  }
  template <typename T>
  void operator()(const char*, T&) {}
  // Null when no list has the key; otherwise it points into the visited frame and is valid as long
  // as that is.
  RIRIReadings* list() const { return list_; }

 private:
  std::string_view key_;
  RIRIReadings* list_ = nullptr;
};

}  // namespace

// Tries the name as a scalar first, then as a list entry: "tempOutside" stops at the first walk,
// while "temperatureReadings[3]" matches no scalar key and is split into list key and meter. On an
// error the frame is unchanged.
Status RIRIDataframe::SetValue(const RIRIValueName& name, const Dynamic& value) {
  ScalarSetter scalar(name, value);
  Visit(scalar, *this);
  if (scalar.found()) return scalar.status();

  RIRIListReadingName reading = TRY(name.AsListReading());
  ListFinder finder(reading.listKey);
  Visit(finder, *this);
  if (finder.list() == nullptr) return failf("invalid value name: {}", name.Text());
  // Checked after the list is found, so an unknown list key is reported as an invalid name even
  // when the value is bad too.
  double number = TRY(finiteNumber(name, value));
  RIRIReadings& list = *finder.list();
  // Keeps one reading per meter: 22.0 and then 22.5 for meter 3 leave a single entry of 22.5. A
  // new meter goes to the end.
  for (RIRIReading& existing : list) {
    if (existing.MeterID == reading.meterID) {
      existing.Value = number;
      return ok();
    }
  }
  list.push_back({reading.meterID, number});
  return ok();
}

Result<std::string> RIRIDataframe::Encode(const ZoneOffset& zone) const {
  FrameEncoder encoder(zone);
  Visit(encoder, *this);
  return json::Write(encoder.take());
}

std::string RIRIDataframe::Describe(const ZoneOffset& zone) const {
  auto text = Encode(zone);
  // Meant for log lines, so a failure becomes text too: a frame with NaN gives "<json: unsupported
  // value: NaN>".
  return text ? *text : "<" + text.error().message() + ">";
}

Result<RIRIFrameAnswer> DecodeFrameAnswer(std::string_view text) {
  OJ answer = TRY(json::Parse(text));
  if (!answer.is_object()) return tl::unexpected(jsoncodec::TypeError(answer, "answer", "object"));
  RIRIFrameAnswer decoded;
  // Starts the field paths in error texts, so a bad date is reported at "answer.date".
  const std::string path = "answer";
  jsoncodec::Decoder decoder(answer, path);
  // The answer is one flat object: the ID stands beside the frame's own keys.
  decoder("id", decoded.ID);
  Visit(decoder, decoded.Frame);
  // Field errors are held in the decoder, so a partly filled answer would pass as good without
  // this check.
  TRY(decoder.status());
  return decoded;
}

}  // namespace zorian::service::riri
