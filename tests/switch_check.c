/* Compiled as C11 twice by the tests: with every loss reason handled it compiles cleanly, and
 * with one left out the compiler's switch warning (an error here) stops it, because
 * qx_link_loss_reason gives a typed reason. */
#include "qx_link.h"

int reason_rank(const qx_link_loss *loss);

int reason_rank(const qx_link_loss *loss) {
    switch (qx_link_loss_reason(loss)) {
    case QX_LINK_LOST_INCOMPLETE: return 0;
    case QX_LINK_LOST_MISSING: return 1;
    case QX_LINK_LOST_SESSION: return 2;
    case QX_LINK_LOST_STREAM: return 3;
    case QX_LINK_LOST_SLOTS: return 4;
    case QX_LINK_LOST_WAIT: return 5;
#ifndef LEAVE_OUT_A_CASE
    case QX_LINK_LOST_STRAY: return 6;
#endif
    }
    return -1;
}
