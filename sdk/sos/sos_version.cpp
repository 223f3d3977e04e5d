// The library's own version: the value its header had when the library was built.
#include "qx_sos.h"

uint32_t qx_sos_version(void) { return QX_SOS_VERSION; }
