/*
 * Runs the account and token service against a store whose rows the tests also read or change
 * directly, under a clock, now_, that they move by hand. The usual path is to create an account,
 * sign in with Authorize and hand the resulting tokens to VerifyToken, GetUserFromAccessToken or
 * RefreshAccessToken. Split opens issued tokens to look at their claims, while Claims and Craft
 * build tokens that the service would not issue itself. Order matters around VerifyToken: a
 * successful call leaves the account confirmed in the service's cache, so later results depend on
 * how far now_ has moved and on whether the change went through the service or through Sql.
 */
#include "core/internal/service/app/auth/auth_service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/internal/service/app/auth/auth_test_support.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/jwt/jwt.h"
#include "test/support/captured_log.h"

namespace zorian::service {
namespace {

using namespace std::chrono_literals;
using testsupport::At;
using testsupport::kSigningKey;

// The first two segments of a token after decoding. The signature is left out, so nothing here
// says whether the token is genuine. The ordered JSON type keeps the claims in the order in which
// they were sent.
struct TokenParts {
  std::string header;  // the header's JSON text as it travels
  nlohmann::ordered_json claims;
};

// Expects a token with two dots and checks neither signature nor expiry. A header that cannot be
// decoded becomes an empty text, but undecodable claims make the JSON parser throw, which fails
// the test that called.
TokenParts Split(const std::string& token) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  TokenParts parts;
  parts.header = crypto::Base64UrlDecode(token.substr(0, a)).value_or("");
  // The length b - a - 1 leaves out both dots: in "ab.cde.f", a is 2 and b is 6, so three
  // characters from index 3 are taken, "cde".
  parts.claims = nlohmann::ordered_json::parse(
      crypto::Base64UrlDecode(token.substr(a + 1, b - a - 1)).value_or(""));
  return parts;
}

// A token with the given claims and header texts, signed with HS256 under
// `key`, or carrying a dummy signature when `alg` is not an HMAC one.
std::string Craft(const std::string& header, const std::string& claims, const std::string& key,
                  std::string_view alg = jwt::kHS256) {
  // The signature covers the encoded segments joined by the dot, not the raw JSON. The header is
  // taken as given and is not derived from `alg`, so the caller has to keep the two in step.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  Result<std::string> sig = jwt::HmacSigner(alg, key).Sign(input);
  // A failure to sign is not reported but replaced by the dummy text. A test that needs an
  // acceptable token must therefore pass an algorithm and key that the HMAC signer takes.
  return input + "." + crypto::Base64UrlEncode(sig ? *sig : std::string("signature"));
}

// `exp` is an absolute time in seconds since the epoch, not a lifetime, so callers add the
// lifetime to their own idea of now.
std::string Claims(const std::string& sub, const std::string& type, int64_t exp) {
  nlohmann::ordered_json c;
  c["exp"] = exp;
  c["sub"] = sub;
  c["type"] = type;
  return c.dump();
}

using AuthServiceTest = testsupport::AuthStoreTest;

TEST_F(AuthServiceTest, CreatedUserSignsInWithItsPasswordOnly) {
  ASSERT_TRUE(service_->CreateUser("alice", "Secret-1", "Alice A.", "alice@example.com", "user"));

  Result<AuthTokenBundle> tokens = service_->Authorize("alice", "Secret-1");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_FALSE(tokens->AccessToken.empty());
  EXPECT_FALSE(tokens->RefreshToken.empty());

  // Each entry is a near miss of "Secret-1": other letter case, a trailing space, nothing at all,
  // and the password one character short. Together they show that the comparison neither folds
  // case, trims nor accepts a prefix.
  for (const char* wrong : {"secret-1", "SECRET-1", "Secret-1 ", "", "Secret-"}) {
    SCOPED_TRACE(wrong);
    Result<AuthTokenBundle> refused = service_->Authorize("alice", wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == ErrInvalidPassword);
    EXPECT_EQ(refused.error().message(), "invalid password");
  }

  // Read through the store rather than the service, to see what was really written.
  Result<model::User> row = accessor_->GetUserByUsername("alice");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Name, "Alice A.");
  EXPECT_EQ(row->Email, std::optional<std::string>("alice@example.com"));
  EXPECT_FALSE(row->IsAdmin);
  // 56 characters ending in "==" mean 40 bytes: 13 full groups of three give 52 characters, and
  // the one byte left over gives two more and the two padding signs. A 20-byte SHA-1 digest leaves
  // 20 bytes for the salt.
  EXPECT_EQ(row->PasswordHash.size(), 56u);
  EXPECT_EQ(row->PasswordHash.substr(54), "==");
  EXPECT_EQ(row->PasswordHash.find("Secret-1"), std::string::npos);
}

