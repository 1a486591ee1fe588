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
  bool number_unsigned(number_unsigned_t v) override { return put(Dynamic(static_cast<double>(v))); }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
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

}  // namespace

Result<Dynamic> DecodeJson(std::string_view text) {
  DynamicBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    return failf("invalid JSON document: {}", e.what());
  }
  if (!ok) return fail(builder.error_.empty() ? std::string("invalid JSON document") : builder.error_);
  return std::move(builder.result_);
}

}  // namespace zorian::evaluator
