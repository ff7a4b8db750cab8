// Comparisons of JSON values for the fuzz targets.
#ifndef ZQ_FUZZ_JSON_COMPARE_H_
#define ZQ_FUZZ_JSON_COMPARE_H_

#include <nlohmann/json.hpp>

namespace zq::fuzz {

// Equal values, numbers compared by value whatever their kind (an integer of
// one reader may be a double of another). Iterative: any depth.
bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b);

// Nesting of |value|, a scalar counting 0 and a container one more than its
// deepest element. Iterative.
int JsonDepth(const nlohmann::json& value);

// True when every integer in |value| fits in a signed 32-bit integer.
bool IntegersFitIn32Bits(const nlohmann::json& value);

}  // namespace zq::fuzz

#endif  // ZQ_FUZZ_JSON_COMPARE_H_