// Authorize hands on the store's own error for an unknown name instead of turning it into
// ErrInvalidPassword, so callers have two kinds of refusal to handle.
TEST_F(AuthServiceTest, UnknownUserGivesTheStoresError) {
  Result<AuthTokenBundle> refused = service_->Authorize("nobody", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), storage::ErrNoRows));
}

TEST_F(AuthServiceTest, RoleGivesAdminOnlyForTheExactTextAdmin) {
  struct Case {
    const char* user;
    const char* role;
    bool admin;
  };
  const Case cases[] = {
      {"u1", "admin", true}, {"u2", "Admin", false}, {"u3", "ADMIN", false},
      {"u4", "user", false}, {"u5", "", false},      {"u6", "admin ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // A role text that is not known is no error: the account is created and simply gets no admin
    // right.
    ASSERT_TRUE(service_->CreateUser(c.user, "pw", "N", "", c.role));
    Result<model::User> row = service_->GetUserByUsername(c.user);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->IsAdmin, c.admin);
    // An empty e-mail is stored as an empty text, which is not the same as an absent value.
    EXPECT_EQ(row->Email, std::optional<std::string>(""));
  }
}

// The hashes differ because each one gets its own random salt. Both still verify, so the salt has
// to be recovered from the stored text, and two hashes can never be compared to find equal
// passwords.
TEST_F(AuthServiceTest, SamePasswordGivesDifferentHashes) {
  ASSERT_TRUE(service_->CreateUser("a", "same", "A", "", "user"));
  ASSERT_TRUE(service_->CreateUser("b", "same", "B", "", "user"));
  EXPECT_NE(service_->GetUserByUsername("a")->PasswordHash,
            service_->GetUserByUsername("b")->PasswordHash);
  EXPECT_TRUE(service_->Authorize("a", "same"));
  EXPECT_TRUE(service_->Authorize("b", "same"));
}

// CreateUser must not overwrite. The first password still works after the failed second call,
// whereas RestoreUser replaces an existing account on purpose.
TEST_F(AuthServiceTest, SecondAccountWithTheSameUserNameFailsInTheStore) {
  ASSERT_TRUE(service_->CreateUser("alice", "one", "A", "", "user"));
  EXPECT_FALSE(service_->CreateUser("alice", "two", "A2", "", "admin"));
  EXPECT_TRUE(service_->Authorize("alice", "one"));
}

