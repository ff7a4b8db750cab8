/*
 * Turns JSON into the reporter's encrypted configuration text and back, and prints the settings
 * that result from it. ConfigToolMain() picks the command and hands the arguments after it to
 * Encrypt(), Decrypt() or Show(), which check them before reading any input and return the exit
 * code. Results go to |out| and messages to |err|, so the output can be piped on even when there
 * are warnings. Encrypt and decrypt read their input whole through ReadInput(), while show leaves
 * the reading to the configuration code.
 */
#include "tools/zq_crash_config.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "config/config_util.h"
#include "config/encryptor.h"
#include "config/hex.h"
#include "config/json_reader.h"
#include "config/zq_electron_config.h"
#include "platform/directories.h"
#include "platform/file_io.h"
#include "platform/path_names.h"

namespace zq {
namespace {

constexpr const char kUsage[] =
    "usage: zq_crash_config COMMAND [ARGS]\n"
    "\n"
    "Writes, reads and explains zq_crash_reporter_config.dat, the reporter's\n"
    "encrypted configuration file (hex text of AES-128-CBC ciphertext of JSON).\n"
    "\n"
    "commands:\n"
    "  encrypt [--strict] [JSON_FILE|-] [-o OUT]\n"
    "                                  encrypt a JSON document (default: standard\n"
    "                                  input) to the file's hex text (no line end);\n"
    "                                  warns, one line each, of settings the reporter\n"
    "                                  would not take (unknown keys, values of the\n"
    "                                  wrong type); --strict makes them errors and\n"
    "                                  writes nothing\n"
    "  decrypt FILE                    print the JSON text inside a configuration file\n"
    "  show [FILE] [--exe-dir DIR] [--app-data DIR]\n"
    "                                  print, as JSON, the reporter settings that FILE\n"
    "                                  gives, or without FILE, that the reporter would\n"
    "                                  load from its two places: beside it (DIR, by\n"
    "                                  default this tool's own directory) and in the\n"
    "                                  application's folder of the roaming\n"
    "                                  application data (overriding member by member)\n"
    "  --help                          this text\n"
    "  --version                       the program's version\n"
    "\n"
    "exit codes: 0 success, 1 bad input, unreadable file or (--strict) a setting\n"
    "the reporter would not take, 2 bad command line\n";

// "-" means standard input for decrypt as well as encrypt; it is read from std::cin to its end and
// never gives nullopt. A file that cannot be read has its message printed here, so callers only
// return kToolFailed.
std::optional<std::string> ReadInput(const std::string& name, std::ostream& err) {
  if (name == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string error;
  auto content = platform::ReadWholeFile(name, &error);
  if (!content) err << "error: cannot read " << name << ": " << error << "\n";
  return content;
}

int Encrypt(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string input = "-";
  std::string output;
  bool strict = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--strict") {
      strict = true;
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i] == "-o") {
      err << "error: -o needs a file name\n";
      return kToolUsage;
    } else {
      input = args[i];
    }
  }
  const auto json_text = ReadInput(input, err);
  if (!json_text) return kToolFailed;
  std::string reason;
  const auto document = ParseLenientJson(*json_text, &reason);
  if (!document) {
    err << "error: input is not valid JSON: " << reason << "\n";
    return kToolFailed;
  }
  if (!document->is_object()) {
    err << "error: the JSON root must be an object\n";
    return kToolFailed;
  }
  // The problems are all listed before --strict decides, so one run shows every one of them.
  const std::vector<ConfigProblem> problems = CheckCrashReporterDocument(*document);
  for (const ConfigProblem& problem : problems) {
    err << (strict ? "error: " : "warning: ") << problem.path << ": " << problem.text << "\n";
  }
  // Must come before the output file is opened: opening truncates it, so a refused document leaves
  // an earlier file as it was.
  if (strict && !problems.empty()) return kToolFailed;
  std::string ciphertext;
  // Encrypts the text as it was read, not the parsed document, so its layout and key order are
  // kept.
  if (!EncryptConfig(*json_text, &ciphertext)) return kToolFailed;
  const std::string hex = HexEncode(ciphertext);
  if (output.empty()) {
    out << hex;
    return kToolOk;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << hex;
  file.close();
  if (!file) {
    err << "error: cannot write " << output << "\n";
    return kToolFailed;
  }
  return kToolOk;
}

int Decrypt(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "error: decrypt takes one file; see --help\n";
    return kToolUsage;
  }
  const auto content = ReadInput(args[0], err);
  if (!content) return kToolFailed;
  // The two steps fail with different messages: text that is not hex, and hex that does not
  // decrypt. The plaintext is then printed as it is, with no JSON check and no line end added.
  const auto ciphertext = HexDecode(*content);
  if (!ciphertext) {
    err << "error: " << args[0] << ": " << DescribeConfigLoadResult(kHexDecodeFailed) << "\n";
    return kToolFailed;
  }
  std::string plaintext;
  if (!DecryptConfig(*ciphertext, &plaintext)) {
    err << "error: " << args[0] << ": " << DescribeConfigLoadResult(kDecryptFailed) << "\n";
    return kToolFailed;
  }
  out << plaintext;
  return kToolOk;
}

