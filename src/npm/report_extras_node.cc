/*
 * Turns four JavaScript calls into calls of the crash client's C functions. Each callback fetches
 * its arguments, converts them to C++ values, and returns before reaching the client if a
 * conversion fails. The client's status then goes through Result, which makes a failure a
 * JavaScript exception. DefineReportExtras attaches the callbacks to the addon's exports.
 */
#include "npm/report_extras_node.h"

#include <cstdint>
#include <string>

#include "client/zq_crash_attachments.h"
#include "client/zq_crash_breadcrumbs.h"
#include "client/zq_crash_client.h"
#include "client/zq_crash_consent.h"

namespace zq::npm {
namespace {

// The first |count| arguments of a call; missing ones are undefined.
template <std::size_t kCount>
bool Arguments(napi_env env, napi_callback_info info, napi_value (&values)[kCount]) {
  // Going in, the capacity of |values|; coming out, the number of arguments passed. That number is
  // dropped, since the callers' type checks reject undefined.
  std::size_t count = kCount;
  return napi_get_cb_info(env, info, &count, values, nullptr, nullptr) == napi_ok;
}

// |value| as a string without NUL into |text|; a TypeError naming |what|
// otherwise.
bool ReadText(napi_env env, napi_value value, const char* what, std::string* text) {
  napi_valuetype type = napi_undefined;
  std::size_t length = 0;
  // The type is checked first because Node-API does not convert other values to strings. The null
  // buffer asks only for the length in UTF-8 bytes, without terminator.
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string ||
      napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    napi_throw_type_error(env, nullptr, (std::string(what) + " must be a string").c_str());
    return false;
  }
  // Node-API writes a terminator within the size it is given: "abc" has length 3, needs 4 bytes,
  // and is cut back to 3 below.
  text->assign(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, text->data(), text->size(), &length) != napi_ok) return false;
  text->resize(length);
  // The callers pass c_str(), which C code would read only up to the first NUL.
  if (text->find('\0') != std::string::npos) {
    napi_throw_type_error(env, nullptr, (std::string(what) + " must not contain a NUL character").c_str());
    return false;
  }
  return true;
}

// Throws "<function>: <the client's text>" unless |result| is OK.
napi_value Result(napi_env env, const char* function, int result) {
  // Throwing only leaves the exception pending: control runs on to the return, and JavaScript sees
  // the exception once the callback has returned.
  if (result != ZQ_CRASH_CLIENT_OK) {
    napi_throw_error(env, "ZQ_CRASH_CLIENT_ERROR", (std::string(function) + ": " + zq_crash_client_error_text(result)).c_str());
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// addBreadcrumb(category, message)
napi_value AddBreadcrumb(napi_env env, napi_callback_info info) {
  napi_value values[2] = {};
  std::string category, message;
  if (!Arguments(env, info, values) || !ReadText(env, values[0], "category", &category) ||
      !ReadText(env, values[1], "message", &message))
    return nullptr;
  return Result(env, "addBreadcrumb", zq_crash_client_add_breadcrumb(category.c_str(), message.c_str()));
}

// addAttachment(path, maxBytes): maxBytes a whole number (0: the default).
napi_value AddAttachment(napi_env env, napi_callback_info info) {
  napi_value values[2] = {};
  std::string path;
  double bytes = 0;
  napi_valuetype type = napi_undefined;
  if (!Arguments(env, info, values) || !ReadText(env, values[0], "path", &path)) return nullptr;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The upper bound, 2^53 - 1, keeps the cast below within 64 bits.
  if (napi_typeof(env, values[1], &type) != napi_ok || type != napi_number ||
      napi_get_value_double(env, values[1], &bytes) != napi_ok || !(bytes >= 0 && bytes <= 9007199254740991.0)) {
    napi_throw_range_error(env, nullptr, "maxBytes must be a whole number of bytes");
    return nullptr;
  }
  return Result(env, "addAttachment", zq_crash_client_add_attachment(path.c_str(), static_cast<std::uint64_t>(bytes)));
}

// removeAttachment(path)
napi_value RemoveAttachment(napi_env env, napi_callback_info info) {
  napi_value values[1] = {};
  std::string path;
  if (!Arguments(env, info, values) || !ReadText(env, values[0], "path", &path)) return nullptr;
  return Result(env, "removeAttachment", zq_crash_client_remove_attachment(path.c_str()));
}

// setUploadConsent(given)
napi_value SetUploadConsent(napi_env env, napi_callback_info info) {
  napi_value values[1] = {};
  bool given = false;
  // No truthiness here: 0, "true" or a missing argument is a TypeError, not a choice about
  // consent.
  if (!Arguments(env, info, values) || napi_get_value_bool(env, values[0], &given) != napi_ok) {
    napi_throw_type_error(env, nullptr, "given must be a boolean");
    return nullptr;
  }
  return Result(env, "setUploadConsent", zq_crash_client_set_upload_consent(given ? 1 : 0));
}

}  // namespace

bool DefineReportExtras(napi_env env, napi_value exports) {
  // Enumerable but neither writable nor configurable, so scripts can list these properties but not
  // reassign them.
  const napi_property_descriptor functions[] = {
      {"addBreadcrumb", nullptr, AddBreadcrumb, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"addAttachment", nullptr, AddAttachment, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"removeAttachment", nullptr, RemoveAttachment, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setUploadConsent", nullptr, SetUploadConsent, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  return napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions) == napi_ok;
}

}  // namespace zq::npm
