// The Node-API binding of the crash client (zq_crash_client.node): one
// JavaScript function per C function, each checking the types of its
// arguments itself (a TypeError, never a crash) although index.js checks
// them first with friendlier messages. Node-API only: the same file serves
// every Node.js and Electron release that has Node-API version 8.
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "client/zq_crash_annotations.h"
#include "client/zq_crash_client.h"
#include "npm/crash_kinds.h"
#include "npm/host_traps.h"
#include "npm/report_extras_node.h"

namespace zq::npm {

namespace {

constexpr std::size_t kMaxArguments = 6;

// The annotations of a dump's JavaScript side (the collector reads them).
constexpr char kJsStackAnnotation[] = "js_stack";
constexpr char kJsKindAnnotation[] = "js_kind";

// The arguments of one call, at most kMaxArguments; missing ones are
// undefined.
struct Call {
  napi_env env;
  std::size_t count = kMaxArguments;
  napi_value arguments[kMaxArguments] = {};
};

bool ReadCall(napi_env env, napi_callback_info info, Call* call) {
  call->env = env;
  return napi_get_cb_info(env, info, &call->count, call->arguments, nullptr, nullptr) == napi_ok;
}

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

// The symbolic name of a client result, the Error's code.
const char* ResultCode(int result) {
  switch (result) {
    case ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT: return "ZQ_CRASH_CLIENT_ERROR_INVALID_ARGUMENT";
    case ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED: return "ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED";
    case ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED: return "ZQ_CRASH_CLIENT_ERROR_NOT_INSTALLED";
    case ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH: return "ZQ_CRASH_CLIENT_ERROR_REPORTER_PATH";
    case ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE: return "ZQ_CRASH_CLIENT_ERROR_PROCESS_HANDLE";
    case ZQ_CRASH_CLIENT_ERROR_EVENT: return "ZQ_CRASH_CLIENT_ERROR_EVENT";
    case ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK: return "ZQ_CRASH_CLIENT_ERROR_SHARED_BLOCK";
    case ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY: return "ZQ_CRASH_CLIENT_ERROR_OUT_OF_MEMORY";
    case ZQ_CRASH_CLIENT_ERROR_HANDLER: return "ZQ_CRASH_CLIENT_ERROR_HANDLER";
    case ZQ_CRASH_CLIENT_ERROR_TRUNCATED: return "ZQ_CRASH_CLIENT_ERROR_TRUNCATED";
    case ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED: return "ZQ_CRASH_CLIENT_ERROR_NOT_RELEASED";
    case ZQ_CRASH_CLIENT_ERROR_BUSY: return "ZQ_CRASH_CLIENT_ERROR_BUSY";
    case ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR: return "ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR";
    default: return "ZQ_CRASH_CLIENT_ERROR";
  }
}

// Throws an Error "<function>: <the client's text>" with the result's name
// as its code, unless |result| is OK; returns undefined either way.
napi_value ResultOrThrow(napi_env env, const char* function, int result) {
  if (result != ZQ_CRASH_CLIENT_OK) {
    const std::string message = std::string(function) + ": " + zq_crash_client_error_text(result);
    napi_throw_error(env, ResultCode(result), message.c_str());
  }
  return Undefined(env);
}

// Reads argument |index| as a string into |text|; throws a TypeError naming
// |what| and returns false when it is no string, or holds a NUL character
// while |allow_nul| is false.
bool ReadString(const Call& call, std::size_t index, const char* what, bool allow_nul, std::string* text) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(call.env, call.arguments[index], &type) != napi_ok || type != napi_string) {
    napi_throw_type_error(call.env, nullptr, (std::string(what) + " must be a string").c_str());
    return false;
  }
  std::size_t length = 0;
  if (napi_get_value_string_utf8(call.env, call.arguments[index], nullptr, 0, &length) != napi_ok) return false;
  // Room for the terminator that Node-API writes.
  text->assign(length + 1, '\0');
  if (napi_get_value_string_utf8(call.env, call.arguments[index], text->data(), text->size(), &length) != napi_ok)
    return false;
  text->resize(length);
  if (!allow_nul && text->find('\0') != std::string::npos) {
    napi_throw_type_error(call.env, nullptr, (std::string(what) + " must not contain a NUL character").c_str());
    return false;
  }
  return true;
}

