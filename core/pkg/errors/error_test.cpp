/*
 * Exercises error identity, wrapping and the TRY macros. Small helper functions fail with a known
 * sentinel or a fresh error, and the tests then check both the text that reaches the caller and
 * whether is() still finds the origin.
 */
#include "core/pkg/errors/error.h"

#include <gtest/gtest.h>

#include "core/pkg/errors/shared_errors.h"

namespace zorian {
namespace {

// Zero counts as a failure too; check(0) below relies on that.
Result<int> parsePositive(int v) {
  if (v <= 0) return fail(ErrInvalidToken);
  return v;
}

Result<int> doubled(int v) {
  int parsed = TRY_WRAP(parsePositive(v), "error doubling");
  return parsed * 2;
}

// TRY yields an int that is dropped here, and the Result<int> error leaves as a Status. It is
// passed on unwrapped, so == with the sentinel still holds.
Status check(int v) {
  TRY(parsePositive(v));
  return ok();
}

TEST(Error, WrapKeepsIdentityAndReadsAsChain) {
  Error wrapped = wrap(wrap(ErrInvalidToken, "inner"), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: invalid token");
  EXPECT_TRUE(is(wrapped, ErrInvalidToken));
  // Wrapping makes a new representation, so == fails where is() succeeds.
  EXPECT_FALSE(wrapped == ErrInvalidToken);
  EXPECT_FALSE(is(wrapped, ErrInvalidDataType));
}

TEST(Error, SameTextIsNotSameError) {
  Error lookalike("invalid credentials");
  EXPECT_EQ(lookalike.message(), ErrVimbrelInvalidCredentials.message());
  EXPECT_FALSE(lookalike == ErrVimbrelInvalidCredentials);
  EXPECT_FALSE(is(lookalike, ErrVimbrelInvalidCredentials));
  // A copy shares the representation, unlike the lookalike built from equal text.
  Error copy = ErrVimbrelInvalidCredentials;
  EXPECT_TRUE(copy == ErrVimbrelInvalidCredentials);
}

TEST(Error, SeveralCausesAreAllFound) {
  Error a("a"), b("b");
  // withCauses takes the message as given and does not build it from the causes.
  Error both = Error::withCauses("error merging config: a, b", {a, b});
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  EXPECT_EQ(both.message(), "error merging config: a, b");
}

TEST(Error, TryPropagatesAndUnwraps) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed);
  // The value -1 fails in parsePositive, and TRY_WRAP puts its context in front before doubled can
  // multiply.
  EXPECT_EQ(failed.error().message(), "error doubling: invalid token");
  EXPECT_TRUE(is(failed.error(), ErrInvalidToken));
  EXPECT_TRUE(check(1));
  EXPECT_TRUE(check(0).error() == ErrInvalidToken);
}

TEST(Error, SharedMessages) {
  struct Case {
    // A reference, so the table looks at the shared objects themselves.
    const Error& err;
    const char* text;
  } cases[] = {
      {ErrControllerConnectionError, "controller connection error"},
      {ErrControllerAuthorizationError, "controller authorization error"},
      {ErrGlobalVariableAlreadyExists, "global variable already exists"},
      {ErrIconAlreadyExists, "icon already exists"},
      {ErrVimbrelInvalidCredentials, "invalid credentials"},
      {ErrInvalidSliderRow, "invalid slider row"},
      {ErrUnsupportedDALIDeviceType, "unsupported DALI device type"},
      {ErrInvalidDataType, "invalid data type"},
      {ErrInvalidToken, "invalid token"},
      {ErrInvalidQueryFormatString, "invalid query format string"},
      {ErrSupportSessionAlreadyStarted, "support session already started"},
      {ErrSupportSessionNotStarted, "support session not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.message(), c.text);
    // Formatting an Error directly must give the same text as message().
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

}  // namespace
}  // namespace zorian

namespace zorian {
namespace {

Status failsWhen(bool f) {
  if (f) return fail("failed");
  return ok();
}

// Covers the macros on a Status, which has no value to take. The first step succeeds for both
// inputs, so the result depends on the second.
Status chain(bool f) {
  TRY(failsWhen(false));
  TRY_WRAP(failsWhen(f), "chained");
  return ok();
}

TEST(Error, TryOnStatus) {
  EXPECT_TRUE(chain(false));
  EXPECT_EQ(chain(true).error().message(), "chained: failed");
}

}  // namespace
}  // namespace zorian