// Pins the stored format with fixed hashes. If a change to the hashing makes this fail, accounts
// already in a store could no longer sign in.
TEST_F(AuthServiceTest, StoredHashesKeepVerifying) {
  // Written by other writers of the format (Python's hashlib and base64).
  struct Case {
    const char* user;
    const char* hash;
    const char* password;
    bool accepted;
    bool invalidPassword;  // when refused: "invalid password" or the decoder's error
  };
  const Case cases[] = {
      {"h1", "AAVCNuZGMsfTIOxBGO1MMcPIMjVPRbGLcnHX0H8HqorIcuguPVQA1u==", "secret", true, false},
      {"h2", "nxwrOk1eb3CBkqO0xdbn+AESIzQ4szOe+2pIyciQghbD0cJjZs4adQ==", "Admin123!", true, false},
      {"h3", "///////////////////////////v8zxlpPOGLCMfnk1v76ezQ5jb8g==", "", true, false},
      {"h4", "AAAAAAAAAAAAAAAAAAAAAAAAAAAfA7YbVquJyQsbowpRXTgJKq8WTg==",
       "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac", true, false},
      {"h5", "nxwrOk1eb3CBkqO0xdbn+AESIzQ4szOe+2pIyciQghbD0cJjZs4adQ==", "admin123!", false, true},
      // 30 bytes: no password fits.
      {"h6", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh", "", false, true},
      {"h7", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh", "aaaaaaaaaa", false, true},
      {"h8", "not base64 at all", "secret", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // RestoreUser stores the hash without checking it, which is how texts of the wrong length or
    // not in base64 can reach Authorize at all.
    ASSERT_TRUE(service_->RestoreUser(c.user, c.hash, "N", "", "user"));
    Result<AuthTokenBundle> tokens = service_->Authorize(c.user, c.password);
    EXPECT_EQ(bool(tokens), c.accepted);
    if (!tokens) {
      // Separates the two refusals: a hash that decodes but does not match, even one of the wrong
      // length, is ErrInvalidPassword, while a text that cannot be decoded gives a different
      // error.
      EXPECT_EQ(tokens.error() == ErrInvalidPassword, c.invalidPassword);
    }
  }
}

TEST_F(AuthServiceTest, TokensCarryExactlyTheirThreeClaims) {
  // The extra 700 ms show that `exp` is cut to whole seconds: 1700000000.7 plus 600 is written as
  // 1700000600, where rounding would give 1700000601.
  now_ = At(1700000000) + 700ms;
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  Result<AuthTokenBundle> tokens = service_->Authorize("alice", "pw");
  ASSERT_TRUE(tokens) << tokens.error().message();

  TokenParts access = Split(tokens->AccessToken);
  EXPECT_EQ(access.header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(access.claims,
            nlohmann::ordered_json::parse(R"({"exp":1700000600,"sub":"alice","type":"access"})"));
  // Needed besides the comparison above, because the JSON library treats 1700000600 and
  // 1700000600.0 as equal, and a fractional form would pass unnoticed.
  EXPECT_TRUE(access.claims["exp"].is_number_integer());

  TokenParts refresh = Split(tokens->RefreshToken);
  EXPECT_EQ(refresh.header, R"({"alg":"HS256","typ":"JWT"})");
  // The refresh token runs for 604800 seconds from the same moment: 1700000000 + 604800 =
  // 1700604800.
  EXPECT_EQ(refresh.claims,
            nlohmann::ordered_json::parse(R"({"exp":1700604800,"sub":"alice","type":"refresh"})"));

  // Signed with the key's characters as written (no base64 decoding).
  EXPECT_TRUE(jwt::Parse(tokens->AccessToken, jwt::HmacVerifier(kSigningKey), now_));
}

TEST_F(AuthServiceTest, VerifyTokenAcceptsUnexpiredAccessTokensOnly) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  AuthTokenBundle tokens = *service_->Authorize("alice", "pw");

  EXPECT_EQ(service_->VerifyToken(tokens.AccessToken), (TokenVerification{true, "alice"}));
  // The refresh token has a good signature, has not expired and names an existing account; only
  // its type keeps it from opening the API. A refusal also carries no user name.
  EXPECT_EQ(service_->VerifyToken(tokens.RefreshToken), TokenVerification{});

  now_ += 599s;
  EXPECT_TRUE(service_->VerifyToken(tokens.AccessToken).Valid);
  // The limit itself is already too late: at 599 seconds the token passes, at 600, when the clock
  // equals `exp`, it does not.
  now_ += 1s;
  EXPECT_EQ(service_->VerifyToken(tokens.AccessToken), TokenVerification{});
}

// A token of an account deleted or renamed through the service stops opening
// the API at once, although its user was confirmed by the request just
// before. The store matches user names without regard to letter case, so a
// token issued for "ALICE" names the account "alice" too.
TEST_F(AuthServiceTest, TokenOfADeletedOrRenamedAccountIsRefusedAtOnce) {
  struct Case {
    const char* name;
    const char* signIn;  // the user name given at sign-in, carried as "sub"
    std::function<Status(AuthService&)> change;
  };
  const Case cases[] = {
      {"deleted", "alice", [](AuthService& s) { return s.DeleteUser("alice"); }},
      {"deleted, signed in in other letter case", "ALICE",
       [](AuthService& s) { return s.DeleteUser("alice"); }},
      {"renamed", "alice",
       [](AuthService& s) {
         // Only the name changes. The token issued before still carries "alice", which then
         // matches no row.
         return s.UpdateUser("alice", "alicia", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This goes past the service and does not empty its cache, so a confirmation of bob from the
    // round before may still be there. That does no harm, since bob is created again before his
    // token is used.
    Sql("DELETE FROM `user`");
    ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
    ASSERT_TRUE(service_->CreateUser("bob", "pw", "B", "", "user"));
    Result<AuthTokenBundle> alice = service_->Authorize(c.signIn, "pw");
    ASSERT_TRUE(alice) << alice.error().message();
    AuthTokenBundle bob = *service_->Authorize("bob", "pw");
    // Puts the account into the cache, without which the refusal below would prove nothing about
    // emptying it. The name returned is the one in the token, "ALICE" in the second case, not the
    // spelling in the store.
    ASSERT_EQ(service_->VerifyToken(alice->AccessToken), (TokenVerification{true, c.signIn}));
    ASSERT_TRUE(service_->VerifyToken(bob.AccessToken).Valid);

    ASSERT_TRUE(c.change(*service_));
    // The clock has not moved since the confirmation, so only an emptied cache can explain the
    // refusal. Dropping just the name given to DeleteUser would not be enough: the second case
    // deletes "alice" while the token says "ALICE".
    EXPECT_EQ(service_->VerifyToken(alice->AccessToken), TokenVerification{});
    // Bob loses his confirmation along with the others, but the store still has him, so his token
    // passes after a new lookup.
    EXPECT_EQ(service_->VerifyToken(bob.AccessToken), (TokenVerification{true, "bob"}));
  }
}

// A row removed by other means than the service (a restore, a hand edit) is
// noticed once the confirmation of the last check has run out.
TEST_F(AuthServiceTest, AccountRemovedBehindTheServiceIsRefusedWithinTheCacheLifetime) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  AuthTokenBundle tokens = *service_->Authorize("alice", "pw");
  ASSERT_TRUE(service_->VerifyToken(tokens.AccessToken).Valid);

  // Deleting with SQL leaves the service unaware, so the confirmation made just above stays in its
  // cache.
  Sql("DELETE FROM `user` WHERE login = 'alice'");
  // With a lifetime of 10 seconds the confirmation still counts after 9 and no longer after 10.
  // The token itself lasts 600 seconds, so its expiry plays no part here.
  now_ += kKnownUserCacheLifetime - 1s;
  EXPECT_TRUE(service_->VerifyToken(tokens.AccessToken).Valid);
  now_ += 1s;
  EXPECT_EQ(service_->VerifyToken(tokens.AccessToken), TokenVerification{});
}

// When the user table cannot be read, a token whose account was not just
// confirmed is refused and the failure is logged; nothing of it is kept, so
// tokens pass again as soon as the store answers.
TEST_F(AuthServiceTest, StoreFailureRefusesOnlyWhileItLasts) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  ASSERT_TRUE(service_->CreateUser("bob", "pw", "B", "", "user"));
  AuthTokenBundle alice = *service_->Authorize("alice", "pw");
  AuthTokenBundle bob = *service_->Authorize("bob", "pw");
  // Only alice is confirmed before the table goes away. Bob has signed in, but signing in does not
  // put him into the cache, as his refusal below shows.
  ASSERT_TRUE(service_->VerifyToken(alice.AccessToken).Valid);

  // Renaming the table makes the lookup fail outright, which the service must keep apart from a
  // lookup that finds no such user.
  Sql("RENAME TABLE `user` TO user_away");
  std::string text;
  {
    // The capture lives only in this block, so its text is copied out before the block ends.
    testing::CapturedLog capture;
    EXPECT_EQ(service_->VerifyToken(bob.AccessToken), TokenVerification{});
    EXPECT_EQ(service_->VerifyToken(alice.AccessToken), (TokenVerification{true, "alice"}));
    text = capture.Text();
  }
  EXPECT_NE(text.find("could not be read"), std::string::npos) << text;
  EXPECT_NE(text.find("user=bob"), std::string::npos) << text;
  // Looking for the first 20 characters rather than the whole token also catches a log line that
  // shortens it.
  EXPECT_EQ(text.find(bob.AccessToken.substr(0, 20)), std::string::npos);
  // Alice's confirmation has now run out while the table is still away, so she is refused as well.
  now_ += kKnownUserCacheLifetime;
  EXPECT_EQ(service_->VerifyToken(alice.AccessToken), TokenVerification{});

  Sql("RENAME TABLE user_away TO `user`");
  // The clock stands still between the failure and this call. Had the failed lookup been
  // remembered as "no such user", bob would still be refused here.
  EXPECT_EQ(service_->VerifyToken(bob.AccessToken), (TokenVerification{true, "bob"}));
  EXPECT_EQ(service_->VerifyToken(alice.AccessToken), (TokenVerification{true, "alice"}));
}

TEST_F(AuthServiceTest, RefusesForeignAndMalformedTokens) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  const int64_t now = 1700000000;
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // A real key and a real ES256 signature make sure that the token is refused for its algorithm
  // and not for a broken signature.
  Result<crypto::EcPrivateKey> ecKey = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(ecKey);
  nlohmann::ordered_json aliceAccess =
      nlohmann::ordered_json::parse(Claims("alice", "access", now + 600));
  std::string es256 = *jwt::Encode(aliceAccess, jwt::Es256Signer(*ecKey));
  std::string good = Craft(hs256, Claims("alice", "access", now + 600), kSigningKey);

  struct Case {
    const char* name;
    std::string token;
    std::string error;  // exact message; empty: any refusal
  };
  // Each token is wrong in one chosen way, so that its message points to one check. The `iat` and
  // `nbf` cases, for example, lie 60 seconds ahead of now while `exp` is still good. The RS256
  // case carries a dummy signature and yet reports the signing method, so the algorithm is checked
  // before the signature.
  const Case cases[] = {
      {"another key", Craft(hs256, Claims("alice", "access", now + 600), "another-key"),
       "signature is invalid"},
      {"RS256",
       Craft(R"({"alg":"RS256","typ":"JWT"})", Claims("alice", "access", now + 600), kSigningKey,
             "RS256"),
       "unexpected signing method: RS256"},
      {"ES256 with a real signature", es256, "unexpected signing method: ES256"},
      {"none",
       Craft(R"({"alg":"none","typ":"JWT"})", Claims("alice", "access", now + 600), "", "none"),
       "unexpected signing method: none"},
      {"none without signature",
       crypto::Base64UrlEncode(R"({"alg":"none"})") + "." +
           crypto::Base64UrlEncode(Claims("alice", "access", now + 600)) + ".",
       "unexpected signing method: none"},
      {"expired", Craft(hs256, Claims("alice", "access", now - 1), kSigningKey),
       "Token is expired"},
      {"expires now", Craft(hs256, Claims("alice", "access", now), kSigningKey),
       "Token is expired"},
      {"issued in the future",
       Craft(hs256, R"({"exp":1700000600,"iat":1700000060,"sub":"alice","type":"access"})",
             kSigningKey),
       "Token used before issued"},
      {"not valid yet",
       Craft(hs256, R"({"exp":1700000600,"nbf":1700000060,"sub":"alice","type":"access"})",
             kSigningKey),
       "Token is not valid yet"},
      {"claims an array", Craft(hs256, R"(["alice","access"])", kSigningKey), "invalid token"},
      {"claims a text", Craft(hs256, R"("alice")", kSigningKey), "invalid token"},
      {"no expiry", Craft(hs256, R"({"sub":"alice","type":"access"})", kSigningKey),
       "invalid token"},
      {"no expiry, refresh", Craft(hs256, R"({"sub":"alice","type":"refresh"})", kSigningKey),
       "invalid token"},
      {"one segment", "abc", "token contains an invalid number of segments"},
      {"bad base64", "ab$c.def.ghi", ""},
      {"bad JSON", Craft("{\"alg\":", Claims("alice", "access", now + 600), kSigningKey), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = At(now);
    EXPECT_EQ(service_->VerifyToken(c.token), TokenVerification{});
    // VerifyToken gives no reason for a refusal, so the messages are read from the two methods
    // that return an error.
    Result<model::User> user = service_->GetUserFromAccessToken(c.token);
    ASSERT_FALSE(user);
    if (!c.error.empty()) {
      EXPECT_EQ(user.error().message(), c.error);
    }
    Result<AuthTokenBundle> refreshed = service_->RefreshAccessToken(c.token);
    ASSERT_FALSE(refreshed);
    if (!c.error.empty()) {
      // Most of these tokens are of type "access", yet the message is not "invalid refresh token".
      // The checks of signature, times and expiry must therefore come before the check of the
      // type, and moving the type check forward would change these messages.
      EXPECT_EQ(refreshed.error().message(), c.error);
    }
  }

  // The control: the same construction with the right key is accepted.
  now_ = At(now);
  EXPECT_EQ(service_->VerifyToken(good), (TokenVerification{true, "alice"}));
}

// The service issues HS256 only but accepts HS384 and HS512 under the same key. The headers here
// also lack "typ", which is not required.
TEST_F(AuthServiceTest, AcceptsTheWholeHmacFamilyUnderTheSigningKey) {
  ASSERT_TRUE(service_->CreateUser("bob", "pw", "B", "", "user"));
  for (std::string_view alg : {jwt::kHS256, jwt::kHS384, jwt::kHS512}) {
    SCOPED_TRACE(alg);
    std::string token = Craft("{\"alg\":\"" + std::string(alg) + "\"}",
                              Claims("bob", "access", 1700000600), kSigningKey, alg);
    EXPECT_EQ(service_->VerifyToken(token), (TokenVerification{true, "bob"}));
  }
}

TEST_F(AuthServiceTest, TokenTypesAreNotInterchangeable) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  AuthTokenBundle tokens = *service_->Authorize("alice", "pw");

  Result<model::User> fromRefresh = service_->GetUserFromAccessToken(tokens.RefreshToken);
  ASSERT_FALSE(fromRefresh);
  // The two directions report different errors: a refresh token used as an access token is
  // ErrInvalidToken, an access token used for refreshing is ErrInvalidRefreshToken.
  EXPECT_TRUE(fromRefresh.error() == ErrInvalidToken);

  Result<AuthTokenBundle> refreshWithAccess = service_->RefreshAccessToken(tokens.AccessToken);
  ASSERT_FALSE(refreshWithAccess);
  EXPECT_TRUE(refreshWithAccess.error() == ErrInvalidRefreshToken);
  EXPECT_EQ(refreshWithAccess.error().message(), "invalid refresh token");

  struct Case {
    const char* name;
    std::string claims;
  };
  // These tokens are correctly signed and not expired, so the claims alone decide. The type is
  // compared with regard to letter case, and a number is not turned into text, neither for "type"
  // nor for "sub".
  const Case odd[] = {
      {"no type", R"({"exp":1700000600,"sub":"alice"})"},
      {"type not a text", R"({"exp":1700000600,"sub":"alice","type":1})"},
      {"other type", R"({"exp":1700000600,"sub":"alice","type":"Access"})"},
      {"no sub", R"({"exp":1700000600,"type":"access"})"},
      {"sub not a text", R"({"exp":1700000600,"sub":7,"type":"access"})"},
  };
  for (const Case& c : odd) {
    SCOPED_TRACE(c.name);
    std::string token = Craft(R"({"alg":"HS256"})", c.claims, kSigningKey);
    EXPECT_EQ(service_->VerifyToken(token), TokenVerification{});
    Result<model::User> user = service_->GetUserFromAccessToken(token);
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error() == ErrInvalidToken);
  }
}

// The token supplies only the user name; full name and admin right come from the row as it is at
// the time of the call.
TEST_F(AuthServiceTest, GetUserFromAccessTokenReadsTheStore) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "Alice", "a@x", "admin"));
  AuthTokenBundle tokens = *service_->Authorize("alice", "pw");
  Result<model::User> user = service_->GetUserFromAccessToken(tokens.AccessToken);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Name, "Alice");
  EXPECT_TRUE(user->IsAdmin);

  ASSERT_TRUE(service_->DeleteUser("alice"));
  Result<model::User> gone = service_->GetUserFromAccessToken(tokens.AccessToken);
  ASSERT_FALSE(gone);
  // The token is still sound after the deletion, so the refusal comes from the lookup and carries
  // the store's error, not ErrInvalidToken.
  EXPECT_TRUE(is(gone.error(), storage::ErrNoRows));
}

