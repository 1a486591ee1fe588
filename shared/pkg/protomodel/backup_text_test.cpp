/*
 * Checks the base64 codec by round trips, including zero and high bytes, by known encodings, and
 * by the exact position each malformed text is refused at.
 */
#include "shared/pkg/protomodel/backup_text.h"

#include <gtest/gtest.h>

namespace zorian::protomodel {
namespace {

TEST(BackupText, RoundTripsAndRefusesWhatIsNotStandardBase64) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\xfe\x10", 4)}) {
    auto back = FromBase64Text(Base64Text(bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(bytes, *back);
  }
  EXPECT_EQ("YWI=", Base64Text("ab"));
  // These two bytes produce '+' and '/', the characters in which the standard alphabet differs
  // from the URL one.
  EXPECT_EQ("+/8=", Base64Text("\xfb\xff"));
  // "YWI" has only legal characters, so its error names the length, 3. "Y===" has one '=' too
  // many, and the first of them is reported.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"YWI", "illegal base64 data at input byte 3"},
      {"Y WI=", "illegal base64 data at input byte 1"},
      {"-_8=", "illegal base64 data at input byte 0"},
      {"YW=I", "illegal base64 data at input byte 2"},
      {"@@@@", "illegal base64 data at input byte 0"},
      {"Y===", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto decoded = FromBase64Text(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(c.error, decoded.error().message()) << c.text;
  }
}

}  // namespace
}  // namespace zorian::protomodel
