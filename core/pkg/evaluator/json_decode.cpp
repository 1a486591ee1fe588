// JSON documents handed to JSON() come from devices (HTTP and TCP answers),
// so they are decoded straight into Dynamic values through the SAX interface
// with a depth limit: a hostile document can neither build a tree nor a
// recursion deeper than the evaluator allows.

#include <nlohmann/json.hpp>

#include "core/pkg/evaluator/interpreter.h"

namespace zorian::evaluator {
namespace {

class DynamicBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Dynamic()); }
  bool boolean(bool v) override { return put(Dynamic(v)); }
  bool number_integer(number_integer_t v) override { return put(Dynamic(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return put(Dynamic(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(Dynamic(v)); }
  bool string(string_t& v) override { return put(Dynamic(std::move(v))); }
  bool binary(binary_t&) override { return put(Dynamic()); }
  bool start_object(std::size_t) override { return open(Dynamic(Dynamic::Map{})); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Dynamic(Dynamic::List{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string message = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better
    // without the library's tag.
    if (!message.empty() && message[0] == '[') {
      auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    error_ = message;
    return false;
  }

  std::string error_;
  Dynamic result_;

 private:
  bool put(Dynamic v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Dynamic& top = stack_.back();
    if (top.holds<Dynamic::List>()) {
      top.get<Dynamic::List>().push_back(std::move(v));
    } else {
      top.get<Dynamic::Map>()[keys_.back()] = std::move(v);
    }
    return true;
  }
  bool open(Dynamic container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "JSON document nested too deeply";
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Dynamic done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  std::vector<Dynamic> stack_;
  std::vector<std::string> keys_;
};

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there does not
// start one (stray continuation, overlong form, surrogate, beyond U+10FFFF).
size_t validSequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Devices answer in whatever encoding they like; as the platform's JSON
// reader does, every byte that is not valid UTF-8 reads as U+FFFD.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = validSequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = validSequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

Result<Dynamic> DecodeJson(std::string_view text) {
  DynamicBuilder builder;
  bool ok = false;
  std::string replaced;
  if (!isValidUtf8(text)) {
    replaced = replaceInvalidUtf8(text);
    text = replaced;
  }
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return failf("invalid JSON document: {}", e.what());
  }
  if (!ok)
    return fail(builder.error_.empty() ? std::string("invalid JSON document") : builder.error_);
  return std::move(builder.result_);
}

}  // namespace zorian::evaluator
