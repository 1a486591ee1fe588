#pragma once
// Dynamic: a value of any of the kinds that travel between the JSON reader,
// the expression evaluator, the field buses and the stores. The kinds are
// kept apart (a 32-bit float is not a 64-bit float, an explicit int32 is not
// the platform-word int) because texts and typing rules depend on them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zorian {

class Dynamic {
 public:
  using List = std::vector<Dynamic>;
  using Map = std::map<std::string, Dynamic>;
  // The plain signed integer of the platform's word size ("int"); a kind of
  // its own, distinct from the explicit int32_t. Held in 64 bits here.
  struct Int {
    int64_t value = 0;
    bool operator==(const Int&) const = default;
  };

  using Variant =
      std::variant<std::nullptr_t, bool, double, float, std::string, List, Map, uint8_t, uint16_t,
                   uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, Int>;

  enum class Kind {
    Null,
    Bool,
    Float64,
    Float32,
    String,
    List,
    Map,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Int8,
    Int16,
    Int32,
    Int64,
    Int
  };

  Dynamic() : v_(nullptr) {}
  Dynamic(std::nullptr_t) : v_(nullptr) {}
  Dynamic(const char* s) : v_(std::string(s)) {}
  Dynamic(std::string_view s) : v_(std::string(s)) {}
  // Any of the variant's own kinds, exactly: Dynamic(2.5) is a 64-bit float,
  // Dynamic(2.5f) a 32-bit float, Dynamic(uint16_t{7}) a register value, and a
  // bare int literal an explicit int32 (use Dynamic::Int{7} for "int").
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, const char*>>>
  Dynamic(T&& v) : v_(std::forward<T>(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isNumeric() const;  // any integer or float kind

  template <typename T>
  bool holds() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& get() {
    return std::get<T>(v_);
  }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }

  const Variant& variant() const { return v_; }

  bool operator==(const Dynamic& other) const { return v_ == other.v_; }

 private:
  Variant v_;
};

// The default text form ("%v"): shortest round-trip floats with exponent
// outside -4..5 (1e+06, 1.5e-05), "<nil>", "[a b]", "map[k:v]".
std::string FormatV(const Dynamic& value);
// Shortest round-trip forms of floats as "%v" prints them.
std::string FormatFloat64(double value);
std::string FormatFloat32(float value);
// "%f": six decimals.
std::string FormatFixed6(double value);
// "%T": the name of the value's kind ("float64", "int", "[]interface {}", ...).
std::string KindName(const Dynamic& value);

}  // namespace zorian
