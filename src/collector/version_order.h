// The order of application versions, and what it tells about a group: new
// (first seen in the newest version) or regressed (back in a version after
// one without it).
#ifndef ZQ_COLLECTOR_VERSION_ORDER_H_
#define ZQ_COLLECTOR_VERSION_ORDER_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace zq::collector {

// Negative, 0 or positive as |a| comes before, with or after |b|: runs of
// digits compare as numbers ("1.10" after "1.9"), other runs as text.
int CompareVersions(std::string_view a, std::string_view b);

struct VersionLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareVersions(a, b) < 0; }
};

// Versions per product.
using ProductVersions = std::map<std::string, std::set<std::string, VersionLess>>;

struct VersionMarks {
  bool is_new = false;     // in some product of several versions, first seen in its newest one
  bool regressed = false;  // in some product, seen in a version, not in a later one, then again
};

// The marks of a group seen in |group| among the versions with reports |all|.
VersionMarks MarksOf(const ProductVersions& group, const ProductVersions& all);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_VERSION_ORDER_H_
