/*
 * Calls the response writers directly with an in-memory Request and Response and compares status,
 * body and headers exactly, down to the trailing newline. No router or socket takes part: a reply
 * goes into a handler, the handler fills a Response, and the test reads it back. Most cases are
 * table rows holding a reply and the output it must give. The loops use EXPECT rather than ASSERT,
 * so one failing row doesn't hide the rows after it, and SCOPED_TRACE puts the row's name in the
 * failure.
 */
#include "core/pkg/httpserver/response_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorian::http {
namespace {

// Wraps a fixed reply in a real ResponseHandler and runs it once. The lambda holds its own copy of
// the reply, so the handler doesn't depend on the table row.
Response RunJson(JsonReply reply) {
  Handler h = ResponseHandler([reply](Request&) { return reply; });
  Request req;
  Response res;
  h(req, res);
  return res;
}

// An error never goes out with a success code here: ReplyError(200, ...) and ReplyError(0, ...)
// both turn into 500, while 400, 501 and 599 stay as given. 599 has no reason phrase, so its
// "status" field is empty but still present. Encoded bodies end in a newline; the "{}" of a
// bodiless reply does not, and 204 stays empty.
TEST(ResponseHandler, Table) {
  struct Case {
    const char* name;
    JsonReply reply;
    int status;
    std::string body;
  } cases[] = {
      {"error with 200 becomes 500", ReplyError(200, Error("no bus 7")), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"no bus 7\"}\n"},
      {"error with 0 becomes 500", ReplyError(0, Error("x")), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"x\"}\n"},
      {"error with 400", ReplyError(400, Error("invalid id")), 400,
       "{\"statusCode\":400,\"status\":\"Bad Request\",\"error\":\"invalid id\"}\n"},
      {"error with 501", ReplyError(501, Error("n/a")), 501,
       "{\"statusCode\":501,\"status\":\"Not Implemented\",\"error\":\"n/a\"}\n"},
      {"error with a code without reason", ReplyError(599, Error("odd")), 599,
       "{\"statusCode\":599,\"status\":\"\",\"error\":\"odd\"}\n"},
      {"no body 201", ReplyStatus(201), 201, "{}"},
      {"no body 200", ReplyStatus(200), 200, "{}"},
      {"no body 204", ReplyStatus(204), 204, ""},
      {"empty list", Reply(nlohmann::ordered_json::array()), 200, "[]\n"},
      {"record keeps key order", Reply(nlohmann::ordered_json{{"b", 1}, {"a", "x"}}), 200,
       "{\"b\":1,\"a\":\"x\"}\n"},
      {"less-than escaped", Reply(nlohmann::ordered_json{{"name", "a<b>&c"}}), 200,
       "{\"name\":\"a\\u003cb\\u003e\\u0026c\"}\n"},
      {"error message escaped", ReplyError(400, Error("bad <tag>")), 400,
       "{\"statusCode\":400,\"status\":\"Bad Request\",\"error\":\"bad \\u003ctag\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = RunJson(c.reply);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(ResponseHandler, OutsideTextAndUnencodableBodiesStillCarryABody) {
  struct Case {
    const char* name;
    JsonReply reply;
    int status;
    std::string body;
  } cases[] = {
      // Text from outside (a Latin-1 SSID, a decoded token) in a success
      // body and in an error message: one U+FFFD per bad byte.
      {"SSID with a Latin-1 byte",
       Reply(nlohmann::ordered_json{{"networks", {{{"ssid", "Caf\xe9"}}}}}), 200,
       "{\"networks\":[{\"ssid\":\"Caf\\ufffd\"}]}\n"},
      {"error message with bad bytes",
       ReplyError(400, Error("invalid character '\x9e\x8b' looking for value")), 400,
       "{\"statusCode\":400,\"status\":\"Bad Request\",\"error\":\"invalid character "
       "'\\ufffd\\ufffd' looking for "
       "value\"}\n"},
      // A body that no writer can encode becomes a 500 that says why.
      {"NaN with 200", Reply(nlohmann::ordered_json{{"v", std::nan("")}}, 200), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\","
       "\"error\":\"error encoding response: json: unsupported value: NaN\"}\n"},
      {"infinity with 201", Reply(nlohmann::ordered_json{1.0, HUGE_VAL}, 201), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\","
       "\"error\":\"error encoding response: json: unsupported value: +Inf\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = RunJson(c.reply);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// Calls WriteError on a Response without a handler around it, showing that the change from 201 to
// 500 happens in the writer itself.
TEST(WriteError, StatusBelow300Becomes500) {
  Response res;
  WriteError(res, 201, Error("x"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"x\"}\n");
}

// The explicit length is needed because the data contains NUL bytes. Without it the string would
// end at the first NUL, after 8 bytes instead of 16.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The content type follows the bytes, not the file name: empty content named e.bin is reported as
// text/plain. An empty string is still a file and gets both headers, while nullopt gives just the
// status. An error wins over content, so the "error 400" row sends JSON and neither file header
// although it carries a PNG and a name.
TEST(FileResponseHandler, Table) {
  struct Case {
    const char* name;
    FileReply reply;
    int status;
    std::string body;
    std::string contentType;
    std::string disposition;
  } cases[] = {
      {"png",
       {kPng, "icon.png", 200, std::nullopt},
       200,
       kPng,
       "image/png",
       "attachment; filename=icon.png"},
      {"text",
       {std::string("hello"), "a.txt", 200, std::nullopt},
       200,
       "hello",
       "text/plain; charset=utf-8",
       "attachment; filename=a.txt"},
      {"empty content",
       {std::string(), "e.bin", 200, std::nullopt},
       200,
       "",
       "text/plain; charset=utf-8",
       "attachment; filename=e.bin"},
      {"no content", {std::nullopt, "", 404, std::nullopt}, 404, "", "", ""},
      {"error 400",
       {kPng, "icon.png", 400, Error("bad")},
       400,
       "{\"statusCode\":400,\"status\":\"Bad Request\",\"error\":\"bad\"}\n",
       "",
       ""},
      {"error 200",
       {std::nullopt, "", 200, Error("bad")},
       500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"bad\"}\n",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h = FileResponseHandler([reply = c.reply](Request&) { return reply; });
    Request req;
    Response res;
    h(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Value("Content-Type"), c.contentType);
    EXPECT_EQ(res.headers.Value("Content-Disposition"), c.disposition);
  }
}

// A plain name stays bare; a space, a semicolon, a quote or an empty name forces quotes, and an
// inner quote gets a backslash. CR and LF are dropped, so a name holding "\r\nSet-Cookie: a=b"
// stays inside the one header value and cannot begin a second header line.
TEST(AttachmentDisposition, NamesTable) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"icon.png", "attachment; filename=icon.png"},
      {"My-Device_2.zod", "attachment; filename=My-Device_2.zod"},
      {"two words.zod", "attachment; filename=\"two words.zod\""},
      {"a\"b.zod", "attachment; filename=\"a\\\"b.zod\""},
      {"x\r\nSet-Cookie: a=b", "attachment; filename=\"xSet-Cookie: a=b\""},
      {"semi;colon", "attachment; filename=\"semi;colon\""},
      {"", "attachment; filename=\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.name), c.value);
  }
}

// An unknown code gives an empty string, not a substitute text; error bodies rely on this for
// codes such as 599.
TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(ReasonPhrase(299), "");
}

}  // namespace
}  // namespace zorian::http
