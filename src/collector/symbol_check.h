// POST /symbols/missing: which of a list of modules the symbol store lacks,
// so that a symbols command uploads only those. The body is text, one module
// per line, "<debug id> <debug file>" (the debug file may hold spaces); the
// answer (200, text) repeats the lines of the modules without a symbol file,
// in their order. At most kMaxCheckedModules lines and kMaxSymbolCheckBytes;
// a line that names no module (see ParseModuleLine's rules) is refused with
// 400 and its number.
#ifndef ZQ_COLLECTOR_SYMBOL_CHECK_H_
#define ZQ_COLLECTOR_SYMBOL_CHECK_H_

#include <cstddef>
#include <functional>
#include <string>

#include <httplib.h>

#include "collector/symbol_store.h"

namespace zq::collector {

inline constexpr char kSymbolCheckPath[] = "/symbols/missing";
inline constexpr std::size_t kMaxCheckedModules = 100000;
inline constexpr std::size_t kMaxSymbolCheckBytes = 8u << 20;

void ReceiveSymbolCheck(const SymbolStore& store, const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& reader, const std::function<void(const std::string&)>& log);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_CHECK_H_
