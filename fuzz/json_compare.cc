/*
 * Compares and measures JSON trees with explicit stacks of pointers into the caller's values, so
 * deep nesting uses heap and not call stack. Equality walks both trees in step and stops at the
 * first mismatch; numbers go to a helper that ignores how they are stored.
 */
#include "fuzz/json_compare.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zq::fuzz {
namespace {

using Json = nlohmann::json;

bool NumbersEqual(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const Json& s = a.is_number_unsigned() ? b : a;
      const Json& u = a.is_number_unsigned() ? a : b;
      // The sign test comes first: cast to unsigned, -1 would equal 18446744073709551615.
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  // One of them is a double: both were rounded from the same decimal text, so
  // the integer's nearest double is the double.
  const auto as_double = [](const Json& j) {
    // Unsigned is asked first because is_number_integer() is true for unsigned values too.
    if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
    if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
    return j.get<double>();
  };
  return as_double(a) == as_double(b);
}

}  // namespace

bool JsonEqual(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    // Numbers are handled before the type check, which would tell 1 from 1.0.
    if (x->is_number() && y->is_number()) {
      if (!NumbersEqual(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      if (x->size() != y->size()) return false;
      // Keys are unique, so equal sizes and each key of x found in y mean the same key set.
      for (auto it = x->begin(); it != x->end(); ++it) {
        const auto other = y->find(it.key());
        if (other == y->end()) return false;
        work.emplace_back(&*it, &*other);
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

int JsonDepth(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> work{{&value, 0}};
  while (!work.empty()) {
    const auto [node, depth] = work.back();
    work.pop_back();
    if (!node->is_structured()) continue;
    // An empty container still counts 1; [[1]] gives 1, then 2, and its scalar adds nothing.
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *node) work.emplace_back(&child, depth + 1);
  }
  return deepest;
}

bool IntegersFitIn32Bits(const Json& value) {
  std::vector<const Json*> work{&value};
  while (!work.empty()) {
    const Json* node = work.back();
    work.pop_back();
    if (node->is_number_unsigned()) {
      // Read as signed, 18446744073709551615 would become -1 and pass the range test below.
      if (node->get<std::uint64_t>() > INT32_MAX) return false;
    } else if (node->is_number_integer()) {
      const auto n = node->get<std::int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) return false;
    } else if (node->is_structured()) {
      for (const Json& child : *node) work.push_back(&child);
    }
  }
  return true;
}

}  // namespace zq::fuzz
