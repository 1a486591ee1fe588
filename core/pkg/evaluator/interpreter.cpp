/*
 * Evaluates parsed expression trees and runs JSON paths over decoded documents. Evaluate is the
 * single entry for every node: it charges a step, dispatches on the node's kind and charges the
 * size of the result, and operands recurse through it again. Paths are walked by PathSelector with
 * pointers into the document, and values are copied only once the selection is complete. Filters
 * inside a path call back into Evaluate with the element as current value, so both halves share
 * one budget.
 */
#include "core/pkg/evaluator/interpreter.h"

#include <charconv>

namespace zorian::evaluator {
namespace {

// Approximate bytes held by a value: what copying it costs.
uint64_t deepSize(const Dynamic& v) {
  // Each value counts 16 bytes plus its text, and containers add their contents: a list of "ab"
  // and a number costs 16 + 18 + 16 = 50.
  uint64_t size = 16;
  if (const auto* s = v.getIf<std::string>()) {
    size += s->size();
  } else if (const auto* list = v.getIf<Dynamic::List>()) {
    for (const auto& item : *list) size += deepSize(item);
  } else if (const auto* map = v.getIf<Dynamic::Map>()) {
    for (const auto& [k, item] : *map) size += k.size() + deepSize(item);
  }
  return size;
}

// The shared truth test for coalescing, conditionals and path filters. Only null and false fail
// it; 0, empty text and empty lists pass.
bool isFalseOrNull(const Dynamic& v) {
  if (v.isNull()) return true;
  const bool* b = v.getIf<bool>();
  return b && !*b;
}

// Turns a computed key into lookup text. A number such as 1 becomes "1", which serves both as a
// map key and, through listIndex, as a list position.
std::string keyText(const Dynamic& key) {
  if (const auto* s = key.getIf<std::string>()) return *s;
  return FormatV(key);
}

// A list index as the platform's integer reader takes it: decimal, optional
// sign, nothing else.
std::optional<int64_t> listIndex(const std::string& key) {
  int64_t v = 0;
  const char* first = key.data();
  const char* last = key.data() + key.size();
  // from_chars accepts a minus but no plus, so a plus is stepped over by hand.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Rejects an empty key, a lone sign, a number beyond 64 bits and trailing text; for "1.5"
  // parsing stops at the dot, short of the end.
  if (first == last || ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// Follows a parameter through its selectors by pointer, so large intermediate containers are not
// copied; only the final value is. The path text grows alongside so that an error names the place
// where the walk stopped, for example "unknown parameter a.b" even if more selectors follow.
Result<Dynamic> selectMember(const Node& node, EvalContext& ctx) {
  auto found = ctx.parameters.find(node.name);
  if (found == ctx.parameters.end()) return failf("unknown parameter {}", node.name);
  const Dynamic* value = &found->second;
  std::string path = node.name;
  for (const auto& selector : node.children) {
    Dynamic key = TRY(Evaluate(*selector, ctx));
    std::string k = keyText(key);
    path += '.';
    path += k;
    const Dynamic* next = nullptr;
    if (const auto* map = value->getIf<Dynamic::Map>()) {
      auto it = map->find(k);
      if (it != map->end()) next = &it->second;
    } else if (const auto* list = value->getIf<Dynamic::List>()) {
      auto index = listIndex(k);
      // Negative positions are not counted from the end here, unlike indexes in a JSON path.
      if (index && *index >= 0 && static_cast<uint64_t>(*index) < list->size()) {
        next = &(*list)[static_cast<size_t>(*index)];
      }
    }
    if (!next) return failf("unknown parameter {}", path);
    value = next;
  }
  return *value;
}

Result<Dynamic> evaluateUnary(const Node& node, EvalContext& ctx) {
  Dynamic v = TRY(Evaluate(*node.children[0], ctx));
  switch (node.unary) {
    case UnaryOp::Negate: {
      auto n = ToNumber(v);
      if (!n) return failf("unexpected {}({}) expected number", FormatV(v), KindName(v));
      return Dynamic(-*n);
    }
    case UnaryOp::BitNot: {
      auto n = ToNumber(v);
      if (!n) return failf("unexpected {} expected number", KindName(v));
      // The operand is truncated to a 64-bit integer, inverted and returned as a double: 5 gives
      // -6.
      return Dynamic(static_cast<double>(~TruncateToInt64(*n)));
    }
    case UnaryOp::Not: {
      auto b = ToBool(v);
      if (!b) return failf("unexpected {}({}) expected bool", FormatV(v), KindName(v));
      return Dynamic(!*b);
    }
  }
  return fail("invalid unary operator");
}

// Evaluates the left side first and the right side only if the operator still needs it. An error
// on the right therefore stays hidden when the left side decides the result.
Result<Dynamic> evaluateBinary(const Node& node, EvalContext& ctx) {
  Dynamic left = TRY(Evaluate(*node.children[0], ctx));
  switch (node.binary) {
    case BinaryOp::Coalesce:
      if (!isFalseOrNull(left)) return left;
      return Evaluate(*node.children[1], ctx);
    case BinaryOp::Or:
      // Only an actual bool can short-circuit. Any other kind goes on to ApplyBinary together with
      // the right side.
      if (const bool* b = left.getIf<bool>(); b && *b) return left;
      break;
    case BinaryOp::And:
      if (const bool* b = left.getIf<bool>(); b && !*b) return left;
      break;
    default: break;
  }
  Dynamic right = TRY(Evaluate(*node.children[1], ctx));
  if (node.binary == BinaryOp::Match || node.binary == BinaryOp::NotMatch) {
    // Matching cost depends on the length of both operands, so it is charged before ApplyBinary
    // runs.
    TRY(ctx.budget.chargeBytes(deepSize(left) + deepSize(right)));
  }
  if (node.binary == BinaryOp::In) {
    const auto* list = right.getIf<Dynamic::List>();
    if (!list)
      return failf("expected type []interface {{}} for in operator but got {}", KindName(right));
    // The full list length is paid up front, even if the first item matches.
    TRY(ctx.budget.charge(list->size()));
    for (const auto& item : *list) {
      if (item == left) return Dynamic(true);
    }
    return Dynamic(false);
  }
  return ApplyBinary(node.binary, left, right);
}

// Charges the budget for copying a value out of a document.
Status chargeCopy(const Dynamic& value, Budget& budget) {
  // One unit for this value, then one for every value nested in it: {"a": [1, 2]} costs four.
  TRY(budget.charge());
  if (const auto* list = value.getIf<Dynamic::List>()) {
    for (const auto& item : *list) TRY(chargeCopy(item, budget));
  } else if (const auto* map = value.getIf<Dynamic::Map>()) {
    for (const auto& [k, item] : *map) TRY(chargeCopy(item, budget));
  }
  return ok();
}

// Carries out one path query. It keeps references to the document and the budget, so both must
// outlive it, and the document must not change while pointers into it are held.
class PathSelector {
 public:
  PathSelector(const Dynamic& root, Budget& budget) : root_(root), budget_(budget) {}

  Result<Dynamic> select(const JsonPath& path, const Dynamic& start) {
    // The values selected so far; each segment maps this set to the next one.
    std::vector<const Dynamic*> current{&start};
    bool strict = true;
    for (const auto& segment : path.segments) {
      // A plain segment names exactly one place, by one key or one index.
      bool plain = !segment.recursive && segment.type == PathSegment::Type::Items &&
                   segment.items.size() == 1 && segment.items[0].type != PathItem::Type::Slice;
      // Strictness is lost for good at the first segment that is not plain. Until then a missing
      // key is an error; afterwards it just selects nothing, since some matches may lack the
      // member.
      strict = strict && plain;
      std::vector<const Dynamic*> next;
      for (const Dynamic* node : current) {
        if (segment.recursive) {
          // Descends with an explicit stack, so document depth does not consume call stack here.
          // The segment is applied to the node itself as well as to its descendants.
          std::vector<const Dynamic*> stack{node};
          while (!stack.empty()) {
            const Dynamic* visit = stack.back();
            stack.pop_back();
            TRY(budget_.charge());
            TRY(apply(segment, *visit, next, false));
            if (const auto* list = visit->getIf<Dynamic::List>()) {
              // Children are pushed in reverse so that they are popped, and their matches
              // recorded, in document order.
              for (auto it = list->rbegin(); it != list->rend(); ++it) stack.push_back(&*it);
            } else if (const auto* map = visit->getIf<Dynamic::Map>()) {
              for (auto it = map->rbegin(); it != map->rend(); ++it) stack.push_back(&it->second);
            }
          }
        } else {
          TRY(apply(segment, *node, next, strict));
        }
      }
      current = std::move(next);
    }
    // front() needs a selected value. Strict segments guarantee one by failing on a miss, so
    // multiple may be false only for paths made entirely of plain segments.
    if (!path.multiple) {
      TRY(chargeCopy(*current.front(), budget_));
      return *current.front();
    }
    Dynamic::List out;
    // Several matches, one or none all give a list here, so the result kind does not depend on the
    // document.
    out.reserve(current.size());
    for (const Dynamic* v : current) {
      TRY(chargeCopy(*v, budget_));
      out.push_back(*v);
    }
    return Dynamic(std::move(out));
  }

 private:
  Status apply(const PathSegment& segment, const Dynamic& node, std::vector<const Dynamic*>& out,
               bool strict) {
    const auto* list = node.getIf<Dynamic::List>();
    const auto* map = node.getIf<Dynamic::Map>();
    switch (segment.type) {
      // Scalars have no children, so a wildcard or filter on one selects nothing and raises no
      // error.
      case PathSegment::Type::Wildcard:
        if (list) {
          TRY(budget_.charge(list->size()));
          for (const auto& item : *list) out.push_back(&item);
        } else if (map) {
          TRY(budget_.charge(map->size()));
          for (const auto& [k, item] : *map) out.push_back(&item);
        }
        return ok();
      case PathSegment::Type::Filter:
        if (list) {
          for (const auto& item : *list) TRY(filter(*segment.filter, item, out));
        } else if (map) {
          for (const auto& [k, item] : *map) TRY(filter(*segment.filter, item, out));
        }
        return ok();
      case PathSegment::Type::Items:
        // Items are applied in written order without removing duplicates: [1,0] yields the second
        // element before the first, and [0,0] yields one element twice.
        for (const auto& item : segment.items) TRY(applyItem(item, node, out, strict));
        return ok();
    }
    return ok();
  }

  Status applyItem(const PathItem& item, const Dynamic& node, std::vector<const Dynamic*>& out,
                   bool strict) {
    const auto* list = node.getIf<Dynamic::List>();
    switch (item.type) {
      case PathItem::Type::Name: {
        if (const auto* map = node.getIf<Dynamic::Map>()) {
          auto it = map->find(item.name);
          if (it != map->end()) {
            out.push_back(&it->second);
            return ok();
          }
        }
        if (strict) return failf("unknown key {}", item.name);
        return ok();
      }
      case PathItem::Type::Index: {
        if (list) {
          int64_t size = static_cast<int64_t>(list->size());
          // Negative indexes count from the end: with three elements -1 becomes 2, while -4
          // becomes -1 and is out of bounds.
          int64_t i = item.index < 0 ? item.index + size : item.index;
          if (i >= 0 && i < size) {
            out.push_back(&(*list)[static_cast<size_t>(i)]);
            return ok();
          }
        }
        if (strict) return failf("index {} out of bounds", item.index);
        return ok();
      }
      case PathItem::Type::Slice:
        if (list) return slice(item, *list, out);
        return ok();
    }
    return ok();
  }

  Status slice(const PathItem& item, const Dynamic::List& list, std::vector<const Dynamic*>& out) {
    int64_t size = static_cast<int64_t>(list.size());
    int64_t step = item.step.value_or(1);
    if (step == 0) return fail("slice step cannot be zero");
    // Counts negative bounds from the end, then clamps them, so a slice reaching past the list is
    // shortened instead of failing. With three elements, [-2:] starts at 1 and selects positions 1
    // and 2.
    auto normalize = [&](int64_t v, int64_t low, int64_t high) {
      if (v < 0) v += size;
      return std::clamp(v, low, high);
    };
    if (step > 0) {
      int64_t start = item.start ? normalize(*item.start, 0, size) : 0;
      int64_t end = item.end ? normalize(*item.end, 0, size) : size;
      for (int64_t i = start; i < end; i += step) {
        TRY(budget_.charge());
        out.push_back(&list[static_cast<size_t>(i)]);
      }
    } else {
      int64_t start = item.start ? normalize(*item.start, -1, size - 1) : size - 1;
      // The default end of -1 lies before the first element, so position 0 is included: [::-1] on
      // three elements visits 2, 1, 0. A written -1 is normalized to 2 instead, which leaves
      // [:-1:-1] empty.
      int64_t end = item.end ? normalize(*item.end, -1, size - 1) : -1;
      for (int64_t i = start; i > end; i += step) {
        TRY(budget_.charge());
        out.push_back(&list[static_cast<size_t>(i)]);
      }
    }
    return ok();
  }

  // An element is selected when its filter gives a value other than false
  // or null; a filter that fails on it (a missing member) does not select it.
  Status filter(const Node& expression, const Dynamic& item, std::vector<const Dynamic*>& out) {
    // Filters see no parameters, so naming one fails and leaves the element unselected.
    static const Dynamic::Map kNoParameters;
    EvalContext ctx{kNoParameters, budget_, &item, &root_};
    auto result = Evaluate(expression, ctx);
    // Exhaustion has to be told apart from an ordinary filter failure; otherwise the query would
    // carry on and return a shortened result.
    if (budget_.exhausted()) return fail(result.error());
    if (result && !isFalseOrNull(*result)) out.push_back(&item);
    return ok();
  }

  const Dynamic& root_;
  Budget& budget_;
};

}  // namespace

namespace {

Result<Dynamic> evaluateNode(const Node& node, EvalContext& ctx) {
  switch (node.kind) {
    case NodeKind::Constant: return node.value;
    case NodeKind::Parameter: return selectMember(node, ctx);
    case NodeKind::Call: {
      std::vector<Dynamic> args;
      args.reserve(node.children.size());
      // Arguments are evaluated left to right, and the first failure ends the call before the
      // function runs.
      for (const auto& child : node.children) args.push_back(TRY(Evaluate(*child, ctx)));
      return (*node.function)(args, ctx.budget);
    }
    case NodeKind::ListLiteral: {
      Dynamic::List list;
      list.reserve(node.children.size());
      for (const auto& child : node.children) list.push_back(TRY(Evaluate(*child, ctx)));
      return Dynamic(std::move(list));
    }
    case NodeKind::MapLiteral: {
      Dynamic::Map map;
      // Children alternate between key and value. A key that occurs twice keeps its later value.
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        Dynamic key = TRY(Evaluate(*node.children[i], ctx));
        map[keyText(key)] = TRY(Evaluate(*node.children[i + 1], ctx));
      }
      return Dynamic(std::move(map));
    }
    case NodeKind::Unary: return evaluateUnary(node, ctx);
    case NodeKind::Binary: return evaluateBinary(node, ctx);
    case NodeKind::Conditional: {
      Dynamic condition = TRY(Evaluate(*node.children[0], ctx));
      if (!isFalseOrNull(condition)) return Evaluate(*node.children[1], ctx);
      if (node.children.size() > 2) return Evaluate(*node.children[2], ctx);
      // A false condition without an else branch gives null.
      return Dynamic();
    }
    case NodeKind::Path: {
      const Dynamic* start = node.path->fromRoot ? ctx.root : ctx.current;
      // Both pointers are set by the filter's context. Even a path relative to the current element
      // needs the root, because its own nested filters may refer back to it.
      if (!start) return fail("JSONPath outside of a filter");
      PathSelector selector(*ctx.root, ctx.budget);
      return selector.select(*node.path, *start);
    }
  }
  return fail("invalid expression node");
}

}  // namespace

Result<Dynamic> Evaluate(const Node& node, EvalContext& ctx) {
  TRY(ctx.budget.charge());
  Dynamic result = TRY(evaluateNode(node, ctx));
  // Literal lists and maps hold values already charged as they were made.
  if (node.kind == NodeKind::ListLiteral || node.kind == NodeKind::MapLiteral) {
    // Pays only for the container's slots; measuring the contents again at every nesting level
    // would charge inner values repeatedly. A list of three items costs 16 * 4 = 64.
    TRY(ctx.budget.chargeBytes(16 * (node.children.size() + 1)));
  } else {
    TRY(ctx.budget.chargeBytes(deepSize(result)));
  }
  return result;
}

// Runs a path outside any filter: the document is both the root and the starting point.
Result<Dynamic> SelectJsonPath(const JsonPath& path, const Dynamic& document, Budget& budget) {
  PathSelector selector(document, budget);
  return selector.select(path, document);
}

}  // namespace zorian::evaluator
