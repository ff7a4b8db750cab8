// The md5sum program as an independent check of the digests (Linux).
#ifndef ZQ_TEST_SUPPORT_MD5SUM_LINUX_H_
#define ZQ_TEST_SUPPORT_MD5SUM_LINUX_H_

#include <string>

namespace zq::test {

// The digest that md5sum prints for |path|; a text of another length when
// md5sum could not be run or printed nothing.
std::string Md5sumOf(const std::string& path);

}  // namespace zq::test

#endif  // ZQ_TEST_SUPPORT_MD5SUM_LINUX_H_
