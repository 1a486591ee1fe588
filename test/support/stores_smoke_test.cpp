// Proves the private stores are up and reachable with the credentials the
// fixture hands out, independently of our own store code.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "test/support/test_stores.h"

namespace zorian::testing {
namespace {

TEST(Stores, MariaDbAnswersWithFixtureCredentials) {
  MariaDbEndpoint db = TestMariaDb();
  // The deleter closes the handle on each way out, including the early return of a failed ASSERT.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(mysql_real_connect(conn.get(), db.host.c_str(), db.user.c_str(), db.password.c_str(),
                                 nullptr, static_cast<unsigned>(db.port), nullptr, 0))
      << mysql_error(conn.get());
  ASSERT_EQ(mysql_query(conn.get(), "SELECT VERSION()"), 0) << mysql_error(conn.get());
  // Declared after conn, so the result is freed before its connection is closed.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(conn.get()),
                                                               &mysql_free_result);
  ASSERT_TRUE(res);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_TRUE(row && row[0]);
  // The version text names the server, which tells MariaDB from another server speaking the same
  // protocol.
  EXPECT_NE(std::string(row[0]).find("MariaDB"), std::string::npos);
}

// Host, port and user are those of the test above, so the password is the only difference.
TEST(Stores, MariaDbRefusesWrongPassword) {
  MariaDbEndpoint db = TestMariaDb();
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn(mysql_init(nullptr), &mysql_close);
  EXPECT_FALSE(mysql_real_connect(conn.get(), db.host.c_str(), db.user.c_str(), "wrong", nullptr,
                                  static_cast<unsigned>(db.port), nullptr, 0));
}

// Returns the HTTP status, or -1 when the transfer itself fails. An empty user sends the request
// without credentials.
long influxStatus(const InfluxEndpoint& influx, const std::string& path, const std::string& user,
                  const std::string& password) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string url = influx.url + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // Discards the body. Returning the full size tells curl that all was taken; a smaller number
  // would abort the transfer. The plus sign turns the lambda into a plain function pointer, which
  // a variadic call needs.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (!user.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  }
  // A refusal such as 401 still counts as a completed transfer here, so it reaches the status
  // query below.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return -1;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

TEST(Stores, InfluxAnswersAndChecksCredentials) {
  InfluxEndpoint influx = TestInflux();
  // The ping needs no login and answers 204, which has no body. The two queries differ only in the
  // password, so 200 against 401 shows that the server really checks it.
  EXPECT_EQ(influxStatus(influx, "/ping", "", ""), 204);
  EXPECT_EQ(influxStatus(influx, "/query?q=SHOW%20DATABASES", influx.user, influx.password), 200);
  EXPECT_EQ(influxStatus(influx, "/query?q=SHOW%20DATABASES", influx.user, "wrong"), 401);
}

}  // namespace
}  // namespace zorian::testing
