// The minidump file format: the structures and constants that dbghelp
// writes, with fixed-width fields so that any platform can write and read
// them. All values are little-endian. Each structure names the Win32 type it
// mirrors. Portable: no OS header is included here.
#ifndef ZQ_MINIDUMP_MINIDUMP_FORMAT_H_
#define ZQ_MINIDUMP_MINIDUMP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace zq::minidump {

// dbghelp lays its structures out with 4-byte packing: a 64-bit field may
// follow a 32-bit one without padding (MINIDUMP_MODULE is 108 bytes).
#pragma pack(push, 4)

// An offset from the start of the file (RVA, RVA64).
using Rva = std::uint32_t;
using Rva64 = std::uint64_t;

struct LocationDescriptor {  // MINIDUMP_LOCATION_DESCRIPTOR
  std::uint32_t data_size;
  Rva rva;
};
static_assert(sizeof(LocationDescriptor) == 8);

struct LocationDescriptor64 {  // MINIDUMP_LOCATION_DESCRIPTOR64
  std::uint64_t data_size;
  Rva64 rva;
};
static_assert(sizeof(LocationDescriptor64) == 16);

// ---- Header and stream directory ----

inline constexpr std::uint32_t kHeaderSignature = 0x504d444d;  // "MDMP"
// Only the low 16 bits are the format version; the high 16 are the writer's.
inline constexpr std::uint32_t kHeaderVersion = 0xa793;

struct Header {  // MINIDUMP_HEADER
  std::uint32_t signature;
  std::uint32_t version;
  std::uint32_t number_of_streams;
  Rva stream_directory_rva;       // an array of |number_of_streams| Directory
  std::uint32_t checksum;         // 0
  std::uint32_t time_date_stamp;  // seconds since 1970, UTC
  std::uint64_t flags;            // the MINIDUMP_TYPE the dump was written with
};
static_assert(sizeof(Header) == 32);

struct Directory {  // MINIDUMP_DIRECTORY
  std::uint32_t stream_type;
  LocationDescriptor location;
};
static_assert(sizeof(Directory) == 12);

// Stream types (MINIDUMP_STREAM_TYPE).
inline constexpr std::uint32_t kUnusedStream = 0;
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kModuleListStream = 4;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kSystemInfoStream = 7;
inline constexpr std::uint32_t kMemory64ListStream = 9;
inline constexpr std::uint32_t kCommentStreamA = 10;  // 8-bit text
inline constexpr std::uint32_t kCommentStreamW = 11;  // UTF-16 text
inline constexpr std::uint32_t kMiscInfoStream = 15;
inline constexpr std::uint32_t kMemoryInfoListStream = 16;
inline constexpr std::uint32_t kThreadInfoListStream = 17;
inline constexpr std::uint32_t kLastReservedStream = 0xffff;
// Linux streams as Breakpad's reader knows them (raw file contents, except
// the DSO debug stream).
inline constexpr std::uint32_t kLinuxCpuInfoStream = 0x47670003;     // /proc/cpuinfo
inline constexpr std::uint32_t kLinuxProcStatusStream = 0x47670004;  // /proc/<pid>/status
inline constexpr std::uint32_t kLinuxLsbReleaseStream = 0x47670005;  // /etc/lsb-release
inline constexpr std::uint32_t kLinuxCmdLineStream = 0x47670006;     // /proc/<pid>/cmdline
inline constexpr std::uint32_t kLinuxEnvironStream = 0x47670007;     // /proc/<pid>/environ
inline constexpr std::uint32_t kLinuxAuxvStream = 0x47670008;        // /proc/<pid>/auxv
inline constexpr std::uint32_t kLinuxMapsStream = 0x47670009;        // /proc/<pid>/maps
inline constexpr std::uint32_t kLinuxDsoDebugStream = 0x4767000a;    // DsoDebug64

// MINIDUMP_TYPE flags (the dump's selection of streams and memory).
inline constexpr std::uint32_t kWithDataSegs = 0x00000001;
inline constexpr std::uint32_t kWithFullMemory = 0x00000002;
inline constexpr std::uint32_t kWithHandleData = 0x00000004;
inline constexpr std::uint32_t kScanMemory = 0x00000010;
inline constexpr std::uint32_t kWithUnloadedModules = 0x00000020;
inline constexpr std::uint32_t kWithIndirectlyReferencedMemory = 0x00000040;
inline constexpr std::uint32_t kWithProcessThreadData = 0x00000100;
inline constexpr std::uint32_t kWithFullMemoryInfo = 0x00000800;
inline constexpr std::uint32_t kWithThreadInfo = 0x00001000;
inline constexpr std::uint32_t kWithTokenInformation = 0x00040000;

