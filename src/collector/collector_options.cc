/*
 * Turns the command line into CollectorOptions and builds the help text. An argument is either a
 * flag without a value or a name with one, given after = or as the next argument; the name is
 * checked against one list before the value is looked at, then a chain of ifs stores the value or
 * refuses it. The first error ends parsing with one line in |error|, and the options may by then
 * be partly filled. Paths and the listening address are taken as text, without a look at the
 * system.
 */
#include "collector/collector_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zq::collector {
namespace {

// |value| as a whole number within |low|..|high|.
bool ReadNumber(const std::string& value, int low, int high, int* number) {
  // from_chars takes no leading space or plus sign and stops at the first character that does not
  // belong to the number, so it has to reach the end of the value: "80x" stops after 80 and is
  // refused. The number is written before the range is checked, so after false |number| may hold a
  // value out of range, such as 65536 for a port.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *number);
  return ec == std::errc() && end == value.data() + value.size() && *number >= low &&
         *number <= high;
}

// A DNS name or an IP address, without a port.
bool IsHostName(std::string name) {
  // Brackets are removed for the check only; the caller keeps the name as given. "[]" is too short
  // to be stripped and fails on its bracket.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const auto all = [&](auto allowed) { return std::all_of(name.begin(), name.end(), allowed); };
  // One colon would be a port, so two are needed for IPv6: fe80::1 takes this branch, while
  // evil.test:80 goes on to the name check, which allows no colon.
  if (std::count(name.begin(), name.end(), ':') >= 2) {  // IPv6
    // The cast is needed because isxdigit is undefined for a negative char, which a byte above 127
    // can be.
    return all([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  }
  return all([](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

bool ParseCollectorOptions(const std::vector<std::string>& arguments, CollectorOptions* options,
                           std::string* error) {
  *options = CollectorOptions{};
  // A name given twice keeps its last value, except for the two URL options, which collect theirs.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Parsing goes on after --help and --version, so a bad option later on the line still fails
    // the call. With a value, as in --help=x, they do not match here and end as unknown options.
    if (argument == "--help" || argument == "-h") {
      options->help = true;
      continue;
    }
    if (argument == "--version") {
      options->version = true;
      continue;
    }
    std::string name = argument, value;
    bool has_value = false;
    // Cut at the first = only, so a value may hold more of them: --storage=a=b gives the value
    // a=b.
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      has_value = true;
    }
    // Each name handled below has to be listed here too, or it is refused as unknown before its
    // value is read. A plain word such as "extra" ends here as well.
    if (name != "--address" && name != "--port" && name != "--storage" &&
        name != "--max-upload-mib" && name != "--host-name" && name != "--stackwalk" &&
        name != "--symbols" && name != "--max-symbol-mib" && name != "--walk-timeout-s" &&
        name != "--symbol-server" && name != "--debuginfod" && name != "--dump-syms" && name != "--tokens" && name != "--keep-days" &&
        name != "--max-storage-gib") {
      *error = "unknown option " + argument + " (see --help)";
      return false;
    }
    if (!has_value) {
      if (i + 1 == arguments.size()) {
        *error = name + " needs a value (see --help)";
        return false;
      }
      // The next argument is the value whatever it looks like: --storage --port stores in a folder
      // named --port. The index moves past it, so it is not read again as an option.
      value = arguments[++i];
    }
    // Catches --port= as well as an empty next argument.
    if (value.empty()) {
      *error = name + " needs a value (see --help)";
      return false;
    }
    if (name == "--address") options->address = value;
    if (name == "--storage") options->storage = value;
    if (name == "--stackwalk") options->stackwalk = value;
    if (name == "--symbols") options->symbols = value;
    if (name == "--dump-syms") options->dump_syms = value;
    if (name == "--tokens") options->tokens = value;
    if (name == "--symbol-server" || name == "--debuginfod") {
      // Compared as written, so a scheme in capitals is refused.
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        *error = name + " " + value + " is not an http or https URL";
        return false;
      }
      (name == "--debuginfod" ? options->debuginfod : options->symbol_servers).push_back(value);
    }
    // Zero is allowed for the port alone, where it asks for a free one. The other numbers start at
    // 1, so the 0 that means no limit for --keep-days and --max-storage-gib comes only from
    // leaving them out.
    if (name == "--port" && !ReadNumber(value, 0, 65535, &options->port)) {
      *error = "--port " + value + " is not a port number 0..65535";
      return false;
    }
    if (name == "--max-upload-mib" &&
        !ReadNumber(value, 1, kMaxMaxUploadMib, &options->max_upload_mib)) {
      *error = "--max-upload-mib " + value + " is not a number of MiB 1.." +
               std::to_string(kMaxMaxUploadMib);
      return false;
    }
    if (name == "--max-symbol-mib" &&
        !ReadNumber(value, 1, kMaxMaxUploadMib, &options->max_symbol_mib)) {
      *error = "--max-symbol-mib " + value + " is not a number of MiB 1.." +
               std::to_string(kMaxMaxUploadMib);
      return false;
    }
    if (name == "--keep-days" && !ReadNumber(value, 1, 36500, &options->keep_days)) {
      *error = "--keep-days " + value + " is not a number of days 1..36500";
      return false;
    }
    // The bound is shared with the MiB options; 1048576 GiB is 2 to the power of 50 bytes, which
    // fits 64 bits.
    if (name == "--max-storage-gib" && !ReadNumber(value, 1, kMaxMaxUploadMib, &options->max_storage_gib)) {
      *error = "--max-storage-gib " + value + " is not a number of GiB 1.." + std::to_string(kMaxMaxUploadMib);
      return false;
    }
    if (name == "--walk-timeout-s" && !ReadNumber(value, 1, 3600, &options->walk_timeout_s)) {
      *error = "--walk-timeout-s " + value + " is not a number of seconds 1..3600";
      return false;
    }
    if (name == "--host-name") {
      if (!IsHostName(value)) {
        *error = "--host-name " + value + " is not a host name";
        return false;
      }
      options->host_name = value;
    }
  }
  return true;
}

// Starts from a std::string because two literals cannot be added with +. Defaults come from the
// constants the options themselves start with, so they follow a change there; other figures, such
// as 2 GiB and 10 minutes, are plain text to be kept in step by hand.
std::string CollectorUsage() {
  return std::string(
             "Usage: zq_crash_collector [--address A] [--port N] [--storage DIR]\n"
             "                          [--max-upload-mib N] [--host-name NAME]\n"
             "                          [--stackwalk PATH|none] [--walk-timeout-s N]\n"
             "                          [--symbols DIR] [--max-symbol-mib N]\n"
             "                          [--symbol-server URL]... [--debuginfod URL]...\n"
             "                          [--dump-syms PATH] [--tokens FILE]\n"
             "                          [--keep-days N] [--max-storage-gib N]\n"
             "A local crash server for the Crashpad upload protocol: it takes\n"
             "multipart/form-data POSTs (gzip or plain, chunked or fixed length) with the\n"
             "minidump in the part \"upload_file_minidump\", stores them, walks their\n"
             "stacks with Breakpad's minidump_stackwalk behind the answer, groups them by\n"
             "signature and shows the groups on its page (/, JSON at /groups.json).\n"
             "Breakpad symbol files are taken at POST /symbols. Uploads go to ") +
         kSubmitPath +
         " (any other POST path works too).\n"
         "  --address A    address to listen on (default " +
         kDefaultAddress +
         ")\n"
         "  --port N       port to listen on (default " +
         std::to_string(kDefaultPort) +
         "; 0: a free port, printed on start)\n"
         "  --storage DIR  where reports are stored (default ./" +
         kDefaultStorage +
         ", created private\n"
         "                 when missing); it must be this user's own folder, not a\n"
         "                 link, and serves one collector at a time\n"
         "  --max-upload-mib N\n"
         "                 the most MiB of one upload, compressed and inflated (default " +
         std::to_string(kDefaultMaxUploadMib) +
         ")\n"
         "  --host-name NAME\n"
         "                 a name this server is reached by, besides its address and\n"
         "                 localhost; requests naming another host are refused\n"
         "  --stackwalk PATH\n"
         "                 Breakpad's minidump_stackwalk (default: the copy scripts/setup\n"
         "                 installs, else the first on PATH; without it, reports show\n"
         "                 module and offset; none: no walks)\n"
         "  --walk-timeout-s N\n"
         "                 the most seconds one walk may take (default " +
         std::to_string(kDefaultWalkTimeoutS) +
         "); each walk is also\n"
         "                 limited to 2 GiB of address space\n"
         "  --symbols DIR  Breakpad symbol files, <debug file>/<debug id>/<name>.sym\n"
         "                 (default: symbols/ in the storage directory); this user's own\n"
         "                 folder, not a link; collectors may share it\n"
         "  --max-symbol-mib N\n"
         "                 the most MiB of one symbol file (default " +
         std::to_string(kDefaultMaxSymbolMib) +
         ")\n"
         "  --symbol-server URL\n"
         "                 a symbol server asked for the symbols that walked reports\n"
         "                 lack, in Breakpad's layout or the Windows symbol-server\n"
         "                 layout (PDB and PE, converted by zq_dump_syms); repeatable\n"
         "  --debuginfod URL\n"
         "                 a debuginfod server asked for ELF modules by build id;\n"
         "                 repeatable (default: the servers of DEBUGINFOD_URLS)\n"
         "  --dump-syms PATH\n"
         "                 zq_dump_syms (default: the one beside this program, else the\n"
         "                 first on PATH); a module no server has is asked again a day\n"
         "                 later\n"
         "  --tokens FILE  who may do what: one token per line, \"<name> <scopes>\n"
         "                 <token>\", scopes a list of upload, symbols and read (e.g.\n"
         "                 \"app upload 9f2c...\"); a private file of this user. Tokens\n"
         "                 come as \"Authorization: Bearer <token>\", as the password of\n"
         "                 Basic authorization (browsers), or for uploads as ?token=.\n"
         "                 Required unless the address is a loopback one\n"
         "  --keep-days N  reports older than N days are removed (default: kept)\n"
         "  --max-storage-gib N\n"
         "                 the oldest reports are removed while the storage holds\n"
         "                 more than N GiB (default: no limit); both are applied at\n"
         "                 the start and every 10 minutes, and a group keeps its\n"
         "                 count and first sighting when its reports go\n"
         "  --help         this text\n"
         "  --version      the program's version\n"
         "Uploads from web pages (with an Origin header) are refused. Stops on SIGINT\n"
         "or SIGTERM.\n";
}

}  // namespace zq::collector
