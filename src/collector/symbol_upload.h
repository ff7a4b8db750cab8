// POST /symbols: a Breakpad text symbol file sent to the collector, stored in
// its SymbolStore where the stack walks find it. The file is the body as it
// is (any type but multipart/form-data), or the first part with a filename
// of a multipart/form-data body; either may be compressed (Content-Encoding,
// inflated by the library). The answer is text:
//   200  "stored <debug file>/<DEBUG ID>/<name>.sym"
//   400  empty, no file part, not a text symbol file (a NUL byte, a first
//        line over kMaxModuleLineBytes, no valid MODULE line), a broken form
//   413  the body or the file over its limit, a part header over
//        kMaxSymbolFormHeaderBytes
//   415  an unknown Content-Encoding
//   500  the file could not be stored
// A refusal closes the connection, and nothing of the file stays on disk.
#ifndef ZQ_COLLECTOR_SYMBOL_UPLOAD_H_
#define ZQ_COLLECTOR_SYMBOL_UPLOAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

#include "collector/symbol_store.h"

namespace zq::collector {

// The header where the server's request setup moves a multipart
// Content-Type, so that the body reaches the handler as it comes (see
// collector_server.cc).
inline constexpr char kFormContentTypeHeader[] = "Zq-Form-Content-Type";
// Most bytes of one form part's header block.
inline constexpr std::size_t kMaxSymbolFormHeaderBytes = 16u << 10;

// Receives one symbol upload of at most |max_bytes| of (inflated) body into
// |store|; the answer goes to |response|, one line about the file (stored or
// refused, with the client's address) to |log|. The lines hold the client's
// debug file name: the caller makes them terminal-safe.
void ReceiveSymbolUpload(SymbolStore* store, std::uint64_t max_bytes, const httplib::Request& request,
                         httplib::Response& response, const httplib::ContentReader& reader,
                         const std::function<void(const std::string&)>& log);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_SYMBOL_UPLOAD_H_
