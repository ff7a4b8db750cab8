/*
 * Hands main's arguments to Run and gives the process id from getpid.
 */
#include <unistd.h>

#include "zq_crash_demo.h"

namespace zq::demo {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace zq::demo

int main(int argc, char** argv) { return zq::demo::Run(argc, argv); }
