// The library's own version: the value its header had when the library was built.
#include "cvn_gates.h"

uint32_t cvn_gates_version(void) { return CVN_GATES_VERSION; }
