/*
 * Checks the text form and the JSON form of the command message, in both directions. The tables
 * pair an input with either the expected message or the exact error text, so a changed wording
 * fails here too. Failing parses start from a filled message, to show that nothing was
 * overwritten. The JSON tests cover escaping, the size limit on both sides and tokens that are not
 * strings.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_command_message.h"

#include <gtest/gtest.h>

namespace zorian::service::hc2 {
namespace {

TEST(FibaroHC2CommandMessage, ParsesFromTheRight) {
  struct Case {
    std::string text;
    FibaroHC2CommandMessage want;
  };
  // The expected values follow the member order of the struct (command, element, element type,
  // then the three IDs), not the order of the text. The "\n" case shows that the last field is
  // kept as it came, with no trimming.
  const Case cases[] = {
      {"setLevel_4_17_230_Element1_slider", {"setLevel", "Element1", "slider", 4, 17, 230}},
      {"_0_0_0__", {}},
      {"set_level_now_4_17_230_Element2a1_button",
       {"set_level_now", "Element2a1", "button", 4, 17, 230}},
      {"on_+4_-17_0_Element0_button", {"on", "Element0", "button", 4, -17, 0}},
      {"on_4_17_230_Element1_slider\n", {"on", "Element1", "slider\n", 4, 17, 230}},
      {"_2147483647_-2147483648_1_E_x", {"", "E", "x", 2147483647, -2147483648, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FibaroHC2CommandMessage m;
    auto st = m.FromString(c.text);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(c.want, m);
    // A "+" is accepted on reading but not written back: "+4" becomes 4 and prints as "4", so such
    // a text cannot round-trip.
    if (c.text.find('+') == std::string::npos) {
      EXPECT_EQ(c.text, m.String());
    }
  }
}

TEST(FibaroHC2CommandMessage, RefusesShortTextsAndBadNumbers) {
  // The third text has five fields, one short, because the command is missing. "x__17_..." has
  // enough fields but an empty controller ID, so it fails as a number instead.
  const std::pair<std::string, std::string> cases[] = {
      {"a_b", "invalid input [a b]"},
      {"", "invalid input []"},
      {"4_17_230_Element1_slider", "invalid input [4 17 230 Element1 slider]"},
      {"x_4_z_230_Element1_slider", "invalid number \"z\""},
      {"x__17_230_Element1_slider", "invalid number \"\""},
      {"x_4_17_0x1_Element1_slider", "invalid number \"0x1\""},
      {"x_4_17_ 1_Element1_slider", "invalid number \" 1\""},
      {"x_+-4_17_1_Element1_slider", "invalid number \"+-4\""},
      {"x_++4_17_1_Element1_slider", "invalid number \"++4\""},
      {"x_4_17_2147483648_Element1_slider", "number \"2147483648\" out of range"},
      {"x_99999999999999999999_17_1_Element1_slider",
       "number \"99999999999999999999\" out of range"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Values unlike the defaults and the inputs, so that a partial write shows. With
    // "x_4_17_0x1_..." the command and two IDs have already parsed when the third fails.
    FibaroHC2CommandMessage m{"keep", "E", "button", 1, 2, 3};
    const auto before = m;
    auto st = m.FromString(text);
    ASSERT_FALSE(st);
    EXPECT_EQ(want, st.error().message());
    EXPECT_EQ(before, m);
  }
}

TEST(FibaroHC2CommandMessage, JsonFormIsAnEscapedString) {
  FibaroHC2CommandMessage m{"setLevel", "Element1", "slider", 4, 17, 230};
  EXPECT_EQ("\"setLevel_4_17_230_Element1_slider\"", m.MarshalJSON().value());
  EXPECT_EQ("\"_0_0_0__\"", FibaroHC2CommandMessage{}.MarshalJSON().value());

  // A quote or backslash in a command cannot break the record around it.
  FibaroHC2CommandMessage odd{"say \"hi\"\\<b>", "Element0", "button", 1, 2, 3};
  auto token = odd.MarshalJSON().value();
  EXPECT_EQ(R"("say \"hi\"\\\u003cb\u003e_1_2_3_Element0_button")", token);
  FibaroHC2CommandMessage back;
  ASSERT_TRUE(back.UnmarshalJSON(token));
  EXPECT_EQ(odd, back);
}

TEST(FibaroHC2CommandMessage, UnmarshalJson) {
  FibaroHC2CommandMessage m;
  ASSERT_TRUE(m.UnmarshalJSON("\"setLevel_4_17_230_Element1_slider\""));
  EXPECT_EQ((FibaroHC2CommandMessage{"setLevel", "Element1", "slider", 4, 17, 230}), m);

  struct Case {
    std::string token;
    std::string want;
  };
  // 511 letters plus two quotes make 513 bytes, one over the limit. A lone quote and an empty
  // token are too short to be parsed and give the same error as a well-formed empty string.
  const Case cases[] = {
      {"\"" + std::string(511, 'a') + "\"", "too long input"},
      {"\"\"", "invalid input []"},
      {"\"", "invalid input []"},
      {"", "invalid input []"},
      {"\"a_b\"", "invalid input [a b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20));
    FibaroHC2CommandMessage x;
    auto st = x.UnmarshalJSON(c.token);
    ASSERT_FALSE(st);
    EXPECT_EQ(c.want, st.error().message());
  }
  // Not a JSON string at all.
  for (const char* token : {"12", "null", "[\"a_1_2_3_E_b\"]", "\"a_1_2_3_E_b"}) {
    SCOPED_TRACE(token);
    FibaroHC2CommandMessage x;
    EXPECT_FALSE(x.UnmarshalJSON(token));
  }
  // Exactly 512 bytes are still read.
  std::string command(512 - 2 - std::string("_1_2_3_E_b").size(), 'c');
  FibaroHC2CommandMessage y;
  ASSERT_TRUE(y.UnmarshalJSON("\"" + command + "_1_2_3_E_b\""));
  EXPECT_EQ(command, y.Command);
}

}  // namespace
}  // namespace zorian::service::hc2
