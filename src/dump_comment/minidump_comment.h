// The crash's annotations inside the dump: the comment stream (type 10)
// holding {"annotations":{...},"uploaded":0|1}.
#ifndef ZQ_DUMP_COMMENT_MINIDUMP_COMMENT_H_
#define ZQ_DUMP_COMMENT_MINIDUMP_COMMENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_comment/annotation_map.h"
#include "minidump/minidump_user_stream.h"

namespace zq {

// A parsed comment.
struct ParsedComment {
  bool valid = false;     // non-empty and JSON
  AnnotationMap annotations;
  bool uploaded = false;  // "uploaded" is an integer equal to 1
};

// The comment text: compact, members in byte order, strings escaped byte by
// byte ('"' and '\' with a backslash; \b \t \n \f \r; other bytes below
// 0x20 as \u00xx; every other byte unchanged; invalid UTF-8 replaced by
// U+FFFD first, so the same input always gives the same text).
std::string BuildMinidumpComment(const AnnotationMap& annotations, bool uploaded);

// The user streams that the dumps of a crash with |annotations| carry: the
// comment of |annotations| (uploaded 0), or none for an empty map.
std::vector<minidump::MinidumpUserStream> CommentUserStream(const AnnotationMap& annotations);

// The comment text of the dump at |path| without its trailing zero bytes;
// empty on any failure, with one message written.
std::string ReadMinidumpComment(const std::string& path);

// Parses a comment text; writes a message when it is empty or not JSON.
ParsedComment ParseMinidumpComment(std::string_view text);

// Replaces the comment of the dump at |path| by |text| in place (the rest of
// the stream zero-filled). False, with a message, when the dump cannot be
// mapped, has no usable comment stream or |text| does not fit.
bool RewriteMinidumpComment(const std::string& path, std::string_view text);

}  // namespace zq

#endif  // ZQ_DUMP_COMMENT_MINIDUMP_COMMENT_H_
