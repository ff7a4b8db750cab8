// zq_dump_syms' reader of routines without unwind information: the x86-64
// instructions of a PE image's assembly routines, from whatever file a
// symbol server or a user hands over.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dump_syms/push_frame_cfi.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {
namespace {

constexpr std::uint32_t kRoutineRva = 0x1000;
constexpr std::size_t kMaxRoutine = 4096;

// The stack depth that |rules| give the frame address (".cfa: $rsp N +"),
// -1 when they change something else only.
int CfaDepth(const std::string& rules) {
  std::istringstream tokens(rules);
  std::string name, base, offset, plus;
  if (!(tokens >> name) || name != ".cfa:") return -1;
  ZQ_FUZZ_CHECK(tokens >> base >> offset >> plus && base == "$rsp" && plus == "+");
  const int value = std::stoi(offset);
  ZQ_FUZZ_CHECK(value >= 8 && value <= 72 && value % 8 == 0);
  return value;
}

std::vector<dump_syms::CfiRecord> Describe(std::string_view bytes) {
  const dump_syms::PeImage image({{kRoutineRva, static_cast<std::uint32_t>(bytes.size()), bytes}});
  std::vector<dump_syms::CfiRecord> records;
  const std::size_t added = dump_syms::AddPushFrameCfi(image, {{kRoutineRva, bytes.size()}}, &records);
  ZQ_FUZZ_CHECK(added == records.size() && added <= 1);
  return records;
}

}  // namespace

// The whole input is one routine at RVA 0x1000.
int PushFrameFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxRoutine) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<dump_syms::CfiRecord> records = Describe(bytes);
  if (records.empty()) return 0;
  const dump_syms::CfiRecord& record = records[0];
  ZQ_FUZZ_CHECK(record.address == kRoutineRva && record.size == size);
  ZQ_FUZZ_CHECK(record.rules == ".cfa: $rsp 8 + .ra: .cfa -8 + ^");
  // A described routine starts with a push of a register, and its first
  // row follows it.
  const bool rex = (data[0] & 0xF0) == 0x40;
  ZQ_FUZZ_CHECK(size > (rex ? 1u : 0u) && (data[rex ? 1 : 0] & 0xF8) == 0x50);
  ZQ_FUZZ_CHECK(!record.rows.empty() && record.rows[0].address == kRoutineRva + (rex ? 2 : 1));
  ZQ_FUZZ_CHECK(CfaDepth(record.rows[0].rules) == 16);
  // Rows in order inside the routine; the frame grows and shrinks by one
  // register at a time, or comes back whole after a return.
  std::uint64_t previous = record.address;
  int depth = 8;
  for (const dump_syms::CfiRow& row : record.rows) {
    ZQ_FUZZ_CHECK(row.address > previous && row.address < record.address + record.size);
    const int next = CfaDepth(row.rules);
    ZQ_FUZZ_CHECK(next == -1 || next == depth + 8 || next == depth - 8 || (depth == 8 && next > 8));
    if (next != -1) depth = next;
    previous = row.address;
  }
  // The same bytes give the same record.
  const std::vector<dump_syms::CfiRecord> again = Describe(bytes);
  ZQ_FUZZ_CHECK(again.size() == 1 && again[0].rules == record.rules && again[0].rows.size() == record.rows.size());
  for (std::size_t i = 0; i < again[0].rows.size(); ++i) {
    ZQ_FUZZ_CHECK(again[0].rows[i].address == record.rows[i].address && again[0].rows[i].rules == record.rows[i].rules);
  }
  return 0;
}

}  // namespace zq::fuzz
