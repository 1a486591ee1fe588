#include "core/pkg/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zorian::json {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a
// well-formed one (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

Status WriteString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        // One replacement per bad byte; the bytes after it are read afresh,
        // so a valid sequence behind a stray byte survives.
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // '<', '>' and '&' are escaped so that a document can be embedded in
        // HTML without being read as markup.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return ok();
}

Status WriteDouble(double v, std::string& out) {
  if (std::isnan(v)) return fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Plain decimals for ordinary magnitudes, exponent form for the very small
  // and very large, each in the shortest digits that read back exactly.
  double a = std::fabs(v);
  auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                    : std::chars_format::fixed;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  if (ec != std::errc()) return fail("json: cannot format number");
  out.append(buf, end);
  return ok();
}

template <typename J>
Status WriteValue(const J& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return ok();
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return ok();
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return ok();
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return ok();
    case nlohmann::json::value_t::number_float: return WriteDouble(v.template get<double>(), out);
    case nlohmann::json::value_t::string:
      return WriteString(v.template get_ref<const std::string&>(), out);
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = WriteValue(e, out); !st) return st;
      }
      out += ']';
      return ok();
    }
    case nlohmann::json::value_t::object: {
      // ordered_json iterates in insertion order, json in sorted key order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (auto st = WriteString(it.key(), out); !st) return st;
        out += ':';
        if (auto st = WriteValue(it.value(), out); !st) return st;
      }
      out += '}';
      return ok();
    }
    case nlohmann::json::value_t::binary: return fail("json: unsupported type: binary");
    case nlohmann::json::value_t::discarded: return fail("json: unsupported type: discarded");
  }
  return fail("json: unsupported type");
}

template <typename J>
Result<std::string> WriteDocument(const J& value) {
  std::string out;
  if (auto st = WriteValue(value, out); !st) return fail(st.error());
  return out;
}

// Builds the document as the library's own reader does (a later duplicate
// key replaces the earlier value in place), but stops at the first container
// that would lie deeper than kMaxDepth, before the tree grows any further.
// The reader keeps its own nesting on the heap, so nothing here recurses.
class DepthLimitedBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  using J = nlohmann::ordered_json;

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  J root;
  std::string error;
  bool tooDeep = false;

 private:
  // Stores a value where the reader stands; its address in the tree.
  J* place(J value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    J* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(J value) {
    place(std::move(value));
    return true;
  }
  bool open(J container) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      tooDeep = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  // The containers being read, outermost first. Only the innermost one
  // grows, so the addresses of the outer ones, held in their parents, stay
  // valid.
  std::vector<J*> open_;
  J* member_ = nullptr;
};

}  // namespace

const Error ErrNestingTooDeep(fmt::format("json: document nested deeper than {} levels",
                                          kMaxDepth));

Result<std::string> Write(const nlohmann::ordered_json& value) { return WriteDocument(value); }
Result<std::string> Write(const nlohmann::json& value) { return WriteDocument(value); }

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  DepthLimitedBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::ordered_json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (builder.tooDeep) return fail(ErrNestingTooDeep);
  if (!parsed) return fail(builder.error);
  return std::move(builder.root);
}

}  // namespace zorian::json
