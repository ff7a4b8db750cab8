// Server URLs as the log shows them: without the secrets they may carry.
#ifndef ZQ_UPLOAD_URL_FOR_LOG_H_
#define ZQ_UPLOAD_URL_FOR_LOG_H_

#include <string>
#include <string_view>

namespace zq {

// |url| with the password of its user part and the values of its query
// parameters that hold credentials (token, access_token, api_key, key,
// secret, password; any case) written as "***". Everything else stays.
std::string UrlForLog(std::string_view url);

}  // namespace zq

#endif  // ZQ_UPLOAD_URL_FOR_LOG_H_
