/*
 * Runs a table of lines through ReadCSVRecord with a blank as separator and compares either the
 * fields or the full error text.
 */
#include "transceiver-rs485/usbserial/csv_record.h"

#include <gtest/gtest.h>

namespace zorian::rs485 {
namespace {

TEST(CSVRecord, Lines) {
  using Fields = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string line;
    Fields want;
    // When set, want is not looked at and the whole message must match, column included: in a b"c
    // d the quote has index 3, so column 4 is expected.
    const char* error;  // nullptr: read
  } cases[] = {
      {"plain fields", "a b c", {"a", "b", "c"}, nullptr},
      {"quoted field with blanks", R"(a "b c" d)", {"a", "b c", "d"}, nullptr},
      {"doubled quote", R"("say ""hi""" x)", {R"(say "hi")", "x"}, nullptr},
      {"empty fields", "a  b ", {"a", "", "b", ""}, nullptr},
      {"empty quoted field", R"("" x)", {"", "x"}, nullptr},
      {"one field", "abc", {"abc"}, nullptr},
      {"carriage return at the end", "a b\r", {"a", "b"}, nullptr},
      {"comma is plain text", "a,b c", {"a,b", "c"}, nullptr},
      {"bare quote", R"(a b"c d)", {}, "parse error on column 4: bare \" in non-quoted field"},
      {"text after closing quote",
       R"("ab"c d)",
       {},
       "parse error on column 5: extraneous \" in quoted field"},
      {"unterminated quote", R"(a "bc)", {}, "parse error on column 3: missing closing \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadCSVRecord(c.line, ' ');
    if (c.error) {
      // ASSERT ends the test here, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace zorian::rs485
