/*
 * Compares versions run by run, and uses that order to mark a group by walking each product's
 * versions from oldest to newest.
 */
#include "collector/version_order.h"

#include <cctype>

namespace zq::collector {
namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The run of digits or of other characters at the start of |text|.
std::string_view NextRun(std::string_view text) {
  // Needs non-empty text, as text[0] sets the kind of the run; the loop in CompareVersions sees to
  // that.
  std::size_t end = 1;
  while (end < text.size() && IsDigit(text[end]) == IsDigit(text[0])) ++end;
  return text.substr(0, end);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    std::string_view x = NextRun(a), y = NextRun(b);
    a.remove_prefix(x.size());
    b.remove_prefix(y.size());
    if (IsDigit(x[0]) && IsDigit(y[0])) {
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // Without leading zeros the longer number is the larger ("10" after "9"), so no conversion
      // can overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (const int order = x.compare(y); order != 0) return order < 0 ? -1 : 1;
  }
  return a.empty() ? (b.empty() ? 0 : -1) : 1;
}

VersionMarks MarksOf(const ProductVersions& group, const ProductVersions& all) {
  VersionMarks marks;
  for (const auto& [product, seen] : group) {
    const auto versions = all.find(product);
    // With a single version, each group in it would count as new.
    if (seen.empty() || versions == all.end() || versions->second.size() < 2) continue;
    if (CompareVersions(*seen.begin(), *versions->second.rbegin()) == 0) marks.is_new = true;
    // Walking the product's versions in order: seen, then a gap, then seen.
    bool was_seen = false, gap = false;
    // Of 1.0, 1.1 and 1.2, a group seen in 1.0 and 1.2 gets its gap at 1.1 and is regressed at
    // 1.2.
    for (const std::string& version : versions->second) {
      const bool here = seen.count(version) != 0;
      if (here && gap) marks.regressed = true;
      if (!here && was_seen) gap = true;
      was_seen = was_seen || here;
    }
  }
  return marks;
}

}  // namespace zq::collector
