// The crash's annotations as the dumps' comment and the upload carry them.
#ifndef ZQ_DUMP_COMMENT_ANNOTATION_MAP_H_
#define ZQ_DUMP_COMMENT_ANNOTATION_MAP_H_

#include <map>
#include <string>

namespace zq {

// Ordered map of annotation key to value, ascending byte order of keys.
using AnnotationMap = std::map<std::string, std::string>;

}  // namespace zq

#endif  // ZQ_DUMP_COMMENT_ANNOTATION_MAP_H_
