// Client text made safe to print on a terminal.
#ifndef ZQ_COLLECTOR_TERMINAL_TEXT_H_
#define ZQ_COLLECTOR_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace zq::collector {

// |text| with every byte that a terminal could take as a control written as
// "\xNN": the C0 controls (line feeds and escapes among them), DEL, the C1
// controls U+0080..U+009F, and bytes that are not part of valid UTF-8. Other
// UTF-8 text is kept as it is.
std::string TerminalSafe(std::string_view text);

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_TERMINAL_TEXT_H_
