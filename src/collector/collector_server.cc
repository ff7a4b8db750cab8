#include "collector/collector_server.h"

#include <algorithm>
#include <exception>

#include <httplib.h>

#include "collector/attachments_section.h"
#include "collector/collector_routes.h"
#include "collector/guarded_http_server.h"
#include "collector/served_host.h"
#include "collector/symbol_check.h"
#include "collector/symbol_upload.h"
#include "collector/terminal_text.h"

namespace zq::collector {
namespace {

// Where the setup of each request moves a multipart Content-Type, so that the
// library hands the body over as it comes (inflated when compressed) and the
// upload handlers read the form themselves, within their limits.
constexpr const char* kFormContentType = kFormContentTypeHeader;

}  // namespace

CollectorServer::CollectorServer(ReportStore* store, CrashTriage* triage, SymbolStore* symbols,
                                 const AccessTokens* tokens, const CollectorOptions& options,
                                 std::function<void(const std::string&)> log)
    : server_(std::make_unique<GuardedHttpServer>()),
      tokens_(tokens),
      options_(options),
      max_upload_bytes_(static_cast<std::uint64_t>(options.max_upload_mib) << 20),
      max_symbol_bytes_(static_cast<std::uint64_t>(options.max_symbol_mib) << 20),
      log_(std::move(log)),
      routes_{store, triage, symbols, max_upload_bytes_, max_symbol_bytes_,
              [this](const std::string& line) { Log(line); }} {
  // SO_REUSEADDR: the library's default is SO_REUSEPORT alone, with which a
  // second collector on the same port would start and share its connections.
  server_->set_socket_options([](socket_t socket) {
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server_->set_payload_max_length(std::max(max_upload_bytes_, max_symbol_bytes_));

  server_->set_request_setup([](httplib::Request& request) {
    // An answer in several ranges is made as one copy of the content per
    // range: such a request gets the whole answer instead.
    if (request.ranges.size() > 1) request.ranges.clear();
    // Answers are compressed with gzip when the client takes it, never with
    // brotli: at the library's quality (11) a page would cost seconds and
    // megabytes of its own.
    const bool gzip = request.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
    request.headers.erase("Accept-Encoding");
    if (gzip) request.headers.emplace("Accept-Encoding", "gzip");
    request.headers.erase(kFormContentType);
    if (request.is_multipart_form_data()) {
      const std::string type = request.get_header_value("Content-Type");
      request.headers.erase("Content-Type");
      request.headers.emplace(kFormContentType, type);
    }
  });
  // The checks every request passes before its body is read; 0 when it
  // passes, else the status of the refusal written to |response|.
  const auto screen = [this](const httplib::Request& request, httplib::Response& response) {
    const auto refuse = [&](int status, const std::string& text) {
      Refuse(response, status, text);
      Log("refused request from " + request.remote_addr + " to " + request.path + ": " +
          std::to_string(status) + " " + text);
      return status;
    };
    // The library adds REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR and LOCAL_PORT.
    if (request.headers.size() > kMaxHeaderLines + 4) return refuse(431, "too many header lines");
    if (!IsServedHost(request.get_header_value("Host"), options_.address, options_.host_name)) {
      return refuse(421, "this collector answers only to its address, localhost and its --host-name");
    }
    const bool post = request.method == "POST";
    if (tokens_ != nullptr) {
      const AccessScope needed = ScopeNeeded(request.method, request.path);
      const std::string query_token = request.get_param_value("token");
      const std::string token = PresentedToken(request.get_header_value("Authorization"),
                                               needed == kScopeUpload ? &query_token : nullptr);
      std::string holder;
      const unsigned scopes = tokens_->ScopesOf(token, &holder);
      if (scopes == 0) {
        // Browsers ask for the token of pages; programs send it as a bearer.
        response.set_header("WWW-Authenticate", post ? "Bearer realm=\"zq_crash_collector\""
                                                     : "Basic realm=\"zq_crash_collector\", charset=\"UTF-8\"");
        return refuse(401, token.empty() ? "a token is needed" : "the token is not known");
      }
      if ((scopes & needed) == 0) {
        return refuse(403, "the token of " + holder + " does not grant " + ScopeName(needed));
      }
    }
    if (post && request.has_header("Origin")) return refuse(403, "uploads from web pages are refused");
    const auto length = request.get_header_value<std::uint64_t>("Content-Length");
    if (!post && (length > 0 || request.has_header("Transfer-Encoding"))) {
      return refuse(400, "only uploads (POST) carry a body");
    }
    const bool symbols = request.path == "/symbols";
    const std::uint64_t limit = symbols ? max_symbol_bytes_ : max_upload_bytes_;
    if (length > limit) {
      return refuse(413, std::string(symbols ? "symbol file" : "upload") + " larger than " + MibText(limit));
    }
    if (post && (length > 0 || request.has_header("Transfer-Encoding")) && !TakeBodyPlace()) {
      response.set_header("Retry-After", "10");
      refuse(503, "too many uploads at once, try again later");
      CloseConnectionAtOnce();
      return 503;
    }
    return 0;
  };
  server_->set_expect_100_continue_handler(
      [screen](const httplib::Request& request, httplib::Response& response) {
        const int status = screen(request, response);
        return status == 0 ? 100 : status;
      });
  server_->set_pre_routing_handler(
      [screen](const httplib::Request& request, httplib::Response& response) {
        return screen(request, response) == 0 ? httplib::Server::HandlerResponse::Unhandled
                                               : httplib::Server::HandlerResponse::Handled;
      });
  // What failed stays in the log; the answer tells no details.
  server_->set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        response.headers.clear();
        Refuse(response, 500, "internal error");
        Log("request from " + request.remote_addr + " to " + request.path + " failed: " + what);
      });

  // Registered first: routes are matched in their order.
  server_->Post(kSymbolCheckPath, [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& reader) {
    ReceiveSymbolCheck(*routes_.symbols, request, response, reader, [this](const std::string& line) { Log(line); });
  });
  server_->Post("/symbols", [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
    HandleSymbolUpload(routes_, request, response, reader);
  });
  server_->Post("/.*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
    HandleUpload(routes_, request, response, reader);
  });
  server_->Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    HandleGroupList(routes_, request, response, false);
  });
  server_->Get("/groups.json", [this](const httplib::Request& request, httplib::Response& response) {
    HandleGroupList(routes_, request, response, true);
  });
  server_->Get("/groups/([0-9a-f]{16})(\\.json)?",
               [this](const httplib::Request& request, httplib::Response& response) {
                 HandleGroup(routes_, request, response);
               });
  server_->Get("/reports/([0-9a-f]{32})(\\.json)?",
               [this](const httplib::Request& request, httplib::Response& response) {
                 HandleReport(routes_, request, response);
               });
  server_->Get("/reports/([0-9a-f]{32})/record",
               [this](const httplib::Request& request, httplib::Response& response) {
                 HandleReportRecord(routes_, request, response);
               });
  server_->Get("/reports/([0-9a-f]{32})/attachments/([0-9]{1,2})",
               [this](const httplib::Request& request, httplib::Response& response) {
                 HandleReportAttachment(routes_, request, response);
               });
  server_->Get("/reports/([0-9a-f]{32})/minidump",
               [this](const httplib::Request& request, httplib::Response& response) {
                 HandleReportDump(routes_, request, response);
               });
}

CollectorServer::~CollectorServer() = default;

bool CollectorServer::Bind(const std::string& address, int port, int* bound_port,
                           std::string* why) {
  *bound_port = server_->Bind(address, port);
  if (*bound_port <= 0) {
    *why = "cannot listen on " + address + " port " + std::to_string(port) +
           " (address in use, not a local address, or not permitted)";
    return false;
  }
  return true;
}

bool CollectorServer::Serve() { return server_->listen_after_bind(); }

void CollectorServer::Stop() { server_->Shutdown(); }

bool CollectorServer::IsRunning() const { return server_->is_running(); }

void CollectorServer::Log(const std::string& line) const { log_(TerminalSafe(line)); }

}  // namespace zq::collector
