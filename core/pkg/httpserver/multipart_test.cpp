/*
 * Checks the multipart parser on hand-written bodies, first in memory and then from a temporary
 * file. The in-memory tests cover part fields, error messages, the part limit and quoted
 * parameters. The file tests build a form with Form, put it on disk with OnDisk and aim at the
 * windowed delimiter search, comparing the result with the in-memory parse or expecting an error.
 */
#include "core/pkg/httpserver/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zorian::http {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

TEST(ParseMultipart, FieldsAndFiles) {
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"overwrite\"\r\n"
      "\r\n"
      "true\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../etc/pack.tar\"\r\n"
      "Content-Type: application/x-tar\r\n"
      "\r\n"
      "bin\r\nXary--XyZnot-a-delimiter\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // A NUL inside the literal would end the string during construction, so the X is a placeholder
  // overwritten here.
  body[body.find("Xary")] = '\0';
  auto parts = ParseMultipart(kType, body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "overwrite");
  EXPECT_EQ((*parts)[0].fileName, "");
  EXPECT_EQ((*parts)[0].data, "true");
  const MultipartPart* file = FindPart(*parts, "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName, "pack.tar");
  EXPECT_EQ(file->contentType, "application/x-tar");
  // The length is explicit because of the NUL: 5 bytes of "bin\r\n", the NUL, "ary", the 5 bytes
  // of "--XyZ" and 15 more make 29. That "--XyZ" has no line break before it and so stays content.
  EXPECT_EQ(file->data, std::string_view("bin\r\n\0ary--XyZnot-a-delimiter", 29));
  EXPECT_EQ(FindPart(*parts, "missing"), nullptr);
}

TEST(ParseMultipart, ErrorsTable) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string error;
  } cases[] = {
      {"not multipart", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"no delimiter", kType, "nothing here", "multipart: NextPart: EOF"},
      {"unterminated part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       "multipart: NextPart: EOF"},
      {"bad header line", kType, "--XyZ\r\nbroken\r\n\r\nabc\r\n--XyZ--",
       "multipart: NextPart: malformed MIME header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ParseMultipart(c.type, c.body);
    // Stops the whole test at the first row that parses, since there would be no error to compare.
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().message(), c.error);
  }
}

TEST(ParseMultipart, PartCountIsCapped) {
  std::string body;
  for (int i = 0; i < 5; ++i)
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  body += "--XyZ--\r\n";
  EXPECT_TRUE(ParseMultipart(kType, body, {.maxParts = 5}));
  // The fifth part's headers are met with four parts already stored, which trips the limit.
  auto capped = ParseMultipart(kType, body, {.maxParts = 4});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "multipart: too many parts");
}

TEST(ParseMediaType, QuotedParameters) {
  // Unescaped, the boundary value reads "a b\"c", so this covers a blank and an escaped quote
  // inside quotes, as well as the lower-casing of type and names.
  auto media = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\\\"c\"; charset=utf-8");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "multipart/form-data");
  EXPECT_EQ(media->Param("boundary"), "a b\"c");
  EXPECT_EQ(media->Param("charset"), "utf-8");
  EXPECT_FALSE(ParseMediaType("text/plain; a=\"open"));
}

}  // namespace
}  // namespace zorian::http

namespace zorian::http {
namespace {

std::shared_ptr<const BodyFile> OnDisk(const std::string& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  // The second descriptor keeps the unnamed temporary file alive after fclose closes the first.
  int fd = ::dup(fileno(f));
  std::fclose(f);
  return std::make_shared<BodyFile>(fd, bytes.size());
}

std::string Form(const std::string& fileBytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zob\"\r\n\r\n" +
         fileBytes + "\r\n--XyZ--\r\n";
}

// The delimiter after the file part falls on every position around the
// edge of the scan window.
TEST(ParseMultipartFile, SameAsInMemoryAcrossWindowEdges) {
  // The 7-byte delimiter starts at 65536 + shift within the scan. Up to -7 it ends before the 64
  // KiB edge, from -6 to -1 it straddles it and is caught by the overlap, and from 0 on it needs
  // the second window.
  for (int shift = -12; shift <= 12; ++shift) {
    SCOPED_TRACE(shift);
    // The scan of the part starts at its first byte, so the window edge is
    // 64 KiB into the part.
    size_t fileSize = static_cast<size_t>(64 * 1024 + shift);
    std::string content(fileSize, 'q');
    // Varying bytes make a range that is off by a little compare unequal, which a run of one
    // letter would hide.
    for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
    std::string body = Form(content);
    auto memory = ParseMultipart(kType, std::string_view(body));
    auto disk = ParseMultipart(kType, OnDisk(body));
    ASSERT_TRUE(memory);
    ASSERT_TRUE(disk) << disk.error().message();
    ASSERT_EQ(disk->size(), 2u);
    const MultipartPart* file = FindPart(*disk, "file");
    ASSERT_NE(file, nullptr);
    EXPECT_NE(file->file, nullptr);
    EXPECT_EQ(file->size, content.size());
    EXPECT_EQ(file->Content(1 << 20).value(), content);
    EXPECT_EQ(FindPart(*memory, "file")->Content(1 << 20).value(), content);
    EXPECT_EQ(FindPart(*disk, "note")->Content(16).value(), "hello");
    // A cap one byte below the part's size must be refused.
    EXPECT_FALSE(file->Content(content.size() - 1));
  }
}

TEST(ParseMultipartFile, TruncatedUploadIsAnError) {
  std::string body = Form(std::string(200000, 'z'));
  // The form ends in 11 bytes, "\r\n--XyZ--\r\n", so cutting 12 removes the whole closing
  // delimiter and one content byte. The search then runs through four windows to the end of the
  // file without a match.
  body.resize(body.size() - 12);
  auto parts = ParseMultipart(kType, OnDisk(body));
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "multipart: NextPart: EOF");
}

}  // namespace
}  // namespace zorian::http
