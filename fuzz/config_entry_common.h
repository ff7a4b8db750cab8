// The checks that both configuration targets make on a parsed document.
#ifndef ZQ_FUZZ_CONFIG_ENTRY_COMMON_H_
#define ZQ_FUZZ_CONFIG_ENTRY_COMMON_H_

#include <nlohmann/json.hpp>

namespace zq::fuzz {

// Fills a record from |root| as a run does, and checks the record against
// the document, the merge rule and the configured application name.
void CheckConfigDocument(const nlohmann::json& root);

}  // namespace zq::fuzz

#endif  // ZQ_FUZZ_CONFIG_ENTRY_COMMON_H_
