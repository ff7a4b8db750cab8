// zq_dump_syms' reader of x86-64 unwind codes: a PE image's exception table
// (.pdata) and the unwind information it points to (.xdata), which come from
// whatever file a symbol server or a user hands over.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dump_syms/pe_unwind.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_entries.h"

namespace zq::fuzz {
namespace {

constexpr std::uint32_t kImageRva = 0x1000;
constexpr std::size_t kMaxImage = 64 * 1024;

bool IsRegisterName(const std::string& token) {
  static const char* const kNames[] = {"$rax", "$rcx", "$rdx", "$rbx", "$rsp", "$rbp", "$rsi", "$rdi",
                                       "$r8",  "$r9",  "$r10", "$r11", "$r12", "$r13", "$r14", "$r15"};
  for (const char* name : kNames) {
    if (token == name) return true;
  }
  return false;
}

// Breakpad's rules: "<name>: <postfix expression>" pairs whose expressions a
// stack machine evaluates to exactly one value.
std::map<std::string, std::string> ParseRules(const std::string& text) {
  std::map<std::string, std::string> rules;
  std::istringstream tokens(text);
  std::string token, name;
  int depth = 0;
  auto finish = [&] {
    if (name.empty()) return;
    ZQ_FUZZ_CHECK(depth == 1);
    ZQ_FUZZ_CHECK(rules.count(name) == 0);
    rules[name] = "";
  };
  while (tokens >> token) {
    if (token.back() == ':') {
      finish();
      name = token.substr(0, token.size() - 1);
      ZQ_FUZZ_CHECK(name == ".cfa" || name == ".ra" || IsRegisterName(name));
      depth = 0;
    } else if (token == "+") {
      ZQ_FUZZ_CHECK(depth >= 2);
      --depth;
    } else if (token == "^") {
      ZQ_FUZZ_CHECK(depth >= 1);
    } else {
      ZQ_FUZZ_CHECK(!name.empty());
      ZQ_FUZZ_CHECK(token == ".cfa" || IsRegisterName(token) ||
                    token.find_first_not_of("-0123456789") == std::string::npos);
      ++depth;
    }
  }
  finish();
  return rules;
}

std::vector<dump_syms::CfiRecord> Translate(const dump_syms::PeImage& image, std::uint32_t entries,
                                            dump_syms::PeUnwindSummary* summary) {
  std::vector<dump_syms::CfiRecord> records;
  *summary = dump_syms::AddPeUnwindCfi(image, kImageRva + 4, entries * 12, &records);
  return records;
}

}  // namespace

// The first byte is the number of entries of the exception table, which
// starts at the fifth; the whole input is the image's one section, at RVA
// 0x1000, followed by 64 bytes that read as zeros.
int PeUnwindFuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, kMaxImage));
  const dump_syms::PeImage image({{kImageRva, static_cast<std::uint32_t>(bytes.size() + 64), bytes}});
  const std::uint32_t entries = data[0];
  dump_syms::PeUnwindSummary summary;
  const std::vector<dump_syms::CfiRecord> records = Translate(image, entries, &summary);
  ZQ_FUZZ_CHECK(records.size() == summary.functions);
  ZQ_FUZZ_CHECK(summary.functions + summary.refused <= entries);
  ZQ_FUZZ_CHECK((summary.refused == 0) == summary.first_problem.empty());
  for (const dump_syms::CfiRecord& record : records) {
    ZQ_FUZZ_CHECK(record.size > 0);
    const std::map<std::string, std::string> initial = ParseRules(record.rules);
    // A walk needs the frame address and the return address from the start.
    ZQ_FUZZ_CHECK(initial.count(".cfa") == 1 && initial.count(".ra") == 1);
    // At most one row per unwind code, each after the function's first byte
    // and within the 255 bytes a prolog offset reaches.
    ZQ_FUZZ_CHECK(record.rows.size() <= 255);
    std::uint64_t previous = record.address;
    for (const dump_syms::CfiRow& row : record.rows) {
      ZQ_FUZZ_CHECK(row.address > previous && row.address <= record.address + 255);
      ZQ_FUZZ_CHECK(!ParseRules(row.rules).empty());
      previous = row.address;
    }
  }
  // The same image gives the same records.
  dump_syms::PeUnwindSummary again_summary;
  const std::vector<dump_syms::CfiRecord> again = Translate(image, entries, &again_summary);
  ZQ_FUZZ_CHECK(again.size() == records.size() && again_summary.refused == summary.refused);
  for (std::size_t i = 0; i < again.size(); ++i) {
    ZQ_FUZZ_CHECK(again[i].address == records[i].address && again[i].rules == records[i].rules &&
                  again[i].rows.size() == records[i].rows.size());
  }
  return 0;
}

}  // namespace zq::fuzz
