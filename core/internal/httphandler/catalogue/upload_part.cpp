#include "core/internal/httphandler/catalogue/upload_part.h"

#include <algorithm>
#include <stdexcept>

namespace zorian::httphandler {

namespace {
constexpr size_t kSliceBytes = 64 * 1024;
}  // namespace

PartStreamBuf::PartStreamBuf(const http::MultipartPart& part) : part_(part) {
  if (!part_.file) {
    // In memory: the stream reads the view directly.
    char* begin = const_cast<char*>(part_.data.data());
    setg(begin, begin, begin + part_.data.size());
  }
}

PartStreamBuf::int_type PartStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!part_.file || position_ >= part_.size) return traits_type::eof();
  size_t n = static_cast<size_t>(std::min<uint64_t>(kSliceBytes, part_.size - position_));
  auto slice = part_.file->Read(part_.offset + position_, n);
  // A spilled part that cannot be read to its end must not look like a
  // shorter upload: readers would store the truncated bytes as a success.
  // Thrown here, it sets badbit on an istream and reaches buffer readers.
  if (!slice) throw std::runtime_error(slice.error().message());
  if (slice->empty()) throw std::runtime_error("uploaded part ends before its announced size");
  buffer_ = std::move(*slice);
  position_ += buffer_.size();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  return traits_type::to_int_type(*gptr());
}

Result<UploadForm> ParseUploadForm(const http::Request& request) {
  auto parts = TRY_WRAP(http::ParseMultipart(request), "cannot parse multipart form");
  return UploadForm{std::move(parts)};
}

Result<const http::MultipartPart*> RequireFilePart(const UploadForm& form, std::string_view name) {
  const http::MultipartPart* part = form.Part(name);
  if (part == nullptr) return failf("multipart: no file part \"{}\" in the form", name);
  return part;
}

Result<std::string> FormValue(const UploadForm& form, std::string_view name, size_t cap) {
  const http::MultipartPart* part = form.Part(name);
  if (part == nullptr) return std::string();
  return part->Content(cap);
}

}  // namespace zorian::httphandler