TEST_F(AuthServiceTest, RefreshIssuesAFreshPairForAnExistingUser) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  AuthTokenBundle first = *service_->Authorize("alice", "pw");

  now_ += 3600s;  // the access token has expired, the refresh token has not
  EXPECT_FALSE(service_->VerifyToken(first.AccessToken).Valid);
  Result<AuthTokenBundle> second = service_->RefreshAccessToken(first.RefreshToken);
  ASSERT_TRUE(second) << second.error().message();
  // Both new lifetimes count from the moment of refreshing, not from the first sign-in: 1700004200
  // for access and 1700608400 for refresh. A client that refreshes in time can therefore go on
  // without the password.
  EXPECT_EQ(Split(second->AccessToken).claims["exp"], 1700000000 + 3600 + 600);
  EXPECT_EQ(Split(second->RefreshToken).claims["exp"], 1700000000 + 3600 + 604800);
  EXPECT_EQ(service_->VerifyToken(second->AccessToken), (TokenVerification{true, "alice"}));

  // Set from the start time, not added to now_, so that the clock stands exactly at the `exp` of
  // the first refresh token, 1700604800.
  now_ = At(1700000000) + 604800s;
  Result<AuthTokenBundle> late = service_->RefreshAccessToken(first.RefreshToken);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Token is expired");
}

