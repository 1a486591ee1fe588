/*
 * Compares complete encoded strings, so that key order, number form and escaping are all pinned at
 * once. Records are built by hand, passed through the builders and Encode, and checked against
 * literal JSON; other cases check that non-finite numbers are refused and what the log text looks
 * like. The tests share no state, and fixed Unix times keep the expected dates constant.
 */
#include "core/internal/webserver/stream/stream_messages.h"

#include "core/internal/httphandler/log_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorian::webserver::stream {
namespace {

// Seconds since 1970 in UTC plus nanoseconds: 1704189600 is 2024-01-02T10:00:00Z.
Time At(int64_t seconds, int32_t nanos = 0) { return Time::FromUnix(seconds, nanos); }

TEST(StreamMessages, StateChangeKeysInOrder) {
  auto text = Encode(NewStateChangeMessage(7, 2));
  // Ends the test here on failure, since a failed Result has no string for *text to read.
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"messageType":"stateChange","instanceId":7,"stateId":2})");
}

TEST(StreamMessages, VariableValueTable) {
  struct Case {
    const char* name;
    Dynamic value;
    std::string type;
    Time date;
    std::string want;
  };
  // Instance, name and unit stay the same; value, type and date vary. 21.3f is really
  // 21.29999923..., so the first case shows that a float is written with the fewest digits that
  // identify it as a float, not widened to double. In the last case the byte e9 begins a UTF-8
  // sequence that never completes, so it becomes the replacement character U+FFFD instead of
  // failing the message.
  const Case cases[] = {
      {"float32 shortest form", Dynamic(21.3f), "number", At(1704189600, 123'000'000),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":21.3,"variableType":"number","unit":"°C","timestamp":"2024-01-02T10:00:00.123Z"})"},
      {"whole number without .0", Dynamic(20.0f), "number", At(1704189600),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":20,"variableType":"number","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})"},
      {"nine fraction digits", Dynamic(true), "bool", At(1704189600, 123'456'789),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":true,"variableType":"bool","unit":"°C","timestamp":"2024-01-02T10:00:00.123456789Z"})"},
      {"text escaped", Dynamic(std::string("<a&b>")), "string", At(1704189600),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":"\u003ca\u0026b\u003e","variableType":"string","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})"},
      {"list", Dynamic(Dynamic::List{Dynamic(1.5), Dynamic(2.0)}), "[]number", At(1704189600),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":[1.5,2],"variableType":"[]number","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})"},
      {"device text that is not UTF-8", Dynamic(std::string("Caf\xe9")), "string", At(1704189600),
       R"({"messageType":"variableValue","instanceId":4,"variableName":"temp","variableValue":"Caf\ufffd","variableType":"string","unit":"°C","timestamp":"2024-01-02T10:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position: value, type, name, unit, date. The middle three all take text, so
    // swapping them would still compile.
    model::Variable variable{c.value, c.type, "temp", "°C", c.date};
    auto text = Encode(NewVariableValueMessage(4, variable));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(StreamMessages, NonFiniteNumbersCannotBeEncoded) {
  // JSON has no literal for NaN or infinity. Both float and double are covered, and the last value
  // hides a NaN behind a valid first element, so the check has to reach inside lists.
  const Dynamic values[] = {Dynamic(std::numeric_limits<float>::quiet_NaN()),
                            Dynamic(std::numeric_limits<float>::infinity()),
                            Dynamic(-std::numeric_limits<double>::infinity()),
                            Dynamic(Dynamic::List{Dynamic(1.0), Dynamic(std::nan(""))})};
  for (const auto& value : values) {
    SCOPED_TRACE(FormatV(value));
    model::Variable variable{value, "number", "temp", "°C", At(0)};
    EXPECT_FALSE(Encode(NewVariableValueMessage(1, variable)));
    EXPECT_FALSE(Encode(NewPanelValueMessage(1, 0, GenericValue{value, "number"})));
  }
}

TEST(StreamMessages, PanelValue) {
  // A panel message is addressed by instance and row, and has no unit or timestamp key.
  auto text = Encode(NewPanelValueMessage(3, 1, GenericValue{Dynamic(0.5f), "number"}));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(
      *text,
      R"({"messageType":"panelValue","instanceId":3,"rowId":1,"value":0.5,"valueType":"number"})");
}

TEST(StreamMessages, NewLogWithAndWithoutParams) {
  // Params stays unset for the first half, which must give "params":null rather than a missing
  // key. The zero ID must likewise appear as "id":0.
  model::Log entry;
  entry.ID = 0;
  entry.Timestamp = At(1704189600, 500'000'000);
  entry.LogType = "rs485";
  entry.Severity = 3;
  entry.MessageKey = "interfaceCreated";

  auto bare = Encode(NewLogMessage(entry));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(
      *bare,
      R"({"messageType":"newLog","log":{"id":0,"date":"2024-01-02T10:00:00.5Z","category":"rs485","severity":3,"messageKey":"interfaceCreated","params":null}})");

  // The map sorts its keys, so id comes before name in the output although name is listed first
  // here. The number 2.0 is written as 2.
  entry.Params = model::LogParams(
      std::map<std::string, Dynamic>{{"name", Dynamic("bus")}, {"id", Dynamic(2.0)}});
  // Encodes the bare DTO, so the expected text has neither messageType nor the log wrapper.
  auto withParams = Encode(httphandler::MakeLogDTO(entry));
  ASSERT_TRUE(withParams) << withParams.error().message();
  EXPECT_EQ(
      *withParams,
      R"({"id":0,"date":"2024-01-02T10:00:00.5Z","category":"rs485","severity":3,"messageKey":"interfaceCreated","params":{"id":2,"name":"bus"}})");
}

TEST(StreamMessages, DefaultTextForms) {
  EXPECT_EQ(FormatV(NewStateChangeMessage(7, 2)), "{stateChange 7 2}");
  // NaN cannot be sent as JSON, yet it must be printable, because the log line is where such a
  // message shows up.
  model::Variable variable{Dynamic(std::numeric_limits<float>::quiet_NaN()), "number", "temp", "C",
                           At(1704189600, 500'000'000)};
  EXPECT_EQ(FormatV(NewVariableValueMessage(4, variable)),
            "{variableValue 4 temp NaN number C 2024-01-02 10:00:00.5 +0000 UTC}");
  EXPECT_EQ(FormatV(NewPanelValueMessage(3, 1, GenericValue{Dynamic(2.5), "number"})),
            "{panelValue 3 1 2.5 number}");
}

}  // namespace
}  // namespace zorian::webserver::stream
