// Fuzzes the multipart/form-data parser, with the body in memory and spilled
// to a file as large uploads are. The input is the Content-Type value, a NUL
// byte, then the body.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/pkg/httpserver/multipart.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;

void Touch(const std::vector<http::MultipartPart>& parts) {
  for (const auto& part : parts) (void)part.Content(64 * 1024);
  (void)http::FindPart(parts, "file");
}

std::shared_ptr<const http::BodyFile> Spill(std::string_view body) {
  char name[] = "/tmp/zorian-multipart-fuzz-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  ::unlink(name);
  if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
  return std::make_shared<http::BodyFile>(fd, body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::string_view contentType = input.Part();
  std::string_view body = input.Rest();
  fuzz::OnWorkerStack([&] {
    (void)http::ParseMediaType(contentType);
    auto inMemory = http::ParseMultipart(contentType, body, {.maxParts = 64});
    if (inMemory) Touch(*inMemory);
    auto onDisk = http::ParseMultipart(contentType, Spill(body), {.maxParts = 64});
    if (onDisk) Touch(*onDisk);
    // Both forms of the body are one form.
    if (inMemory.has_value() != onDisk.has_value()) std::abort();
    if (inMemory && inMemory->size() != onDisk->size()) std::abort();
  });
  return 0;
}
