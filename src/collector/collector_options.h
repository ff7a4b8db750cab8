// The command line of zq_crash_collector.
#ifndef ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_
#define ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_

#include <string>
#include <vector>

namespace zq::collector {

inline constexpr int kDefaultPort = 8723;
inline constexpr const char kDefaultAddress[] = "127.0.0.1";
inline constexpr const char kDefaultStorage[] = "zq_crash_reports";
// The upload path announced on start; uploads to any other path are taken too.
inline constexpr const char kSubmitPath[] = "/submit";
// The most MiB of one upload, as sent and as inflated.
inline constexpr int kDefaultMaxUploadMib = 512;
inline constexpr int kMaxMaxUploadMib = 1 << 20;
inline constexpr int kDefaultMaxSymbolMib = 512;
inline constexpr int kDefaultWalkTimeoutS = 30;

struct CollectorOptions {
  std::string address = kDefaultAddress;
  int port = kDefaultPort;  // 0: a free port chosen by the system
  std::string storage = kDefaultStorage;
  int max_upload_mib = kDefaultMaxUploadMib;  // 1..kMaxMaxUploadMib
  // A name the collector answers to besides its address and localhost;
  // empty: none.
  std::string host_name;
  // minidump_stackwalk's path; empty: the one scripts/setup installs, else
  // the first on PATH; "none": no walks.
  std::string stackwalk;
  // The Breakpad symbol layout the walks read and POST /symbols fills;
  // empty: "symbols" in the storage.
  std::string symbols;
  // The most seconds one walk of a dump may take.
  int walk_timeout_s = kDefaultWalkTimeoutS;
  // The most MiB of one symbol file taken by POST /symbols.
  int max_symbol_mib = kDefaultMaxSymbolMib;
  // Symbol servers asked for the symbols of walked modules that the store
  // lacks (Breakpad's layout or the Windows symbol-server layout), and
  // debuginfod servers for ELF modules (without --debuginfod: the
  // DEBUGINFOD_URLS variable).
  std::vector<std::string> symbol_servers;
  std::vector<std::string> debuginfod;
  // zq_dump_syms, which converts what servers give; empty: the one beside
  // this program, else the first on PATH.
  std::string dump_syms;
  // The tokens file (see AccessTokens); empty: every request is served, which
  // only a loopback address allows.
  std::string tokens;
  // Reports older than this many days are removed; 0: no age limit.
  int keep_days = 0;
  // The oldest reports are removed while the storage is over this many GiB;
  // 0: no size limit.
  int max_storage_gib = 0;
  bool help = false;
  bool version = false;
};

// Reads "--address A", "--port N", "--storage DIR", "--max-upload-mib N",
// "--host-name NAME", "--stackwalk PATH", "--symbols DIR",
// "--max-symbol-mib N", "--walk-timeout-s N", "--symbol-server URL",
// "--debuginfod URL" (both repeatable, http or https), "--dump-syms PATH", "--tokens FILE", "--keep-days N", "--max-storage-gib N" (each also as "--name=value"), "--help" and "--version"
// from |arguments| (argument 0 excluded). False, with one line saying what is
// wrong in |error|, on an unknown option, a missing or empty value, a port
// outside 0..65535, a size outside 1..kMaxMaxUploadMib, or a host name that
// is neither a DNS name nor an IP address (an IPv6 one in brackets or not).
bool ParseCollectorOptions(const std::vector<std::string>& arguments, CollectorOptions* options,
                           std::string* error);

// The text --help prints.
std::string CollectorUsage();

}  // namespace zq::collector

#endif  // ZQ_COLLECTOR_COLLECTOR_OPTIONS_H_
