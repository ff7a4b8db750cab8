// A multipart/form-data body of text fields and file attachments, with the
// headers that announce it.
#ifndef ZQ_UPLOAD_MULTIPART_FORM_BUILDER_H_
#define ZQ_UPLOAD_MULTIPART_FORM_BUILDER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/body_stream.h"

namespace zq {

// "---MultipartBoundary-" followed by 32 characters drawn uniformly from
// [0-9A-Za-z] with a secure random source, then "---": 56 characters.
std::string GenerateMultipartBoundary();

// A part name or file name as the body carries it: LF, CR, '"' and '%' as
// "%0a", "%0d", "%22" and "%25"; every other byte as it is.
std::string EncodeMultipartName(std::string_view name);

class MultipartFormBuilder final {
 public:
  MultipartFormBuilder();

  // Compresses the body with gzip and announces it with Content-Encoding.
  void EnableGzip(bool gzip) { gzip_ = gzip; }
  // Adds a text part; replaces any field or attachment of that name.
  void AddFormField(const std::string& name, const std::string& value);
  // Adds a file part read from |source| when the body is read; replaces any
  // field or attachment of that name. An empty |content_type| becomes
  // "application/octet-stream".
  void AttachFile(const std::string& name, const std::string& file_name,
                  std::unique_ptr<BodyStream> source, const std::string& content_type);
  // "Content-Type" (and "Content-Encoding" with gzip), in header order.
  std::map<std::string, std::string> ContentHeaders() const;
  // The body: fields, then attachments, each in name order, then the closing
  // delimiter; compressed when gzip is on. Call once, after the parts are set.
  std::unique_ptr<BodyStream> OpenBody();

  const std::string& boundary() const { return boundary_; }

 private:
  struct Attachment {
    std::string file_name;
    std::string content_type;
    std::unique_ptr<BodyStream> source;
  };

  std::string boundary_;
  std::map<std::string, std::string> fields_;
  std::map<std::string, Attachment> attachments_;
  bool gzip_ = false;
};

}  // namespace zq

#endif  // ZQ_UPLOAD_MULTIPART_FORM_BUILDER_H_
