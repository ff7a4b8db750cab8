/*
 * Stubs for Windows: nothing is saved, and success lets install proceed.
 */
#include "npm/host_traps.h"

namespace zq::npm {

void SaveHostTrapHandler() {}

bool PutHostTrapHandlerFirst() { return true; }

}  // namespace zq::npm