// A MINIDUMP_STRING: this length in bytes (without the terminator), then the
// UTF-16 code units and a 16-bit zero.
struct StringHeader {  // MINIDUMP_STRING
  std::uint32_t length;
};
static_assert(sizeof(StringHeader) == 4);

// ---- Memory ----

struct MemoryDescriptor {  // MINIDUMP_MEMORY_DESCRIPTOR
  std::uint64_t start_of_memory_range;
  LocationDescriptor memory;
};
static_assert(sizeof(MemoryDescriptor) == 16);

// Followed by |number_of_memory_ranges| MemoryDescriptor.
struct MemoryListHeader {  // MINIDUMP_MEMORY_LIST
  std::uint32_t number_of_memory_ranges;
};
static_assert(sizeof(MemoryListHeader) == 4);

struct MemoryDescriptor64 {  // MINIDUMP_MEMORY_DESCRIPTOR64
  std::uint64_t start_of_memory_range;
  std::uint64_t data_size;
};
static_assert(sizeof(MemoryDescriptor64) == 16);

// Followed by |number_of_memory_ranges| MemoryDescriptor64. The ranges' data
// lie back to back from |base_rva|, in the order of the descriptors.
struct Memory64ListHeader {  // MINIDUMP_MEMORY64_LIST
  std::uint64_t number_of_memory_ranges;
  Rva64 base_rva;
};
static_assert(sizeof(Memory64ListHeader) == 16);

// Followed by |number_of_entries| MemoryInfo, each |size_of_entry| bytes.
struct MemoryInfoListHeader {  // MINIDUMP_MEMORY_INFO_LIST
  std::uint32_t size_of_header;
  std::uint32_t size_of_entry;
  std::uint64_t number_of_entries;
};
static_assert(sizeof(MemoryInfoListHeader) == 16);

struct MemoryInfo {  // MINIDUMP_MEMORY_INFO
  std::uint64_t base_address;
  std::uint64_t allocation_base;
  std::uint32_t allocation_protect;
  std::uint32_t alignment1;
  std::uint64_t region_size;
  std::uint32_t state;    // kMemCommit, ...
  std::uint32_t protect;  // kPage...
  std::uint32_t type;     // kMemImage, ...
  std::uint32_t alignment2;
};
static_assert(sizeof(MemoryInfo) == 48);

// MemoryInfo::protect (PAGE_*).
inline constexpr std::uint32_t kPageNoAccess = 0x01;
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kPageReadWrite = 0x04;
inline constexpr std::uint32_t kPageWriteCopy = 0x08;
inline constexpr std::uint32_t kPageExecute = 0x10;
inline constexpr std::uint32_t kPageExecuteRead = 0x20;
inline constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr std::uint32_t kPageExecuteWriteCopy = 0x80;
inline constexpr std::uint32_t kPageGuard = 0x100;
// MemoryInfo::state (MEM_*).
inline constexpr std::uint32_t kMemCommit = 0x1000;
inline constexpr std::uint32_t kMemReserve = 0x2000;
inline constexpr std::uint32_t kMemFree = 0x10000;
// MemoryInfo::type (MEM_*).
inline constexpr std::uint32_t kMemPrivate = 0x20000;
inline constexpr std::uint32_t kMemMapped = 0x40000;
inline constexpr std::uint32_t kMemImage = 0x1000000;

// ---- Threads ----

struct Thread {  // MINIDUMP_THREAD
  std::uint32_t thread_id;
  std::uint32_t suspend_count;
  std::uint32_t priority_class;
  std::uint32_t priority;
  std::uint64_t teb;  // Linux: the thread pointer (fs base)
  MemoryDescriptor stack;
  LocationDescriptor thread_context;  // a ContextAmd64
};
static_assert(sizeof(Thread) == 48);

// Followed by |number_of_threads| Thread.
struct ThreadListHeader {  // MINIDUMP_THREAD_LIST
  std::uint32_t number_of_threads;
};
static_assert(sizeof(ThreadListHeader) == 4);

// ---- Modules ----

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xfeef04bd;

struct FixedFileInfo {      // VS_FIXEDFILEINFO
  std::uint32_t signature;  // kFixedFileInfoSignature, or 0 when absent
  std::uint32_t struct_version;
  std::uint32_t file_version_ms;
  std::uint32_t file_version_ls;
  std::uint32_t product_version_ms;
  std::uint32_t product_version_ls;
  std::uint32_t file_flags_mask;
  std::uint32_t file_flags;
  std::uint32_t file_os;
  std::uint32_t file_type;
  std::uint32_t file_subtype;
  std::uint32_t file_date_ms;
  std::uint32_t file_date_ls;
};
static_assert(sizeof(FixedFileInfo) == 52);

