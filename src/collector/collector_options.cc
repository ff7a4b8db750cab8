#include "collector/collector_options.h"

#include <charconv>

namespace zq::collector {

bool ParseCollectorOptions(const std::vector<std::string>& arguments, CollectorOptions* options,
                           std::string* error) {
  *options = CollectorOptions{};
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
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
    if (const auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      has_value = true;
    }
    if (name != "--address" && name != "--port" && name != "--storage") {
      *error = "unknown option " + argument + " (see --help)";
      return false;
    }
    if (!has_value) {
      if (i + 1 == arguments.size()) {
        *error = name + " needs a value (see --help)";
        return false;
      }
      value = arguments[++i];
    }
    if (value.empty()) {
      *error = name + " needs a value (see --help)";
      return false;
    }
    if (name == "--address") options->address = value;
    if (name == "--storage") options->storage = value;
    if (name == "--port") {
      int port = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        *error = "--port " + value + " is not a port number 0..65535";
        return false;
      }
      options->port = port;
    }
  }
  return true;
}

std::string CollectorUsage() {
  return std::string(
             "Usage: zq_crash_collector [--address A] [--port N] [--storage DIR]\n"
             "A local crash server for the Crashpad upload protocol: it takes\n"
             "multipart/form-data POSTs (gzip or plain, chunked or fixed length) with the\n"
             "minidump in the part \"upload_file_minidump\", stores them and lists them on\n"
             "its page. Uploads go to ") +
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
         ", created when missing)\n"
         "  --help         this text\n"
         "  --version      the program's version\n"
         "Stops on SIGINT or SIGTERM.\n";
}

}  // namespace zq::collector
