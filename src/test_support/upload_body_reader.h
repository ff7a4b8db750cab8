// Reading back what an upload sent: gzip members and multipart bodies.
#ifndef ZQ_TEST_SUPPORT_UPLOAD_BODY_READER_H_
#define ZQ_TEST_SUPPORT_UPLOAD_BODY_READER_H_

#include <optional>
#include <string>
#include <vector>

namespace zq::test {

// The data of one gzip member (zlib's inflate); nullopt when |gzip| is not a
// complete, valid member.
std::optional<std::string> Gunzip(const std::string& gzip);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string head;  // the lines between the boundary and the blank line
  std::string content;
};

// The parts of |body| delimited by "--|boundary|"; nullopt when the body does
// not end with the closing delimiter "--|boundary|--" CRLF.
std::optional<std::vector<MultipartPart>> SplitMultipart(const std::string& body,
                                                          const std::string& boundary);

// The boundary named by a "multipart/form-data; boundary=..." value.
std::string BoundaryOf(const std::string& content_type);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_UPLOAD_BODY_READER_H_