struct Module {  // MINIDUMP_MODULE
  std::uint64_t base_of_image;
  std::uint32_t size_of_image;
  std::uint32_t checksum;
  std::uint32_t time_date_stamp;
  Rva module_name_rva;  // a MINIDUMP_STRING: the module's path
  FixedFileInfo version_info;
  LocationDescriptor cv_record;    // a CodeView record such as CvInfoElf
  LocationDescriptor misc_record;  // IMAGE_DEBUG_MISC; unused
  std::uint64_t reserved0;
  std::uint64_t reserved1;
};
static_assert(sizeof(Module) == 108);

// Followed by |number_of_modules| Module.
struct ModuleListHeader {  // MINIDUMP_MODULE_LIST
  std::uint32_t number_of_modules;
};
static_assert(sizeof(ModuleListHeader) == 4);

// CodeView record of an ELF module: this signature, then the bytes of the
// module's GNU build id (usually 20). The record's size gives their number.
inline constexpr std::uint32_t kCvInfoElfSignature = 0x4270454c;  // 'BpEL'

struct CvInfoElfHeader {  // Breakpad's ELF CodeView record
  std::uint32_t cv_signature;
};
static_assert(sizeof(CvInfoElfHeader) == 4);

// CodeView record of a PDB 7.0 file (Windows modules).
inline constexpr std::uint32_t kCvInfoPdb70Signature = 0x53445352;  // 'RSDS'

struct CvInfoPdb70Header {  // CV_INFO_PDB70, followed by the UTF-8 PDB name
  std::uint32_t cv_signature;
  std::uint8_t guid[16];
  std::uint32_t age;
};
static_assert(sizeof(CvInfoPdb70Header) == 24);

// ---- Exception ----

inline constexpr std::uint32_t kExceptionMaximumParameters = 15;

struct Exception {  // MINIDUMP_EXCEPTION
  // Linux: the signal number; ExceptionFlags: the signal's si_code.
  std::uint32_t exception_code;
  std::uint32_t exception_flags;
  std::uint64_t exception_record;
  std::uint64_t exception_address;
  std::uint32_t number_parameters;
  std::uint32_t unused_alignment;
  std::uint64_t exception_information[kExceptionMaximumParameters];
};
static_assert(sizeof(Exception) == 152);

struct ExceptionStream {  // MINIDUMP_EXCEPTION_STREAM
  std::uint32_t thread_id;
  std::uint32_t alignment;
  Exception exception_record;
  LocationDescriptor thread_context;  // a ContextAmd64
};
static_assert(sizeof(ExceptionStream) == 168);

// ---- System and process ----

// SystemInfo::processor_architecture (PROCESSOR_ARCHITECTURE_*).
inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureArm = 5;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureArm64 = 12;
inline constexpr std::uint16_t kProcessorArchitectureUnknown = 0xffff;
// SystemInfo::platform_id: VER_PLATFORM_WIN32_NT, and the values readers
// use for other systems.
inline constexpr std::uint32_t kPlatformWin32Nt = 2;
inline constexpr std::uint32_t kPlatformMacOs = 0x8101;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;

union CpuInformation {  // CPU_INFORMATION
  struct {
    std::uint32_t vendor_id[3];               // cpuid 0: ebx, edx, ecx
    std::uint32_t version_information;        // cpuid 1: eax
    std::uint32_t feature_information;        // cpuid 1: edx
    std::uint32_t amd_extended_cpu_features;  // cpuid 0x80000001: ebx
  } x86;
  struct {
    std::uint64_t processor_features[2];
  } other;
};
static_assert(sizeof(CpuInformation) == 24);

struct SystemInfo {  // MINIDUMP_SYSTEM_INFO
  std::uint16_t processor_architecture;
  std::uint16_t processor_level;     // x86: the family
  std::uint16_t processor_revision;  // x86: model << 8 | stepping
  std::uint8_t number_of_processors;
  std::uint8_t product_type;
  std::uint32_t major_version;
  std::uint32_t minor_version;
  std::uint32_t build_number;
  std::uint32_t platform_id;
  Rva csd_version_rva;  // a MINIDUMP_STRING; Linux: the uname text
  std::uint16_t suite_mask;
  std::uint16_t reserved2;
  CpuInformation cpu;
};
static_assert(sizeof(SystemInfo) == 56);

