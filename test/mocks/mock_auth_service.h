/*
 * Answers the auth calls with whatever a test sets, and records them for its expectations. No
 * state links the methods: a token handed out by Authorize means nothing to VerifyToken or
 * GetUserFromAccessToken until the test scripts those too.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/auth_service.h"

namespace zorian::testing {

class MockAuthService : public service::AuthService {
 public:
  MOCK_METHOD(Result<service::AuthTokenBundle>, Authorize, (const std::string&, const std::string&),
              (override));
  // The four strings share one type, so matchers in the wrong order still compile; take the order
  // from the interface.
  MOCK_METHOD(Status, CreateUser,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const service::UserRole&),
              (override));
  MOCK_METHOD(Status, DeleteUser, (const std::string&), (override));
  MOCK_METHOD(Result<model::User>, GetUserByUsername, (const std::string&), (override));
  MOCK_METHOD(Result<model::User>, GetUserFromAccessToken, (const std::string&), (override));
  MOCK_METHOD(Result<std::vector<model::User>>, GetUsers, (), (override));
  MOCK_METHOD(Status, Logout, (const std::string&), (override));
  MOCK_METHOD(Result<service::AuthTokenBundle>, RefreshAccessToken, (const std::string&),
              (override));
  // Takes the same parameters as CreateUser, but an expectation on one is not met by a call to the
  // other.
  MOCK_METHOD(Status, RestoreUser,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const service::UserRole&),
              (override));
  // Each optional can be matched as std::nullopt or as a value; an empty string is a value, not an
  // absent one.
  MOCK_METHOD(Status, UpdateUser,
              (const std::string&, const std::optional<std::string>&,
               const std::optional<std::string>&, const std::optional<std::string>&,
               const std::optional<std::string>&, const std::optional<service::UserRole>&),
              (override));
  MOCK_METHOD(service::TokenVerification, VerifyToken, (const std::string&), (override));
};

}  // namespace zorian::testing
