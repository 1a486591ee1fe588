#pragma once
// Nullable<C>: a list or map that also remembers whether it was ever given.
// Stored documents tell "never set" (written as null) from "set but empty"
// (written as [] or {}); a container with entries is always "set".

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorian {

template <typename C>
class Nullable : public C {
 public:
  Nullable() = default;
  Nullable(const C& c) : C(c), set_(true) {}
  Nullable(C&& c) : C(std::move(c)), set_(true) {}
  Nullable(std::initializer_list<typename C::value_type> items) : C(items), set_(true) {}

  // An empty container that is written as [] or {} rather than null.
  static Nullable Empty() {
    Nullable n;
    n.set_ = true;
    return n;
  }

  bool IsNull() const { return !set_ && this->empty(); }
  void MarkSet() { set_ = true; }
  void SetNull() {
    this->clear();
    set_ = false;
  }

  bool operator==(const Nullable& other) const {
    return IsNull() == other.IsNull() &&
           static_cast<const C&>(*this) == static_cast<const C&>(other);
  }

 private:
  bool set_ = false;
};

template <typename T>
using List = Nullable<std::vector<T>>;
template <typename V>
using Map = Nullable<std::map<std::string, V>>;

}  // namespace zorian