// MiscInfo::flags1.
inline constexpr std::uint32_t kMiscProcessId = 0x1;
inline constexpr std::uint32_t kMiscProcessTimes = 0x2;

struct MiscInfo {              // MINIDUMP_MISC_INFO
  std::uint32_t size_of_info;  // sizeof(MiscInfo)
  std::uint32_t flags1;
  std::uint32_t process_id;
  std::uint32_t process_create_time;  // seconds since 1970, UTC
  std::uint32_t process_user_time;    // seconds
  std::uint32_t process_kernel_time;  // seconds
};
static_assert(sizeof(MiscInfo) == 24);

// ---- Linux: the dynamic linker's list of loaded objects ----

// One struct link_map of the r_debug list (Breakpad's MDRawLinkMap64). Its
// layout has natural alignment, hence the explicit padding.
struct LinkMap64 {
  std::uint64_t addr;  // l_addr: load bias
  Rva name;            // a MINIDUMP_STRING: l_name
  std::uint32_t padding;
  std::uint64_t ld;  // l_ld: the object's dynamic section
};
static_assert(sizeof(LinkMap64) == 24);

// The DSO debug stream (Breakpad's MDRawDebug64): r_debug, then the main
// executable's dynamic section bytes.
struct DsoDebug64 {
  std::uint32_t version;  // r_version
  Rva map;                // an array of |dso_count| LinkMap64
  std::uint32_t dso_count;
  std::uint32_t padding;
  std::uint64_t brk;      // r_brk
  std::uint64_t ldbase;   // r_ldbase
  std::uint64_t dynamic;  // address of the main executable's dynamic section
};
static_assert(sizeof(DsoDebug64) == 40);

// ---- AMD64 thread context ----

// ContextAmd64::context_flags.
inline constexpr std::uint32_t kContextAmd64 = 0x00100000;
inline constexpr std::uint32_t kContextAmd64Control = kContextAmd64 | 0x1;
inline constexpr std::uint32_t kContextAmd64Integer = kContextAmd64 | 0x2;
inline constexpr std::uint32_t kContextAmd64Segments = kContextAmd64 | 0x4;
inline constexpr std::uint32_t kContextAmd64FloatingPoint = kContextAmd64 | 0x8;
inline constexpr std::uint32_t kContextAmd64DebugRegisters = kContextAmd64 | 0x10;
inline constexpr std::uint32_t kContextAmd64Full = 0x0010000b;  // control, integer, FP

struct M128A {  // M128A
  std::uint64_t low;
  std::int64_t high;
};
static_assert(sizeof(M128A) == 16);

// The FXSAVE image of the x87, MMX and SSE state.
struct XmmSaveArea32 {  // XMM_SAVE_AREA32
  std::uint16_t control_word;
  std::uint16_t status_word;
  std::uint8_t tag_word;  // abridged
  std::uint8_t reserved1;
  std::uint16_t error_opcode;
  std::uint32_t error_offset;
  std::uint16_t error_selector;
  std::uint16_t reserved2;
  std::uint32_t data_offset;
  std::uint16_t data_selector;
  std::uint16_t reserved3;
  std::uint32_t mx_csr;
  std::uint32_t mx_csr_mask;
  M128A float_registers[8];
  M128A xmm_registers[16];
  std::uint8_t reserved4[96];
};
static_assert(sizeof(XmmSaveArea32) == 512);

struct ContextAmd64 {  // CONTEXT (x64)
  std::uint64_t p1_home, p2_home, p3_home, p4_home, p5_home, p6_home;
  std::uint32_t context_flags;
  std::uint32_t mx_csr;
  std::uint16_t seg_cs, seg_ds, seg_es, seg_fs, seg_gs, seg_ss;
  std::uint32_t eflags;
  std::uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip;
  XmmSaveArea32 flt_save;
  M128A vector_register[26];
  std::uint64_t vector_control;
  std::uint64_t debug_control;
  std::uint64_t last_branch_to_rip;
  std::uint64_t last_branch_from_rip;
  std::uint64_t last_exception_to_rip;
  std::uint64_t last_exception_from_rip;
};
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, context_flags) == 0x30);
static_assert(offsetof(ContextAmd64, rax) == 0x78);
static_assert(offsetof(ContextAmd64, rip) == 0xf8);
static_assert(offsetof(ContextAmd64, flt_save) == 0x100);
static_assert(offsetof(ContextAmd64, vector_control) == 0x4a0);

#pragma pack(pop)

}  // namespace zq::minidump

#endif  // ZQ_MINIDUMP_MINIDUMP_FORMAT_H_