TEST_F(AuthServiceTest, RefreshIsRefusedForAUserThatNoLongerExists) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  ASSERT_TRUE(service_->CreateUser("carol", "pw", "C", "", "user"));
  AuthTokenBundle alice = *service_->Authorize("alice", "pw");
  AuthTokenBundle carol = *service_->Authorize("carol", "pw");

  ASSERT_TRUE(service_->DeleteUser("alice"));
  Result<AuthTokenBundle> deleted = service_->RefreshAccessToken(alice.RefreshToken);
  ASSERT_FALSE(deleted);
  // A missing account is reported here as ErrInvalidRefreshToken, unlike GetUserFromAccessToken,
  // which hands on the store's error.
  EXPECT_TRUE(deleted.error() == ErrInvalidRefreshToken);

  // Renaming counts like deleting: the refresh token still says "carol", and no row has that name
  // any more.
  ASSERT_TRUE(service_->UpdateUser("carol", "caroline", std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt));
  Result<AuthTokenBundle> renamed = service_->RefreshAccessToken(carol.RefreshToken);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error() == ErrInvalidRefreshToken);
}

TEST_F(AuthServiceTest, UpdateUserReplacesOnlyThePresentFields) {
  ASSERT_TRUE(service_->CreateUser("alice", "old-pw", "Alice", "a@x", "user"));
  model::User before = *service_->GetUserByUsername("alice");

  ASSERT_TRUE(service_->UpdateUser("alice", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   "admin"));
  model::User promoted = *service_->GetUserByUsername("alice");
  EXPECT_TRUE(promoted.IsAdmin);
  // An absent password must leave the hash untouched. Even hashing the same password again would
  // change it, because of the new salt.
  EXPECT_EQ(promoted.PasswordHash, before.PasswordHash);
  EXPECT_EQ(promoted.Name, "Alice");
  EXPECT_EQ(promoted.Email, std::optional<std::string>("a@x"));
  EXPECT_TRUE(service_->Authorize("alice", "old-pw"));

  // A present value is written even when it is empty, so "" clears the e-mail. "Admin" is a
  // present role but not the exact text "admin", so it takes the admin right away.
  ASSERT_TRUE(service_->UpdateUser("alice", "alicia", "new-pw", "Alicia", "", "Admin"));
  EXPECT_TRUE(is(service_->GetUserByUsername("alice").error(), storage::ErrNoRows));
  model::User after = *service_->GetUserByUsername("alicia");
  // The same ID shows that the row was changed in place and not deleted and added again under the
  // new name.
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.Name, "Alicia");
  EXPECT_EQ(after.Email, std::optional<std::string>(""));
  EXPECT_FALSE(after.IsAdmin);
  EXPECT_NE(after.PasswordHash, before.PasswordHash);
  EXPECT_TRUE(service_->Authorize("alicia", "new-pw"));
  EXPECT_TRUE(service_->Authorize("alicia", "old-pw").error() == ErrInvalidPassword);

  // The same password again gets a fresh salt.
  ASSERT_TRUE(service_->UpdateUser("alicia", std::nullopt, "new-pw", std::nullopt, std::nullopt,
                                   std::nullopt));
  EXPECT_NE(service_->GetUserByUsername("alicia")->PasswordHash, after.PasswordHash);

  // Updating an unknown user is an error, whereas deleting one succeeds.
  Status missing =
      service_->UpdateUser("nobody", std::nullopt, std::nullopt, "N", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), storage::ErrNoRows));
}

