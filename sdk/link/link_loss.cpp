// Names of the loss reasons: the words the tool, the Python package and a device's log share.
#include "qx_link.h"

const char *qx_link_loss_name(qx_link_lost reason) {
    // No default: a reason added to qx_link_lost without a word here draws -Wswitch.
    switch (reason) {
    case QX_LINK_LOST_INCOMPLETE: return "incomplete";
    case QX_LINK_LOST_MISSING: return "missing";
    case QX_LINK_LOST_SESSION: return "session";
    case QX_LINK_LOST_STREAM: return "stream";
    case QX_LINK_LOST_SLOTS: return "slots";
    case QX_LINK_LOST_WAIT: return "wait";
    case QX_LINK_LOST_STRAY: return "stray";
    }
    return "unknown";
}