int Show(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string file;
  ConfigLocations locations = ConfigLocations::ForThisProcess();
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--exe-dir" || args[i] == "--app-data") && i + 1 < args.size()) {
      const std::string& dir = args[++i];
      // After ++i the option's name is at i - 1: for {"--exe-dir", "/x"}, |dir| is "/x" and
      // args[0] tells which location it sets.
      if (args[i - 1] == "--exe-dir") {
        // The location holds a program's path, not a folder, so the reporter's name is added to
        // the given directory.
        locations.executable_path = platform::AppendPathComponent(dir, "zq_crash_reporter");
      } else {
        locations.roaming_app_data = dir;
      }
    } else if (args[i].starts_with("--")) {
      // Also reached by --exe-dir or --app-data as the last argument, with no value after it.
      err << "error: unknown option " << args[i] << "; see --help\n";
      return kToolUsage;
    } else if (file.empty()) {
      file = args[i];
    } else {
      err << "error: show takes at most one file\n";
      return kToolUsage;
    }
  }
  CrashReporterConfig config;
  // A file named by the user must load or the command fails, and the locations play no part.
  // Without one, a load problem only gives a warning, as the settings that the store then holds
  // are still printed.
  if (!file.empty()) {
    nlohmann::json document = nlohmann::json::object();
    const ConfigLoadResult result = ReadConfigFile(file, &document);
    if (result != kOk) {
      err << "error: " << file << ": " << DescribeConfigLoadResult(result) << "\n";
      return kToolFailed;
    }
    GetCrashReporterConfig(document, &config);
  } else {
    const ConfigStore store(locations);
    if (store.result() != kOk) {
      err << "warning: " << DescribeConfigLoadResult(static_cast<ConfigLoadResult>(store.result()))
          << "; the settings below are what the reporter would use\n";
    }
    store.GetCrashReporterConfig(&config);
  }
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the library's default
  // would throw.
  out << CrashReporterConfigToJson(config).dump(2, ' ', false,
                                               nlohmann::json::error_handler_t::replace)
      << "\n";
  return kToolOk;
}

}  // namespace

int ConfigToolMain(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& err) {
  // arguments[0] is the program's name: {"zq_crash_config", "show", "a.dat"} gives the command
  // "show" and |rest| {"a.dat"}. This check also keeps begin() + 2 within the vector; |rest| is
  // empty when nothing follows the command.
  if (arguments.size() < 2) {
    err << "usage: zq_crash_config COMMAND [ARGS]; see --help\n";
    return kToolUsage;
  }
  const std::string& command = arguments[1];
  const std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return kToolOk;
  }
  if (command == "--version") {
    out << "zq_crash_config " << ZQ_VERSION << "\n";
    return kToolOk;
  }
  if (command == "encrypt") return Encrypt(rest, out, err);
  if (command == "decrypt") return Decrypt(rest, out, err);
  if (command == "show") return Show(rest, out, err);
  err << "error: unknown command '" << command << "'; see --help\n";
  return kToolUsage;
}

}  // namespace zq