TEST_F(AuthServiceTest, RestoreUserAddsOrOverwritesWithTheHashAsGiven) {
  const std::string restored =
      "AAVCNuZGMsfTIOxBGO1MMcPIMjVPRbGLcnHX0H8HqorIcuguPVQA1u==";  // "secret"
  ASSERT_TRUE(service_->CreateUser("alice", "mine", "Alice", "a@x", "user"));
  model::User before = *service_->GetUserByUsername("alice");

  ASSERT_TRUE(service_->RestoreUser("alice", restored, "Alice R.", "r@x", "admin"));
  model::User after = *service_->GetUserByUsername("alice");
  EXPECT_EQ(after.ID, before.ID);
  // The hash is kept character for character. Treating it as a password and hashing it again would
  // lock the restored account out.
  EXPECT_EQ(after.PasswordHash, restored);
  EXPECT_EQ(after.Name, "Alice R.");
  EXPECT_EQ(after.Email, std::optional<std::string>("r@x"));
  EXPECT_TRUE(after.IsAdmin);
  EXPECT_TRUE(service_->Authorize("alice", "secret"));
  EXPECT_FALSE(service_->Authorize("alice", "mine"));

  // The same call adds an account when the name is new, so a restore need not ask first whether
  // the user exists.
  ASSERT_TRUE(service_->RestoreUser("dave", restored, "Dave", "", "user"));
  model::User dave = *service_->GetUserByUsername("dave");
  EXPECT_EQ(dave.PasswordHash, restored);
  EXPECT_EQ(dave.Email, std::optional<std::string>(""));
  EXPECT_TRUE(service_->Authorize("dave", "secret"));

  Result<std::vector<model::User>> users = service_->GetUsers();
  ASSERT_TRUE(users);
  // Two rows, alice and dave: restoring alice replaced her row instead of adding another.
  EXPECT_EQ(users->size(), 2u);
}

