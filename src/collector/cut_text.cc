#include "collector/cut_text.h"

namespace zq::collector {

std::string CutText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes > kCutMark.size() ? max_bytes - kCutMark.size() : 0;
  // Back to the first byte of the sequence the cut falls in (continuation
  // bytes are 10xxxxxx; a sequence has at most three).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  std::string cut(text.substr(0, end));
  cut += kCutMark;
  return cut;
}

}  // namespace zq::collector
