#include "platform/http_request.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/wide_string_win.h"

namespace zq::platform {
namespace {

// "<operation>: <system text> (0x<code>)"; WinHTTP's own codes take their
// text from winhttp.dll.
std::string DescribeError(const char* operation, DWORD code) {
  wchar_t* message = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    source = GetModuleHandleW(L"winhttp.dll");
  }
  flags |= source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  const DWORD length = FormatMessageW(flags, source, code, 0,
                                      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  char text[512];
  if (length == 0 || message == nullptr) {
    std::snprintf(text, sizeof text, "%s: error 0x%lx while retrieving error 0x%lx", operation,
                  static_cast<unsigned long>(GetLastError()), static_cast<unsigned long>(code));
    return text;
  }
  std::wstring body(message, length);
  LocalFree(message);
  while (!body.empty() && (body.back() == L'\n' || body.back() == L'\r' || body.back() == L' ')) {
    body.pop_back();
  }
  std::snprintf(text, sizeof text, "%s: %s (0x%lx)", operation, WideToUtf8(body).c_str(),
                static_cast<unsigned long>(code));
  return text;
}

// The file version of the system library |name|; |nt_only| asks that its
// version record name Windows NT as the target system.
std::optional<FileVersion> SystemFileVersion(const wchar_t* name, bool nt_only) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(name, &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (!GetFileVersionInfoW(name, 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT info_size = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &info_size) ||
      info == nullptr || info_size < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  if (nt_only && (info->dwFileOS & 0xFFFF0000u) != VOS_NT) return std::nullopt;
  return FileVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

// The request's three handles, closed in reverse order on every path; a
// failed close is reported.
class HttpHandles final {
 public:
  explicit HttpHandles(std::vector<std::string>* errors) : errors_(errors) {}
  ~HttpHandles() {
    for (HINTERNET handle : {request, connection, session}) {
      if (handle != nullptr && !WinHttpCloseHandle(handle)) {
        errors_->push_back(DescribeError("WinHttpCloseHandle", GetLastError()));
      }
    }
  }
  HttpHandles(const HttpHandles&) = delete;
  HttpHandles& operator=(const HttpHandles&) = delete;

  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;

 private:
  std::vector<std::string>* errors_;
};

// A request's time: each blocking step waits at most the phase time-out,
// and no longer than what is left of the request's total time. WinHTTP's
// time-outs count per step (a peer that sends a byte now and then resets
// them), so the total is kept between steps.
class RequestClock final {
 public:
  explicit RequestClock(const HttpRequest& request)
      : phase_ms_(static_cast<int>(request.timeout_seconds * 1000)),
        total_seconds_(request.total_timeout_seconds),
        end_(GetTickCount64() + static_cast<ULONGLONG>(request.total_timeout_seconds * 1000)) {}

  bool passed() const { return total_seconds_ > 0 && GetTickCount64() >= end_; }

  // Sets the time-outs of |request| for its next step; false, with the
  // message, once the total time has passed.
  bool Arm(HINTERNET request, std::vector<std::string>* errors) const {
    if (passed()) {
      errors->push_back(HttpRequestTotalTimeoutMessage(total_seconds_));
      return false;
    }
    int wait = phase_ms_;
    if (total_seconds_ > 0) wait = static_cast<int>(std::min<ULONGLONG>(wait, end_ - GetTickCount64()));
    wait = std::max(wait, 1);
    DWORD headers_wait = static_cast<DWORD>(wait);
    if (!WinHttpSetTimeouts(request, wait, wait, wait, wait) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_wait,
                          sizeof headers_wait)) {
      errors->push_back(DescribeError("WinHttpSetTimeouts", GetLastError()));
      return false;
    }
    return true;
  }

  // The message of a failed |operation|: the total time's when it has passed.
  std::string Failure(const char* operation, DWORD code) const {
    const std::string error = DescribeError(operation, code);
    return passed() ? HttpRequestTotalTimeoutMessage(total_seconds_) + " (" + error + ")" : error;
  }

 private:
  const int phase_ms_;
  const double total_seconds_;
  const ULONGLONG end_;
};

bool WriteAll(HINTERNET request, const void* data, std::size_t size, const RequestClock& clock,
              std::vector<std::string>* errors) {
  if (!clock.Arm(request, errors)) return false;
  DWORD written = 0;
  if (!WinHttpWriteData(request, data, static_cast<DWORD>(size), &written) || written != size) {
    errors->push_back(clock.Failure("WinHttpWriteData", GetLastError()));
    return false;
  }
  return true;
}

// Reads |body| ahead into |ahead|, up to kMaxBufferedBodyBytes and one byte
// more: true when the whole body fit (its length is then known), false when
// more remains. nullopt when the body cannot be read.
std::optional<bool> ReadAhead(BodyStream* body, std::vector<std::uint8_t>* ahead) {
  if (body == nullptr) return true;
  for (;;) {
    const std::size_t used = ahead->size();
    if (used > kMaxBufferedBodyBytes) return false;
    ahead->resize(std::min(used + kHttpChunkSize, kMaxBufferedBodyBytes + 1));
    const std::int64_t got = body->Read(ahead->data() + used, ahead->size() - used);
    ahead->resize(used + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    if (got < 0) return std::nullopt;
    if (got == 0) return true;
  }
}

// Writes |size| bytes of the body: as one framed chunk, or as they are.
bool WriteBodyPart(HINTERNET request, const std::uint8_t* data, std::size_t size, bool chunked,
                   const RequestClock& clock, std::vector<std::string>* errors) {
  if (!chunked) return size == 0 || WriteAll(request, data, size, clock, errors);
  std::string chunk = ChunkHeader(size);
  chunk.append(reinterpret_cast<const char*>(data), size);
  chunk += "\r\n";
  return WriteAll(request, chunk.data(), chunk.size(), clock, errors);
}

// Sends the body: |ahead| (what was read ahead of the request), then what
// remains of |rest| (none when null), as framed chunks ending with the empty
// one, or as it is when its length is fixed.
bool SendBody(HINTERNET request, const std::vector<std::uint8_t>& ahead, BodyStream* rest, bool chunked,
              const RequestClock& clock, std::vector<std::string>* errors) {
  for (std::size_t at = 0; at < ahead.size(); at += kHttpChunkSize) {
    const std::size_t size = std::min(kHttpChunkSize, ahead.size() - at);
    if (!WriteBodyPart(request, ahead.data() + at, size, chunked, clock, errors)) return false;
  }
  std::vector<std::uint8_t> buffer(kHttpChunkSize);
  for (;;) {
    const std::int64_t got = rest != nullptr ? rest->Read(buffer.data(), buffer.size()) : 0;
    if (got < 0) {
      errors->push_back("the request body could not be read");
      return false;
    }
    const auto size = static_cast<std::size_t>(got);
    if (size == 0) return !chunked || WriteBodyPart(request, nullptr, 0, true, clock, errors);
    if (!WriteBodyPart(request, buffer.data(), size, chunked, clock, errors)) return false;
  }
}

}  // namespace

std::string HttpUserAgent() {
  BOOL wow64 = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow64);
  return FormatUserAgent(SystemFileVersion(L"winhttp.dll", false),
                         SystemFileVersion(L"kernel32.dll", true), wow64 != FALSE);
}

bool ExecuteHttpRequest(const HttpRequest& request, std::string* response_body,
                        std::vector<std::string>* errors) {
  const RequestClock clock(request);
  HttpHandles handles(errors);
  handles.session = WinHttpOpen(Utf8ToWide(HttpUserAgent()).c_str(),
                                WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
  if (handles.session == nullptr) {
    errors->push_back(DescribeError("WinHttpOpen", GetLastError()));
    return false;
  }
  const int timeout_ms = static_cast<int>(request.timeout_seconds * 1000);
  if (!WinHttpSetTimeouts(handles.session, timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    errors->push_back(DescribeError("WinHttpSetTimeouts", GetLastError()));
    return false;
  }
  const std::wstring url = Utf8ToWide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
      parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    errors->push_back(DescribeError("WinHttpCrackUrl", GetLastError()));
    return false;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target = target.substr(0, target.find(L'#'));
  handles.connection = WinHttpConnect(handles.session, host.c_str(), parts.nPort, 0);
  if (handles.connection == nullptr) {
    errors->push_back(DescribeError("WinHttpConnect", GetLastError()));
    return false;
  }
  handles.request = WinHttpOpenRequest(
      handles.connection, Utf8ToWide(request.method).c_str(), target.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (handles.request == nullptr) {
    errors->push_back(DescribeError("WinHttpOpenRequest", GetLastError()));
    return false;
  }
  // A redirect is an answer like any other: the streamed body cannot be sent
  // twice.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(handles.request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                        sizeof no_redirects)) {
    errors->push_back(DescribeError("WinHttpSetOption", GetLastError()));
    return false;
  }
  // The answer's head within its limit: WinHTTP fails the receive step
  // past it.
  DWORD head_limit = static_cast<DWORD>(kMaxHttpResponseHeadBytes);
  if (!WinHttpSetOption(handles.request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &head_limit,
                        sizeof head_limit)) {
    errors->push_back(DescribeError("WinHttpSetOption", GetLastError()));
    return false;
  }
  std::optional<unsigned long long> fixed_length;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Length") fixed_length = std::strtoull(value.c_str(), nullptr, 10);
    lines.push_back(name + ": " + value + "\r\n");
  }
  // A body of unknown length is read ahead: one that fits goes out with its
  // length, a longer one chunked (after what was read ahead).
  std::vector<std::uint8_t> ahead;
  BodyStream* rest = fixed_length ? request.body : nullptr;
  if (!fixed_length) {
    const std::optional<bool> whole = ReadAhead(request.body, &ahead);
    if (!whole) {
      errors->push_back("the request body could not be read");
      return false;
    }
    if (*whole) {
      fixed_length = ahead.size();
      lines.push_back("Content-Length: " + std::to_string(ahead.size()) + "\r\n");
    } else {
      rest = request.body;
      lines.push_back("Transfer-Encoding: chunked\r\n");
    }
  }
  for (const std::string& line : lines) {
    if (!WinHttpAddRequestHeaders(handles.request, Utf8ToWide(line).c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      errors->push_back(DescribeError("WinHttpAddRequestHeaders", GetLastError()));
      return false;
    }
  }
  const DWORD total_length = fixed_length ? static_cast<DWORD>(*fixed_length) : 0;
  if (!clock.Arm(handles.request, errors)) return false;
  if (!WinHttpSendRequest(handles.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, total_length, 0)) {
    errors->push_back(clock.Failure("WinHttpSendRequest", GetLastError()));
    return false;
  }
  const bool chunked = !fixed_length;
  if (!SendBody(handles.request, ahead, rest, chunked, clock, errors)) return false;
  if (!clock.Arm(handles.request, errors)) return false;
  if (!WinHttpReceiveResponse(handles.request, nullptr)) {
    errors->push_back(clock.Failure("WinHttpReceiveResponse", GetLastError()));
    return false;
  }
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(handles.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
    errors->push_back(DescribeError("WinHttpQueryHeaders", GetLastError()));
    return false;
  }
  if (!IsAcceptedHttpStatus(static_cast<long>(status))) {
    errors->push_back("HTTP status " + std::to_string(status));
    return false;
  }
  // The body up to its limit and one byte more, which tells an overlong
  // body; reading stops there. Each read takes only what has arrived, so
  // that no read outlasts the total time.
  std::string body;
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!clock.Arm(handles.request, errors)) return false;
    if (!WinHttpQueryDataAvailable(handles.request, &available)) {
      errors->push_back(clock.Failure("WinHttpQueryDataAvailable", GetLastError()));
      return false;
    }
    if (available == 0) break;
    DWORD read = 0;
    const std::size_t wanted = std::min<std::size_t>(
        {sizeof buffer, kMaxHttpResponseBodyBytes + 1 - body.size(), available});
    if (!WinHttpReadData(handles.request, buffer, static_cast<DWORD>(wanted), &read)) {
      errors->push_back(clock.Failure("WinHttpReadData", GetLastError()));
      return false;
    }
    if (read == 0) break;
    body.append(buffer, read);
    if (body.size() > kMaxHttpResponseBodyBytes) {
      errors->push_back(HttpResponseOverLimitMessage("body", kMaxHttpResponseBodyBytes));
      return false;
    }
  }
  *response_body = std::move(body);
  return true;
}

}  // namespace zq::platform