// Reads argument |index| as a whole number from |lowest| to |highest|;
// throws a TypeError or RangeError naming |what| otherwise.
bool ReadWholeNumber(const Call& call, std::size_t index, const char* what, double lowest, double highest,
                     std::uint32_t* number) {
  napi_valuetype type = napi_undefined;
  double value = 0;
  if (napi_typeof(call.env, call.arguments[index], &type) != napi_ok || type != napi_number ||
      napi_get_value_double(call.env, call.arguments[index], &value) != napi_ok) {
    napi_throw_type_error(call.env, nullptr, (std::string(what) + " must be a number").c_str());
    return false;
  }
  if (!(value >= lowest && value <= highest) || value != static_cast<double>(static_cast<std::uint64_t>(value))) {
    napi_throw_range_error(call.env, nullptr, (std::string(what) + " is out of range").c_str());
    return false;
  }
  *number = static_cast<std::uint32_t>(value);
  return true;
}

// True when |path| names the same file whatever the working directory (on
// Windows: and the current drive) is: "/..." on Linux; "X:\\...", "X:/..."
// or a "\\\\server\\share" path on Windows.
bool IsAbsolutePath(std::string_view path) {
#if defined(_WIN32)
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     separator(path[2]);
  return drive || (path.size() >= 2 && separator(path[0]) && separator(path[1]));
#else
  return path.starts_with('/');
#endif
}

// Reads argument |index| as an absolute path (ReadString, without NUL);
// throws a RangeError naming |what| when it is relative: the crash handler
// must not look for it in whatever folder the process is in by then.
bool ReadAbsolutePath(const Call& call, std::size_t index, const char* what, std::string* path) {
  if (!ReadString(call, index, what, false, path)) return false;
  if (!IsAbsolutePath(*path)) {
    napi_throw_range_error(call.env, nullptr, (std::string(what) + " must be an absolute path").c_str());
    return false;
  }
  return true;
}

// Whether install succeeded in this process (the addon is loaded once per
// process; every thread's environment shares this).
std::atomic<bool> g_installed{false};

napi_value Installed(napi_env env, napi_callback_info) {
  napi_value installed = nullptr;
  napi_get_boolean(env, g_installed.load(), &installed);
  return installed;
}

// Reads argument |index| into |text| when it is not undefined (ReadString
// without NUL; empty refused); |text| stays empty for undefined.
bool ReadOptionalText(const Call& call, std::size_t index, const char* what, std::string* text) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(call.env, call.arguments[index], &type) != napi_ok) return false;
  if (type == napi_undefined) return true;
  if (!ReadString(call, index, what, false, text)) return false;
  if (text->empty()) {
    napi_throw_range_error(call.env, nullptr, (std::string(what) + " must not be empty").c_str());
    return false;
  }
  return true;
}

