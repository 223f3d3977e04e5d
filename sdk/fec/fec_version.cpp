// The library's own version: the value its header had when the library was built.
#include "qx_fec.h"

uint32_t qx_fec_version(void) { return QX_FEC_VERSION; }