TEST_F(AuthServiceTest, DeleteAndListPassThroughToTheStore) {
  Result<std::vector<model::User>> none = service_->GetUsers();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(service_->CreateUser("a", "pw", "A", "", "user"));
  ASSERT_TRUE(service_->CreateUser("b", "pw", "B", "", "admin"));
  EXPECT_EQ(service_->GetUsers()->size(), 2u);

  EXPECT_TRUE(service_->DeleteUser("a"));
  // Deleting an account that is already gone, or never was there, still succeeds, so a caller may
  // repeat the call but cannot learn from it whether a row was removed.
  EXPECT_TRUE(service_->DeleteUser("a"));
  EXPECT_TRUE(service_->DeleteUser("never-existed"));
  Result<std::vector<model::User>> left = service_->GetUsers();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Username, "b");
}

TEST_F(AuthServiceTest, LogoutOnlyWritesALogLineWithoutTheToken) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  AuthTokenBundle tokens = *service_->Authorize("alice", "pw");
  std::string text;
  {
    testing::CapturedLog capture;
    EXPECT_TRUE(service_->Logout(tokens.AccessToken));
    text = capture.Text();
  }
  EXPECT_NE(text.find("logged out"), std::string::npos) << text;
  EXPECT_EQ(text.find(tokens.AccessToken.substr(0, 20)), std::string::npos);
  // Nothing is revoked.
  EXPECT_TRUE(service_->VerifyToken(tokens.AccessToken).Valid);
}

