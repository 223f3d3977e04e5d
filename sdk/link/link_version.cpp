// The library's own version: the value its header had when the library was built.
#include "qx_link.h"

uint32_t qx_link_version(void) { return QX_LINK_VERSION; }
