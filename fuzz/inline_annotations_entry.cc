// zq_dump_syms' reader of CodeView binary annotations: the code ranges and
// lines of an inlined call in a PDB (S_INLINESITE), from whatever PDB a
// symbol server or a user hands over.
#include <algorithm>
#include <vector>

#include "dump_syms/pdb_inline_lines.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {

// The whole input is the annotations; the call's first line is 100 of file 8.
int InlineAnnotationsFuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> annotations(data, size);
  const std::vector<dump_syms::InlineLine> pieces = dump_syms::RunInlineAnnotations(annotations, 100, 8);
  // Each piece takes at least two bytes of annotations and holds code.
  ZQ_FUZZ_CHECK(pieces.size() <= size / 2);
  for (const dump_syms::InlineLine& piece : pieces) {
    ZQ_FUZZ_CHECK(piece.start < piece.end && piece.end <= 0xffffffffu);
  }
  ZQ_FUZZ_CHECK(dump_syms::RunInlineAnnotations(annotations, 100, 8) == pieces);
  // Annotations cut short give only pieces of the whole.
  for (const std::size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
    for (const dump_syms::InlineLine& piece : dump_syms::RunInlineAnnotations(annotations.first(cut), 100, 8)) {
      ZQ_FUZZ_CHECK(std::find(pieces.begin(), pieces.end(), piece) != pieces.end());
    }
  }
  return 0;
}

}  // namespace zq::fuzz
