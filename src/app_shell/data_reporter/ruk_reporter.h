// Client of the analytics collection service: three JSON sections that
// describe the application, the machine and the user, and one synchronous
// HTTPS POST per event of an envelope that carries them.
#ifndef ZQ_APP_SHELL_DATA_REPORTER_RUK_REPORTER_H_
#define ZQ_APP_SHELL_DATA_REPORTER_RUK_REPORTER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zq {

// Fixed members of the sections.
inline constexpr const char* kReporterVersion = "1.0.0";
inline constexpr const char* kReporterArch = "x86_64";

class RukReporter final {
 public:
  // A client for the collection endpoint |host|; each byte of it becomes one
  // UTF-16 code unit (only ASCII names come through intact). The sections
  // start as null.
  explicit RukReporter(std::string_view host);
  RukReporter(const RukReporter&) = delete;
  RukReporter& operator=(const RukReporter&) = delete;

  // Writes "app_channel", "app_id", "app_name", "app_version" and the system
  // values "os_version" and "os_name" into the header section.
  void SetHeader(const std::string& app_channel, const std::string& app_id,
                 const std::string& app_name, const std::string& app_version);
  // Writes "guid", "reporter_version" ("1.0.0"), "system_arch" (the
  // system's native architecture) and "arch" ("x86_64") into the custom
  // section.
  void SetCustom(const std::string& guid);
  // Writes "device_id", "user_id", "user_is_login" (user id not empty) and
  // "user_unique_id" into the user section.
  void SetUser(std::uint64_t device_id, const std::string& user_id,
               const std::string& user_unique_id);

  // PostEvent with the compact text of |params|.
  bool ReportEvent(const std::string& event, const nlohmann::json& params);
  // Sends one envelope. True when the service accepted the event (see
  // IsEventAccepted); false on a transport failure, with that step's message
  // in last_error(), or on a refusal, with the whole response text there.
  // The sections stay unchanged.
  bool PostEvent(const std::string& event, const std::string& params);

  // The envelope's compact text: "events" (one object of "event" and
  // "params", the parameter text as a JSON string), "header" (the header
  // section with "custom" set to the custom section) and "user".
  std::string EnvelopeText(const std::string& event, const std::string& params) const;

  const std::u16string& host() const { return host_; }
  const std::string& last_error() const { return last_error_; }
  const nlohmann::json& header() const { return header_; }
  const nlohmann::json& custom() const { return custom_; }
  const nlohmann::json& user() const { return user_; }

 private:
  nlohmann::json header_;
  nlohmann::json custom_;
  nlohmann::json user_;
  std::u16string host_;
  std::string last_error_;
};

// The service's verdict in |response|: refused only when the text is at
// least 4 bytes long and the first "\"e\":" in it is followed by a character
// other than '0'; accepted in every other case.
bool IsEventAccepted(std::string_view response);

}  // namespace zq

#endif  // ZQ_APP_SHELL_DATA_REPORTER_RUK_REPORTER_H_