TEST_F(AuthServiceTest, EmptySigningKeyIssuesAndAcceptsNothing) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  // The account exists and the password is right, so the refusal comes from the missing key, as
  // the message confirms.
  auto unkeyed = MakeService("");
  Result<AuthTokenBundle> tokens = unkeyed->Authorize("alice", "pw");
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message(), "token signing key is empty");
  std::string token = Craft(R"({"alg":"HS256"})", Claims("alice", "access", 1700000600), "x");
  EXPECT_FALSE(unkeyed->VerifyToken(token).Valid);
}

// Eight threads share one service for ten rounds each. Those with odd `t` use the right password
// and those with even `t` a wrong one, so 40 sign-ins should succeed and 40 fail. No thread moves
// now_, which they all depend on through the service's clock.
TEST_F(AuthServiceTest, ManyRequestTasksAtOnce) {
  ASSERT_TRUE(service_->CreateUser("alice", "pw", "A", "", "user"));
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it while the threads start. The rest is held
    // by reference, which holds good only because the threads are joined before this function
    // ends.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Result<AuthTokenBundle> tokens = service_->Authorize("alice", t % 2 ? "pw" : "wrong");
        bool expected = t % 2 == 1;
        if (bool(tokens) != expected) ++failures;
        if (tokens &&
            service_->VerifyToken(tokens->AccessToken) != TokenVerification{true, "alice"}) {
          ++failures;
        }
        if (tokens && !service_->RefreshAccessToken(tokens->RefreshToken)) ++failures;
      }
    });
  }
  // All threads must be joined before the count is read, and before the vector is destroyed, since
  // destroying a thread that was not joined ends the program.
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zorian::service