// install(reporterPath, handoff "args" | "block", waitTimeoutMs[, installDir
// [, productName[, version]]]): true when installed by this call, false when
// the process had it installed already. Both paths absolute; installDir,
// productName, version undefined: none stated.
napi_value Install(napi_env env, napi_callback_info info) {
  Call call;
  std::string reporter, handoff, install_dir;
  std::uint32_t wait_ms = 0;
  if (!ReadCall(env, info, &call) || !ReadAbsolutePath(call, 0, "reporter", &reporter) ||
      !ReadString(call, 1, "handoff", false, &handoff) ||
      !ReadWholeNumber(call, 2, "waitTimeoutMs", 0, 4294967295.0, &wait_ms))
    return nullptr;
  napi_valuetype install_dir_type = napi_undefined;
  if (napi_typeof(env, call.arguments[3], &install_dir_type) != napi_ok) return nullptr;
  if (install_dir_type != napi_undefined && !ReadAbsolutePath(call, 3, "installDir", &install_dir)) return nullptr;
  std::string product_name, version;
  if (!ReadOptionalText(call, 4, "productName", &product_name) || !ReadOptionalText(call, 5, "version", &version))
    return nullptr;
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  if (handoff == "args") {
    options.handoff = ZQ_CRASH_CLIENT_HANDOFF_ARGUMENT;
  } else if (handoff != "block") {
    napi_throw_range_error(env, nullptr, "handoff must be \"args\" or \"block\"");
    return nullptr;
  }
  options.reporter_path = reporter.c_str();
  options.install_dir = install_dir.empty() ? nullptr : install_dir.c_str();
  options.wait_timeout_ms = wait_ms;
  options.product_name = product_name.empty() ? nullptr : product_name.c_str();
  options.version = version.empty() ? nullptr : version.c_str();
  SaveHostTrapHandler();
  const int result = zq_crash_client_install(&options);
  if (result == ZQ_CRASH_CLIENT_OK) {
    g_installed.store(true);
    if (!PutHostTrapHandlerFirst()) {
      napi_throw_error(env, "ZQ_CRASH_CLIENT_ERROR_HANDLER",
                       "install: cannot put the host's WebAssembly trap handler in front of the crash handler");
      return nullptr;
    }
  }
  napi_value installed = nullptr;
  napi_get_boolean(env, result == ZQ_CRASH_CLIENT_OK, &installed);
  if (result == ZQ_CRASH_CLIENT_OK || result == ZQ_CRASH_CLIENT_ERROR_ALREADY_INSTALLED) return installed;
  return ResultOrThrow(env, "install", result);
}

// setAnnotation(key, value): a string annotation; a value cut to the cap.
napi_value SetAnnotation(napi_env env, napi_callback_info info) {
  Call call;
  std::string key, value;
  if (!ReadCall(env, info, &call) || !ReadString(call, 0, "key", false, &key) ||
      !ReadString(call, 1, "value", true, &value))
    return nullptr;
  if (key.empty()) {
    napi_throw_range_error(env, nullptr, "key must not be empty");
    return nullptr;
  }
  return ResultOrThrow(env, "setAnnotation", zq_crash_annotations_set_string(key.c_str(), value.data(), value.size()));
}

// removeAnnotation(key): the string annotation unset.
napi_value RemoveAnnotation(napi_env env, napi_callback_info info) {
  Call call;
  std::string key;
  if (!ReadCall(env, info, &call) || !ReadString(call, 0, "key", false, &key)) return nullptr;
  if (key.empty()) {
    napi_throw_range_error(env, nullptr, "key must not be empty");
    return nullptr;
  }
  return ResultOrThrow(env, "removeAnnotation", zq_crash_annotations_set_string(key.c_str(), nullptr, 0));
}

// setCrashInfo(text): true when stored whole, false when stored cut.
napi_value SetCrashInfo(napi_env env, napi_callback_info info) {
  Call call;
  std::string text;
  if (!ReadCall(env, info, &call) || !ReadString(call, 0, "text", true, &text)) return nullptr;
  const int result = zq_crash_client_set_crash_info(text.data(), text.size());
  if (result != ZQ_CRASH_CLIENT_OK && result != ZQ_CRASH_CLIENT_ERROR_TRUNCATED)
    return ResultOrThrow(env, "setCrashInfo", result);
  napi_value whole = nullptr;
  napi_get_boolean(env, result == ZQ_CRASH_CLIENT_OK, &whole);
  return whole;
}

// Serialises the dumps of this process's threads (the main thread's,
// Workers'): each dump's JavaScript annotations stay its own while it runs.
std::mutex g_dump_mutex;

