/*
 * Pins down which errors MarkNotFound marks, and that text, store identity and unrelated errors
 * survive it, first for a bare Error and then for a Result.
 */
#include "core/internal/service/app/not_found.h"

#include <gtest/gtest.h>

#include <string>

#include "core/internal/storage/sql_errors.h"

namespace zorian::service {
namespace {

const Error kRefused("connection refused");

TEST(MarkNotFoundTest, MarksTheStoresNoRowsAndKeepsEverythingElse) {
  const Error wrappedNoRows = wrap(storage::ErrNoRows, "could not get device of id 7");
  const Error marked = MarkNotFound(storage::ErrNoRows);
  struct Case {
    const char* name;
    Error in;
    bool notFound;
  };
  const Case cases[] = {
      {"the store's no-rows error", storage::ErrNoRows, true},
      {"no rows wrapped in context", wrappedNoRows, true},
      {"another store failure", kRefused, false},
      {"another failure wrapped", wrap(kRefused, "could not get device of id 7"), false},
      {"already marked", marked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = MarkNotFound(c.in);
    EXPECT_EQ(is(out, ErrNotFound), c.notFound);
    // The text is what REST answers carry: it never changes.
    EXPECT_EQ(out.message(), c.in.message());
    // The store's own identity stays findable for code below the services.
    EXPECT_EQ(is(out, storage::ErrNoRows), is(c.in, storage::ErrNoRows));
    // An unmarked error must come back equal to its input; a marked one may have gained a cause,
    // so it is judged by text and identities alone.
    if (!c.notFound) EXPECT_TRUE(out == c.in);
  }
  // A second pass must add nothing, so marking at two layers gives the same error as marking once.
  EXPECT_TRUE(MarkNotFound(marked) == marked);
}

TEST(MarkNotFoundTest, PassesAValueThrough) {
  Result<std::string> found = std::string("row");
  auto out = MarkNotFound(std::move(found));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "row");

  // A failed Result takes the other branch: it stays failed and its error gains the mark.
  Result<std::string> missing = fail(storage::ErrNoRows);
  auto none = MarkNotFound(std::move(missing));
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNotFound));
}

}  // namespace
}  // namespace zorian::service
