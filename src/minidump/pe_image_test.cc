// The PE reader on images built in code: both layouts and both header
// widths, one damaged field at a time, and every truncation.
#include "minidump/pe_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support/pe_image_builder.h"

namespace zq::minidump {
namespace {

using test::BuildPeImage;
using test::TestPeImage;

constexpr PeLayout kLayouts[] = {PeLayout::kFile, PeLayout::kMapped};

const char* Name(PeLayout layout) { return layout == PeLayout::kFile ? "file" : "mapped"; }

// Reads the first |limit| bytes of |image|, counting reads and their sizes.
struct CountingReader {
  explicit CountingReader(const std::string& bytes, std::size_t limit = std::string::npos)
      : image(bytes.substr(0, limit)) {}
  ByteReader reader() {
    // The lambda holds |this|, so the counts land in this object even when the function is copied,
    // and the object must outlive the reader it returns.
    return [this](std::uint64_t offset, void* out, std::size_t size) {
      // Counted before the range check, so failed reads also use up the allowance the truncation
      // test enforces.
      ++reads;
      largest = std::max(largest, size);
      // Written without offset + size, which could wrap for a very large offset; the first
      // comparison keeps the subtraction from going below zero.
      if (offset > image.size() || size > image.size() - offset) return false;
      std::memcpy(out, image.data() + offset, size);
      return true;
    };
  }
  std::string image;
  std::size_t reads = 0;
  std::size_t largest = 0;
};

std::optional<PeIdentity> Read(const std::string& image, PeLayout layout, std::string* why) {
  CountingReader source(image);
  return ReadPeIdentity(source.reader(), layout, why);
}

TEST(PeImage, ReadsIdentityInBothLayoutsAndWidths) {
  for (const bool pe32_plus : {true, false}) {
    TestPeImage test_image;
    test_image.pe32_plus = pe32_plus;
    for (const PeLayout layout : kLayouts) {
      SCOPED_TRACE(std::string(Name(layout)) + (pe32_plus ? " PE32+" : " PE32"));
      std::string why;
      const std::optional<PeIdentity> identity = Read(BuildPeImage(test_image, layout), layout, &why);
      ASSERT_TRUE(identity.has_value()) << why;
      EXPECT_EQ(identity->time_date_stamp, test_image.time_date_stamp);
      EXPECT_EQ(identity->size_of_image, test::kTestImageSize);
      EXPECT_EQ(identity->checksum, test_image.checksum);
      EXPECT_EQ(identity->code_view, test_image.code_view) << identity->code_view_problem;
      // The same record has two positions: the file layout reports its file offset, the mapped
      // layout its relative virtual address.
      EXPECT_EQ(identity->code_view_offset,
                layout == PeLayout::kFile ? test::kTestCodeViewFileOffset : test::kTestCodeViewRva);
      EXPECT_EQ(identity->code_view_problem, "");
    }
  }
}

// What a damaged image gives in one layout: "" a record equal to the
// image's, "-" no record and no problem, "!<text>" no PE image (the reason
// holds <text>), else no record and a problem holding the text.
struct DamageCase {
  const char* name;
  // A plain function pointer suffices because the lambdas in the table capture nothing. Each one
  // changes a fresh default image, so cases do not affect one another.
  void (*damage)(TestPeImage*);
  // The expected results are kept per layout, because some damage touches a field that one layout
  // does not use.
  const char* file;
  const char* mapped;
};

// Several values sit just beyond a limit: rva_count 6 leaves out index 6, debug_size 27 is one
// byte short of an entry, and a name of kMaxPdbNameSize + 1 puts its zero outside the search
// window. 200 sections exceed the cap of 96 but matter only in the file layout, since a mapped
// image needs no section table. Likewise a bad cv_pointer hurts only the file and a bad cv_address
// only the mapped image. A huge cv_size still gives the record, because the read is capped and the
// name ends early.
const DamageCase kDamageCases[] = {
    {"no DOS signature", [](TestPeImage* s) { s->dos_signature = 0x4d5a; }, "!no DOS signature",
     "!no DOS signature"},
    {"PE header far away", [](TestPeImage* s) { s->pe_offset = 0x20000; }, "!past 64 KiB", "!past 64 KiB"},
    {"PE header past the end", [](TestPeImage* s) { s->pe_offset = 0xfff0; }, "!unreadable", "!unreadable"},
    {"no PE signature", [](TestPeImage* s) { s->pe_signature = 0x454e; }, "!no PE signature",
     "!no PE signature"},
    {"unknown magic", [](TestPeImage* s) { s->optional_magic = 0x107; }, "!neither PE32", "!neither PE32"},
    {"optional header too short", [](TestPeImage* s) { s->optional_size = 100; }, "!too short", "!too short"},
    {"no optional header", [](TestPeImage* s) { s->optional_size = 0; }, "!unreadable", "!unreadable"},
    {"no debug data directory", [](TestPeImage* s) { s->rva_count = 6; }, "-", "-"},
    {"empty debug directory", [](TestPeImage* s) { s->debug_size = 0; }, "-", "-"},
    {"debug directory too small", [](TestPeImage* s) { s->debug_size = 27; }, "holds no entry",
     "holds no entry"},
    {"debug directory past the image", [](TestPeImage* s) { s->debug_rva = 0x3ff0; }, "in no section",
     "leave the image"},
    {"debug directory wraps around", [](TestPeImage* s) { s->debug_rva = 0xfffffff0; }, "in no section",
     "leave the image"},
    {"debug directory in the headers", [](TestPeImage* s) { s->debug_rva = 0x3e0; }, "-", "-"},
    {"too many sections", [](TestPeImage* s) { s->sections = 200; }, "200 sections", ""},
    {"many sections", [](TestPeImage* s) { s->sections = 90; }, "", ""},
    {"no CodeView entry", [](TestPeImage* s) { s->debug_type = 4; }, "-", "-"},
    {"CodeView record too short", [](TestPeImage* s) { s->cv_size = 20; }, "record of 20 bytes",
     "record of 20 bytes"},
    {"PDB 2.0 record", [](TestPeImage* s) { s->cv_bytes = std::string("NB10") + std::string(20, '\1'); },
     "not a PDB 7.0", "not a PDB 7.0"},
    {"name not terminated", [](TestPeImage* s) { s->cv_size = 24 + 4; }, "not terminated",
     "not terminated"},
    {"name longer than the cap",
     [](TestPeImage* s) { s->code_view.pdb_name = std::string(kMaxPdbNameSize + 1, 'n'); },
     "not terminated", "not terminated"},
    {"record not mapped", [](TestPeImage* s) { s->cv_address = 0; }, "", "not mapped"},
    {"record found by its address in a file", [](TestPeImage* s) { s->cv_pointer = 0; }, "", ""},
    {"record past the file", [](TestPeImage* s) { s->cv_pointer = 0x10000; }, "unreadable", ""},
    {"record past the image", [](TestPeImage* s) { s->cv_address = 0x3ff0; }, "", "leave the image"},
    {"record size huge", [](TestPeImage* s) { s->cv_size = 0xffffff00; }, "", ""},
};

TEST(PeImage, DamagedImagesSayWhatIsWrong) {
  for (const DamageCase& c : kDamageCases) {
    // Built anew for each case, then used for both layouts, so the two expectations describe the
    // same damage.
    TestPeImage test_image;
    c.damage(&test_image);
    for (const PeLayout layout : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(layout));
      const std::string expected = layout == PeLayout::kFile ? c.file : c.mapped;
      std::string why;
      const std::optional<PeIdentity> identity = Read(BuildPeImage(test_image, layout), layout, &why);
      if (expected.starts_with("!")) {
        EXPECT_FALSE(identity.has_value());
        // substr(1) drops the "!" marker, leaving the text to look for in the reason.
        EXPECT_NE(why.find(expected.substr(1)), std::string::npos) << why;
        continue;
      }
      ASSERT_TRUE(identity.has_value()) << why;
      // Checked for damaged debug data as well: the header fields must survive when only the
      // CodeView record is lost.
      EXPECT_EQ(identity->time_date_stamp, test_image.time_date_stamp);
      if (expected.empty()) {
        EXPECT_EQ(identity->code_view, test_image.code_view) << identity->code_view_problem;
      } else {
        EXPECT_FALSE(identity->code_view.has_value());
        // "-" needs its own branch, since the image declares nothing wrong here: both the record
        // and the problem must be empty.
        if (expected == "-") {
          EXPECT_EQ(identity->code_view_problem, "");
        } else {
          EXPECT_NE(identity->code_view_problem.find(expected), std::string::npos)
              << identity->code_view_problem;
        }
      }
    }
  }
}

TEST(PeImage, LongestNameIsRead) {
  TestPeImage test_image;
  // With this name the record takes 24 + 4096 + 1 = 4121 bytes, exactly kMaxPeRead, so its zero is
  // the last byte the capped read returns. One more character fails in the table above.
  test_image.code_view.pdb_name = std::string(kMaxPdbNameSize, 'n');
  for (const PeLayout layout : kLayouts) {
    std::string why;
    const std::optional<PeIdentity> identity = Read(BuildPeImage(test_image, layout), layout, &why);
    ASSERT_TRUE(identity.has_value()) << why;
    EXPECT_EQ(identity->code_view, test_image.code_view) << identity->code_view_problem;
  }
}

// Cut anywhere, an image reads as far as it goes, never past its end, in
// at most kMaxPeReads reads of at most kMaxPeRead bytes.
TEST(PeImage, TruncatedImagesReadBoundedAndNeverGiveAWrongRecord) {
  TestPeImage test_image;
  // A long name makes the record 24 + 300 + 1 = 325 bytes, so many of the cuts fall inside it and
  // would show a shortened name being accepted.
  test_image.code_view.pdb_name = std::string(300, 'p');
  for (const PeLayout layout : kLayouts) {
    const std::string image = BuildPeImage(test_image, layout);
    // The upper bound is inclusive, so the uncut image is tested as well.
    for (std::size_t length = 0; length <= image.size(); ++length) {
      CountingReader source(image, length);
      std::string why;
      const std::optional<PeIdentity> identity = ReadPeIdentity(source.reader(), layout, &why);
      // ASSERT rather than EXPECT, so one broken bound stops the loop instead of failing again at
      // every following length.
      ASSERT_LE(source.reads, kMaxPeReads);
      ASSERT_LE(source.largest, kMaxPeRead);
      if (identity && identity->code_view) {
        ASSERT_EQ(*identity->code_view, test_image.code_view) << length;
      }
      const std::size_t record_end = (layout == PeLayout::kFile ? test::kTestCodeViewFileOffset
                                                                : test::kTestCodeViewRva) +
                                     EncodeCodeViewRecord(test_image.code_view).size();
      // This works in both directions: no record while even its last byte is missing, and a record
      // as soon as that byte is there. Bytes after the record are therefore not needed to read it.
      ASSERT_EQ(identity && identity->code_view, length >= record_end) << Name(layout) << " " << length;
    }
  }
}

TEST(PeImage, CodeViewRecordRoundTrips) {
  const CodeViewPdb70 record = TestPeImage().code_view;
  const std::string bytes = EncodeCodeViewRecord(record);
  // The fixed 24 bytes, the name and one zero: this also shows that the header structure written
  // by the encoder has no padding.
  ASSERT_EQ(bytes.size(), kCodeViewPdb70FixedSize + record.pdb_name.size() + 1);
  EXPECT_EQ(bytes.substr(0, 4), "RSDS");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(ParseCodeViewRecord({data, bytes.size()}), record);
  // Bytes after the terminating zero are not part of the name.
  const std::string padded = bytes + "xyz";
  EXPECT_EQ(ParseCodeViewRecord({reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size()}),
            record);
  // One byte less removes just the terminating zero, so the name no longer ends within the data.
  EXPECT_FALSE(ParseCodeViewRecord({data, bytes.size() - 1}).has_value());
  // 23 bytes still begin with the right signature, so it is the length check that has to turn them
  // away.
  EXPECT_FALSE(ParseCodeViewRecord({data, kCodeViewPdb70FixedSize - 1}).has_value());
}

// The GUID of a mingw-built image as llvm-readobj shows it (its bytes in
// order) and the ids that minidump_stackwalk prints for it.
TEST(PeImage, IdentifiersAreWrittenAsSymbolStoresFileThem) {
  CodeViewPdb70 record = TestPeImage().code_view;
  EXPECT_EQ(DebugIdentifier(record), "6054CCB86B1BC1061A8731172368CE571");
  // An age of 0x2a shows that the age is written in lower case, unlike the GUID before it, and
  // without padding.
  record.age = 0x2a;
  EXPECT_EQ(DebugIdentifier(record), "6054CCB86B1BC1061A8731172368CE572a");
  EXPECT_EQ(CodeIdentifier(0x6b21e5f9, 0x1c000), "6B21E5F91c000");
  // A small time stamp is padded to 8 digits while the size is not, which fixes where one ends and
  // the other begins.
  EXPECT_EQ(CodeIdentifier(0x1f, 0x2000), "0000001F2000");
}

}  // namespace
}  // namespace zq::minidump
