// Attachments copied from real files of every awkward kind: each gives a
// bounded copy or a clear line, never a hang, never a file the user could
// not read themselves.
#include "crashreport/report_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/scoped_temp_dir.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step reads it.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs every kind of file through one CopyAttachments call, which also shows that a refused entry
// does not stop those after it.
TEST(ReportAttachments, BadInputGivesALineOrABoundedCopy) {
  test::ScopedTempDir dir;
  const fs::path root = dir.path();
  // 1000 + 7 bytes; the limit of 7 in the table takes exactly "the end".
  Write(root / "app.log", std::string(1000, 'a') + "the end");
  fs::create_directories(root / "folder");
  // The FIFO has no writer, so an ordinary blocking open for reading would wait here and hang the
  // test.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  // The target is a readable file, so a refusal can only come from the link itself.
  fs::create_symlink(root / "app.log", root / "link");
  // Another user's file that the user may not read: owned by nobody when we
  // may give it away (root), else the system's password hashes.
  std::string foreign = "/etc/shadow";
  // Giving a file away needs root, and root can open it whatever its mode. The expected line
  // therefore differs: as root the refusal must come from a check of the user's rights, otherwise
  // from the failed open.
  if (getuid() == 0) {
    Write(root / "foreign", "secret");
    ASSERT_EQ(chown((root / "foreign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((root / "foreign").c_str(), 0600), 0);
    foreign = (root / "foreign").string();
  }
  {
    // Several GB, sparse: only its tail is read.
    const int fd = open((root / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // off_t{5} makes the shift 64-bit where off_t is; 5 << 30 is 5368709120 and would overflow an
    // int.
    ASSERT_EQ(ftruncate(fd, off_t{5} << 30), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, (off_t{5} << 30) - 4), 4);
    close(fd);
  }
  const struct {
    std::string path;
    std::uint64_t max_bytes;
    std::string line;  // the line's start
    std::uint64_t bytes;
  } cases[] = {
      {(root / "app.log").string(), 7, "copied the last 7 of 1007 bytes", 7},
      {(root / "folder").string(), 100, "a folder, not a regular file: not copied", 0},
      {(root / "fifo").string(), 100, "a FIFO, not a regular file: not copied", 0},
      {"/dev/zero", 100, "a device, not a regular file: not copied", 0},
      {(root / "link").string(), 100, "a symbolic link: not followed, not copied", 0},
      {foreign, 100, getuid() == 0 ? "not readable by the user: not copied" : "cannot open: ", 0},
      {(root / "missing").string(), 100, "cannot open: No such file or directory", 0},
      {(root / "huge").string(), kDefaultAttachmentBytes,
       "copied the last 262144 of " + std::to_string(std::uint64_t{5} << 30) + " bytes", kDefaultAttachmentBytes},
  };
  std::vector<AttachmentRequest> requests;
  for (const auto& item : cases) requests.push_back({item.path, item.max_bytes});
  const std::string dump = (root / "dumps" / "app_1.dmp").string();
  fs::create_directories(root / "dumps");
  const auto copies = CopyAttachments(requests, dump);
  // Must stop the test on a mismatch, since the loop below uses one index for both |cases| and
  // |copies|.
  ASSERT_EQ(copies.size(), std::size(cases));
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    // Only the start is compared, because the text after "cannot open: " for the foreign file is
    // left open in the table.
    EXPECT_TRUE(copies[i].line.starts_with(cases[i].line)) << copies[i].line;
    EXPECT_EQ(copies[i].bytes, cases[i].bytes);
    // A stored name must be present exactly when bytes were copied.
    EXPECT_EQ(copies[i].stored.empty(), cases[i].bytes == 0);
  }
  const fs::path folder = AttachmentFolder(dump);
  EXPECT_EQ(folder, root / "dumps" / "app_1_attachments");
  // The folder must be 0700 and the copy in it 0600, whatever the modes of the sources.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ReadAll(folder / copies[0].stored), "the end");
  EXPECT_EQ(fs::status(folder / copies[0].stored).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The huge file has to stay last in |cases|, and app.log first, for back() and copies[0] to pick
  // the right copies.
  const std::string tail = ReadAll(folder / copies.back().stored);
  EXPECT_EQ(tail.size(), kDefaultAttachmentBytes);
  EXPECT_TRUE(tail.ends_with("tail"));
  // Nothing of the foreign file or the link's target came along.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// Copies while another thread keeps appending. How much is there at that moment varies, so the
// test checks only the upper bound of 65536 bytes and the start of the line.
TEST(ReportAttachments, AGrowingFileGivesABoundedCopy) {
  test::ScopedTempDir dir;
  const fs::path log = dir.path() / "growing.log";
  Write(log, std::string(4096, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    while (!stop.load()) out << std::string(4096, 'y') << std::flush;
  });
  const auto copies = CopyAttachments({{log.string(), 64u << 10}}, (dir.path() / "d.dmp").string());
  // Stop and join come before the first ASSERT: a failing ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process. Joining without the stop would wait forever.
  stop = true;
  writer.join();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_LE(copies[0].bytes, 64u << 10);
  EXPECT_TRUE(copies[0].line.starts_with("copied the last ")) << copies[0].line;
}

// Covers the byte counts, the order of the sources, duplicates, malformed lines and the limit on
// entries.
TEST(ReportAttachments, RequestsFromSettingsAndTheRunTimeList) {
  CrashReporterConfig config;
  config.attachments = {{"/var/a.log", "1000"}, {"/var/b.log", ""}, {"/var/c.log", "lots"},
                        {"/var/d.log", "99999999999999999999999"}};
  // Off, so that no crash log path joins the expected list.
  config.attach_crash_log = false;
  AnnotationMap annotations = {{"k", "v"},
                               {kAttachmentsAnnotation, "5\t/run/x.txt\n\n0\t/run/y.txt\n7\t/var/a.log\nbroken\n"
                                                        // Not local absolute paths: the list is untrusted.
                                                        "5\trelative.log\n5\t//host/share/x\n"
                                                        "5\t\\\\host\\share\\x\n5\t\\\\.\\pipe\\p\n"}};
  const auto requests = TakeAttachmentRequests(config, &annotations, "App");
  // Only the attachment list is taken out; other annotations stay.
  EXPECT_EQ(annotations, (AnnotationMap{{"k", "v"}}));
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& request : requests) got.emplace_back(request.path, request.max_bytes);
  // "lots" drops /var/c.log, while the overlong number falls back to the default. /var/a.log keeps
  // 1000 although the run-time list asks for 7, and the count 0 for /run/y.txt gives the default.
  // "broken" has no tab, and the last four lines are not absolute local paths.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"/var/a.log", 1000},
                                                                     {"/var/b.log", kDefaultAttachmentBytes},
                                                                     {"/var/d.log", kDefaultAttachmentBytes},
                                                                     {"/run/x.txt", 5},
                                                                     {"/run/y.txt", kDefaultAttachmentBytes}}));
  // Past the bound, further entries are dropped.
  for (int i = 0; i < 40; ++i) config.attachments["/f" + std::to_string(i)] = "";
  AnnotationMap none;
  // 43 valid entries compete here: three of the first four and the 40 added ones.
  EXPECT_EQ(TakeAttachmentRequests(config, &none, "App").size(), kMaxAttachments);
}

}  // namespace
}  // namespace zq