// dumpWithoutCrash(reason[, jsStack, jsKind]): returns once the reporter
// released the process. jsStack and jsKind (texts, index.js bounds them)
// are the annotations js_stack and js_kind while the reporter reads the
// process, and unset after: they are pointed at, never kept.
napi_value DumpWithoutCrash(napi_env env, napi_callback_info info) {
  Call call;
  std::string reason, js_stack, js_kind;
  if (!ReadCall(env, info, &call) || !ReadString(call, 0, "reason", false, &reason) ||
      !ReadOptionalText(call, 1, "jsStack", &js_stack) || !ReadOptionalText(call, 2, "jsKind", &js_kind))
    return nullptr;
  std::lock_guard lock(g_dump_mutex);
  zq_crash_annotations_point_string(kJsStackAnnotation, js_stack.data(), js_stack.size());
  zq_crash_annotations_point_string(kJsKindAnnotation, js_kind.data(), js_kind.size());
  const int result = zq_crash_client_dump_without_crash(reason.c_str());
  zq_crash_annotations_point_string(kJsStackAnnotation, nullptr, 0);
  zq_crash_annotations_point_string(kJsKindAnnotation, nullptr, 0);
  return ResultOrThrow(env, "dumpWithoutCrash", result);
}

// watchThread(timeoutMs): the calling thread watched for hangs.
napi_value WatchThread(napi_env env, napi_callback_info info) {
  Call call;
  std::uint32_t timeout_ms = 0;
  if (!ReadCall(env, info, &call) || !ReadWholeNumber(call, 0, "timeoutMs", 1, 4294967295.0, &timeout_ms))
    return nullptr;
  return ResultOrThrow(env, "watchThread", zq_crash_client_watch_thread(timeout_ms));
}

napi_value Heartbeat(napi_env env, napi_callback_info) {
  zq_crash_client_heartbeat();
  return Undefined(env);
}

napi_value UnwatchThread(napi_env env, napi_callback_info) {
  return ResultOrThrow(env, "unwatchThread", zq_crash_client_unwatch_thread());
}

// crashForTesting(kind): does not return for a known kind.
napi_value Crash(napi_env env, napi_callback_info info) {
  Call call;
  std::string kind;
  if (!ReadCall(env, info, &call) || !ReadString(call, 0, "kind", false, &kind)) return nullptr;
  if (!CrashForTesting(kind)) napi_throw_range_error(env, nullptr, "kind must be \"segv\", \"abort\" or \"stack-overflow\"");
  return nullptr;
}

// The client's caps, in bytes of UTF-8, for index.js's checks.
napi_value Limits(napi_env env) {
  napi_value limits = nullptr;
  napi_create_object(env, &limits);
  const struct {
    const char* name;
    std::uint32_t bytes;
  } caps[] = {
      {"annotationKeyBytes", ZQ_CRASH_ANNOTATIONS_NAME_SIZE - 1},
      {"annotationValueBytes", ZQ_CRASH_ANNOTATIONS_VALUE_SIZE},
      {"crashInfoBytes", ZQ_CRASH_CLIENT_MAX_CRASH_INFO},
      {"dumpReasonBytes", ZQ_CRASH_CLIENT_MAX_DUMP_REASON},
  };
  for (const auto& cap : caps) {
    napi_value number = nullptr;
    napi_create_uint32(env, cap.bytes, &number);
    napi_set_named_property(env, limits, cap.name, number);
  }
  return limits;
}

napi_value Init(napi_env env, napi_value exports) {
  // Each thread that loads the addon (the main thread, a worker_threads
  // Worker) gets its alternate signal stack here: Node's threads start
  // through the C library's pthread_create, which the client cannot reach
  // from a module loaded with dlopen.
  zq_crash_client_init_thread();
  const napi_property_descriptor functions[] = {
      {"installed", nullptr, Installed, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"install", nullptr, Install, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setAnnotation", nullptr, SetAnnotation, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"removeAnnotation", nullptr, RemoveAnnotation, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setCrashInfo", nullptr, SetCrashInfo, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"dumpWithoutCrash", nullptr, DumpWithoutCrash, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"watchThread", nullptr, WatchThread, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"heartbeat", nullptr, Heartbeat, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"unwatchThread", nullptr, UnwatchThread, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"crashForTesting", nullptr, Crash, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"limits", nullptr, nullptr, nullptr, nullptr, Limits(env), napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions) != napi_ok)
    return nullptr;
  if (!DefineReportExtras(env, exports)) return nullptr;
  return exports;
}

}  // namespace

}  // namespace zq::npm

NAPI_MODULE_INIT() { return zq::npm::Init(env, exports); }
