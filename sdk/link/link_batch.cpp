// link_batch.cpp: where text is cut into batches. Batches end at line ends, so every batch is
// whole lines (but for lines longer than a batch), and each is compressed on its own.
#include <cstring>

#include "qx_link.h"

extern "C" uint64_t qx_link_batch_end(const uint8_t *text, uint64_t len, uint32_t max_batch, uint32_t mode) {
    if (text == nullptr || len == 0 || max_batch == 0) return 0;
    const uint64_t window = len < max_batch ? len : max_batch;
    // The end of the last complete line within the batch's reach.
    uint64_t last_line = 0;
    for (uint64_t i = window; i > 0; --i)
        if (text[i - 1] == '\n') {
            last_line = i;
            break;
        }
    if (window == max_batch && text[max_batch - 1] == '\n') return max_batch;  // exactly full
    if (len > max_batch) return last_line != 0 ? last_line : max_batch;  // the next line won't fit
    if (mode == QX_LINK_TEXT_END) return len;
    if (mode == QX_LINK_TEXT_PAUSE) return last_line;
    return 0;
}
