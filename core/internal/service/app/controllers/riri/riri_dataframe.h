#pragma once
// RIRIDataframe: one frame of meter readings as RIRI takes it. Values of the
// controller's bound variables are written into it as they change
// (SetValue); the reporting worker posts a copy at every interval.
//
// The JSON form lists the keys in the order of the fields below: "date" and
// "buildingId" always, each scalar only when it is non-zero (numbers) or
// non-empty (texts), and each of the eight reading lists always, null until
// its first reading.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal/service/app/controllers/riri/riri_value_name.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/nullable.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::riri {

struct RIRIReading {
  int64_t MeterID = 0;  // "meterId"
  double Value = 0;     // "value"
  bool operator==(const RIRIReading&) const = default;
};

using RIRIReadings = List<RIRIReading>;

struct RIRIDataframe {
  Time Date;                                        // "date"
  int64_t BuildingID = 0;                           // "buildingId"
  double TemperatureOutside = 0;                    // "tempOutside"
  double WindMax = 0;                               // "windMax"
  double WindAvg = 0;                               // "windAvg"
  std::string WindDirection;                        // "windDirection"
  double Radiation = 0;                             // "radiation"
  std::string Downfall;                             // "downfall"
  double Pressure = 0;                              // "pressure"
  double Humidity = 0;                              // "humidity"
  double LightingOutside = 0;                       // "lightingOutside"
  double ElectricityMain1 = 0;                      // "electricityMain1"
  double ElectricityMain2 = 0;                      // "electricityMain2"
  double ElectricityMain3 = 0;                      // "electricityMain3"
  double ElectricityBoilerRoom = 0;                 // "electricityBoilerRoom"
  double ElectricityPV = 0;                         // "electricityPv"
  double HeatmeterMain1 = 0;                        // "heatmeterMain1"
  double HeatmeterMain2 = 0;                        // "heatmeterMain2"
  double HeatmeterMain3 = 0;                        // "heatmeterMain3"
  double HeatmeterCentralHeating = 0;               // "heatmeterCentralHeating"
  double HeatmeterDomesticHotWater = 0;             // "heatmeterDomesticHotWater"
  double HeatmeterDomesticHotWaterKitchen = 0;      // "heatmeterDomesticHotWaterKitchen"
  double HeatmeterCollectors = 0;                   // "heatmeterCollectors"
  double GasometerMain1 = 0;                        // "gasometerMain1"
  double GasometerMain2 = 0;                        // "gasometerMain2"
  double GasometerMain3 = 0;                        // "gasometerMain3"
  double GasometerKitchen = 0;                      // "gasometerKitchen"
  double GasometerBoilerRoom = 0;                   // "gasometerBoilerRoom"
  double WatermeterMain1 = 0;                       // "watermeterMain1"
  double WatermeterMain2 = 0;                       // "watermeterMain2"
  double WatermeterMain3 = 0;                       // "watermeterMain3"
  double PM10 = 0;                                  // "pm10"
  double PM25 = 0;                                  // "pm25"
  RIRIReadings InsideLightingReadings;              // "insideLightingReadings"
  RIRIReadings ElectricityVentilationReadings;      // "elecVentilationReadings"
  RIRIReadings ElectricityAirConditioningReadings;  // "elecAirConReadings"
  RIRIReadings ElectricityHeatPumpReadings;         // "elecHeatPumpReadings"
  RIRIReadings HeatmeterVentilationReadings;        // "heatmeterVentilationReadings"
  RIRIReadings TemperatureReadings;                 // "temperatureReadings"
  RIRIReadings CO2Readings;                         // "carbDioxReadings"
  RIRIReadings ElectricalSwitchRoomReadings;        // "elecSwitchRoomReadings"

  // Stores `value` under `name`:
  //  - "windDirection" and "downfall" take a text as it is and any other
  //    value in its default text form (270 becomes "270");
  //  - every other scalar key takes a number of any integer or floating
  //    kind as a 64-bit float;
  //  - "<list key>[<meter ID>]" sets the first reading of that meter in
  //    that list, or appends one.
  // A numeric entry refuses what is not a finite number (a text, a boolean,
  // nothing, NaN, an infinity): a frame holding one could never be encoded
  // again, so every later post would fail. Errors change nothing.
  Status SetValue(const RIRIValueName& name, const Dynamic& value);

  // The frame as JSON text (no line feed), "date" in the wall-clock time of
  // `zone` with its offset. Fails only for a number that is not finite.
  Result<std::string> Encode(const ZoneOffset& zone) const;
  // The frame for log lines: its JSON text, or the encoding error.
  std::string Describe(const ZoneOffset& zone) const;

  bool operator==(const RIRIDataframe&) const = default;
};

// RIRI's answer to a posted frame: the frame as stored there, and its ID.
struct RIRIFrameAnswer {
  int64_t ID = 0;  // "id"
  RIRIDataframe Frame;
};

// Reads an answer: a JSON object with "id" (an integer) beside the frame's
// own keys, unknown keys ignored; "date" must be RFC 3339 text.
Result<RIRIFrameAnswer> DecodeFrameAnswer(std::string_view text);

}  // namespace zorian::service::riri
