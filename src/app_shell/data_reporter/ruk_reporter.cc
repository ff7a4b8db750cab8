/*
 * Gathers the sections through the setters, wraps them around one event as JSON text, posts that
 * text and reads the verdict out of the reply. ReportEvent turns its parameters into text and
 * joins PostEvent, which builds the body with EnvelopeText and judges the response with
 * IsEventAccepted. The setters belong before the first post, because a section left unset goes out
 * as null.
 */
#include "app_shell/data_reporter/ruk_reporter.h"

#include "log/logging.h"
#include "platform/event_http.h"
#include "platform/system_info.h"

namespace zq {
namespace {

// Compact text, UTF-8 kept as is; invalid UTF-8 is replaced rather than
// ending the run with an exception.
std::string CompactText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

RukReporter::RukReporter(std::string_view host) {
  // The cast keeps a byte such as 0xC3 at 0x00C3; where char is signed, widening it directly would
  // give 0xFFC3.
  for (const char byte : host) host_.push_back(static_cast<unsigned char>(byte));
}

void RukReporter::SetHeader(const std::string& app_channel, const std::string& app_id,
                            const std::string& app_name, const std::string& app_version) {
  header_["app_channel"] = app_channel;
  header_["app_id"] = app_id;
  header_["app_name"] = app_name;
  header_["app_version"] = app_version;
  header_["os_version"] = platform::OsVersionText();
  header_["os_name"] = platform::OsName();
}

void RukReporter::SetCustom(const std::string& guid) {
  custom_["guid"] = guid;
  custom_["reporter_version"] = kReporterVersion;
  custom_["system_arch"] = platform::NativeArchitectureName();
  custom_["arch"] = kReporterArch;
}

void RukReporter::SetUser(std::uint64_t device_id, const std::string& user_id,
                          const std::string& user_unique_id) {
  user_["device_id"] = device_id;
  user_["user_id"] = user_id;
  user_["user_is_login"] = !user_id.empty();
  user_["user_unique_id"] = user_unique_id;
}

bool RukReporter::ReportEvent(const std::string& event, const nlohmann::json& params) {
  return PostEvent(event, CompactText(params));
}

std::string RukReporter::EnvelopeText(const std::string& event, const std::string& params) const {
  nlohmann::json envelope;
  envelope["events"] = nlohmann::json::array({{{"event", event}, {"params", params}}});
  // Works on a copy, so that "custom" ends up in the envelope and not in header_ itself.
  nlohmann::json header = header_;
  header["custom"] = custom_;
  envelope["header"] = std::move(header);
  envelope["user"] = user_;
  return CompactText(envelope);
}

bool RukReporter::PostEvent(const std::string& event, const std::string& params) {
  last_error_.clear();
  const std::string body = EnvelopeText(event, params);
  ZQ_LOG(INFO) << "Request data: " << body;
  platform::EventHttpResult result = platform::PostEventHttps(host_, body);
  if (!result.completed) {
    last_error_ = std::move(result.error);
    return false;
  }
  // The HTTP status plays no part here: a 500 whose text is {"e":0} counts as accepted.
  if (!IsEventAccepted(result.response)) {
    last_error_ = std::move(result.response);
    return false;
  }
  return true;
}

bool IsEventAccepted(std::string_view response) {
  if (response.size() < 4) return true;
  const auto found = response.find("\"e\":");
  // In {"e":0} the match is at 1 and the verdict at 1 + 4 = 5; with nothing after the colon there
  // is no character to judge.
  if (found == std::string_view::npos || found + 4 >= response.size()) return true;
  return response[found + 4] == '0';
}

}  // namespace zq
