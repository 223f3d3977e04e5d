// The library's own version: the value its header had when the library was built.
#include "qxpk_lite.h"

uint32_t qxpk_lite_version(void) { return QXPK_LITE_VERSION; }
