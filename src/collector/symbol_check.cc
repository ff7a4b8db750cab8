/*
 * Gathers the posted list in memory, then takes it line by line: ParseModuleLine judges the form,
 * SymbolStore::HasSymbols looks the module up, and the lines it denies build the answer. A refusal
 * returns at once, so a bad line late in the body discards what was gathered. An empty list gets
 * 200 with an empty body.
 */
#include "collector/symbol_check.h"

#include "collector/collector_routes.h"
#include "collector/guarded_http_server.h"
#include "collector/symbol_file.h"

namespace zq::collector {

void ReceiveSymbolCheck(const SymbolStore& store, const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& reader, const std::function<void(const std::string&)>& log) {
  const auto refuse = [&](int status, const std::string& text) {
    Refuse(response, status, text);
    log("refused symbol check from " + request.remote_addr + ": " + std::to_string(status) + " " + text);
  };
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    // Tested before appending, so the body held never exceeds the limit.
    too_large = body.size() + size > kMaxSymbolCheckBytes;
    if (!too_large) body.append(data, size);
    return !too_large;
  });
  // Comes first because stopping the reader also makes it return false, which would turn this 413
  // into a 400.
  if (too_large) return refuse(413, "a check of more than " + MibText(kMaxSymbolCheckBytes));
  if (!read) return refuse(400, "the body could not be read");
  std::string missing;
  std::size_t number = 0, asked = 0;
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    const std::string line = body.substr(start, end - start);
    start = end + 1;
    // Blank lines count here, so that a refusal gives the line's place in the body, but not
    // towards kMaxCheckedModules.
    ++number;
    if (line.empty() || line == "\r") continue;
    if (++asked > kMaxCheckedModules) {
      return refuse(413, "more than " + std::to_string(kMaxCheckedModules) + " modules in one check");
    }
    std::string why;
    // The line's words are those of a MODULE line after its os and arch.
    if (!ParseModuleLine("MODULE - - " + line, &why)) {
      return refuse(400, "line " + std::to_string(number) + " names no module: " + why);
    }
    const std::size_t space = line.find(' ');
    std::string debug_file = line.substr(space + 1);
    if (!debug_file.empty() && debug_file.back() == '\r') debug_file.pop_back();
    if (!store.HasSymbols(debug_file, line.substr(0, space))) missing += line + "\n";
  }
  response.status = 200;
  response.set_content(missing, "text/plain; charset=utf-8");
}

}  // namespace zq::collector
