// link_file.cpp: frame files. Hex: one frame per line, two digits per byte, lines ended by "\n"
// (a "\r" right before it is dropped, empty lines skipped, digits of either case). Bin: a length
// byte 1 to 255 and the frame. The reader takes the file in chunks of any size and stops at the
// end of every record, so the caller handles frames and refusals one at a time; it holds one
// frame.
#include <cstring>

#include "qx_link.h"
#include "qx_sos.h"

namespace {

// Gives 0 to 15 for a digit of either case and -1 for any other byte, which every caller treats as
// a refusal.
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int32_t qx_link_key_from_hex(const uint8_t *text, uint64_t len, uint8_t *key) {
    if (text == nullptr || key == nullptr) return QX_LINK_EINVAL;
    // One trailing "\n", and a "\r" right before it, are dropped, so a key file with a single line
    // end still has exactly 32 digits; a "\r" without "\n" stays and fails the length check.
    if (len > 0 && text[len - 1] == '\n') {
        --len;
        if (len > 0 && text[len - 1] == '\r') --len;
    }
    if (len != 32) return QX_LINK_EKEYLEN;
    // Every digit is checked before any byte is written, so key is left untouched on failure.
    for (uint64_t i = 0; i < 32; ++i)
        if (hex_value(text[i]) < 0) return QX_LINK_EKEYHEX;
    for (uint64_t i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return 0;
}

namespace {

// Ends a hex line: the record it makes (a frame, a refusal) or -1 for an empty line.
int32_t end_hex_line(qx_link_reader &r, const uint8_t **frame, uint32_t *frame_len) {
    int32_t rec = -1;
    // A fault outranks an odd digit count, and a line with no digits and no fault yields -1, so
    // take_hex keeps reading.
    if (r.fault != QX_LINK_REC_FRAME) {
        rec = r.fault;
    } else if (r.have_nibble != 0) {
        rec = QX_LINK_REC_ODD;
    } else if (r.digits > 0) {
        rec = QX_LINK_REC_FRAME;
        *frame = r.frame;
        *frame_len = r.len;
    }
    // The state is reset whatever the record, so the next line starts clean; the returned frame
    // points into r.frame and is refilled by the next line.
    r.len = 0;
    r.have_nibble = 0;
    r.digits = 0;
    r.fault = QX_LINK_REC_FRAME;
    r.pending_cr = 0;
    return rec;
}

// One character of a hex line other than "\n".
void hex_char(qx_link_reader &r, uint8_t c) {
    // A "\r" followed by anything but "\n" makes the line not hex, unless an earlier fault is
    // already set, so the first fault is the one reported.
    if (r.pending_cr != 0) {  // "\r" is only allowed right before "\n"
        if (r.fault == QX_LINK_REC_FRAME) r.fault = QX_LINK_REC_NOT_HEX;
        r.pending_cr = 0;
    }
    if (c == '\r') {
        r.pending_cr = 1;
        return;
    }
    // Once a line has a fault, the rest of it is read to its "\n" without being stored.
    if (r.fault != QX_LINK_REC_FRAME) return;
    const int v = hex_value(c);
    if (v < 0) {
        r.fault = QX_LINK_REC_NOT_HEX;
        return;
    }
    // Digits are counted even past the frame limit, so end_hex_line can tell a refused line from
    // an empty one.
    ++r.digits;
    if (r.have_nibble == 0) {
        r.nibble = static_cast<uint8_t>(v);
        r.have_nibble = 1;
    } else if (r.len == r.max_frame) {
        r.fault = QX_LINK_REC_TOO_LONG;
    } else {
        r.frame[r.len++] = static_cast<uint8_t>(r.nibble << 4 | v);
        r.have_nibble = 0;
    }
}

uint64_t take_hex(qx_link_reader &r, const uint8_t *data, uint64_t len, int32_t *rec,
                  const uint8_t **frame, uint32_t *frame_len) {
    // Returns the bytes used: just past the "\n" that ended a record, or all of len, with *rec
    // still -1, when none ended.
    for (uint64_t i = 0; i < len; ++i) {
        if (data[i] != '\n') {
            hex_char(r, data[i]);
            continue;
        }
        const int32_t got = end_hex_line(r, frame, frame_len);
        if (got >= 0) {
            *rec = got;
            return i + 1;
        }
    }
    return len;
}

uint64_t take_bin(qx_link_reader &r, const uint8_t *data, uint64_t len, int32_t *rec,
                  const uint8_t **frame, uint32_t *frame_len) {
    uint64_t i = 0;
    while (i < len) {
        // skip counts the bytes of a too-long record still to pass over, which may span several
        // calls.
        if (r.skip > 0) {
            // n is at most r.skip, so the 32-bit cast cannot truncate.
            const uint64_t n = len - i < r.skip ? len - i : r.skip;
            r.skip -= static_cast<uint32_t>(n);
            i += n;
        } else if (r.want == 0) {
            const uint8_t n = data[i++];
            // A zero length byte is refused by itself, and the next byte is read as a new length.
            if (n == 0) {
                *rec = QX_LINK_REC_ZERO;
                return i;
            }
            // With max_frame 100, a length byte of 200 is reported at once as too long, and the
            // next 200 bytes are skipped.
            if (n > r.max_frame) {
                r.skip = n;
                *rec = QX_LINK_REC_TOO_LONG;
                return i;
            }
            r.want = n;
            r.len = 0;
        } else {
            // Copies as much of the frame as this chunk holds, so a frame split across calls
            // builds up in r.frame.
            const uint64_t n = len - i < r.want - r.len ? len - i : r.want - r.len;
            std::memcpy(r.frame + r.len, data + i, static_cast<std::size_t>(n));
            r.len += static_cast<uint32_t>(n);
            i += n;
            if (r.len == r.want) {
                r.want = 0;
                *rec = QX_LINK_REC_FRAME;
                *frame = r.frame;
                *frame_len = r.len;
                r.len = 0;
                return i;
            }
        }
    }
    return len;
}

}  // namespace

extern "C" int32_t qx_link_file_put(uint32_t format, const uint8_t *frame, uint64_t len,
                                    uint8_t *out, uint64_t out_cap) {
    if (frame == nullptr || out == nullptr || len == 0 || len > QX_LINK_MAX_FRAME ||
        (format != QX_LINK_FILE_HEX && format != QX_LINK_FILE_BIN))
        return QX_LINK_EINVAL;
    // Hex takes two digits per byte plus "\n", bin one length byte plus the frame: a 3-byte frame
    // needs 7 or 4 bytes.
    const uint64_t need = format == QX_LINK_FILE_HEX ? 2 * len + 1 : len + 1;
    if (out_cap < need) return QX_LINK_ENOSPACE;
    if (qx_sos_overlap(out, need, frame, len)) return QX_LINK_EINVAL;
    if (format == QX_LINK_FILE_BIN) {
        out[0] = static_cast<uint8_t>(len);
        std::memcpy(out + 1, frame, static_cast<std::size_t>(len));
    } else {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (uint64_t i = 0; i < len; ++i) {
            out[2 * i] = static_cast<uint8_t>(kDigits[frame[i] >> 4]);
            out[2 * i + 1] = static_cast<uint8_t>(kDigits[frame[i] & 15]);
        }
        out[2 * len] = '\n';
    }
    return static_cast<int32_t>(need);
}

extern "C" int32_t qx_link_reader_init(qx_link_reader *r, uint32_t format, uint32_t max_frame) {
    if (r == nullptr || max_frame == 0 || max_frame > QX_LINK_MAX_FRAME ||
        (format != QX_LINK_FILE_HEX && format != QX_LINK_FILE_BIN))
        return QX_LINK_EINVAL;
    // Zeroing clears all partial state; fault is then set to QX_LINK_REC_FRAME, the value the
    // other functions read as no fault.
    std::memset(r, 0, sizeof *r);
    r->format = format;
    r->max_frame = max_frame;
    r->fault = QX_LINK_REC_FRAME;
    return 0;
}

extern "C" uint64_t qx_link_reader_take(qx_link_reader *r, const uint8_t *data, uint64_t len,
                                        int32_t *rec, const uint8_t **frame, uint32_t *frame_len) {
    // *rec is set before the other checks, so any refused call reads as no record.
    if (rec == nullptr) return 0;
    *rec = -1;
    if (r == nullptr || frame == nullptr || frame_len == nullptr || (data == nullptr && len > 0))
        return 0;
    if (r->format == QX_LINK_FILE_HEX) return take_hex(*r, data, len, rec, frame, frame_len);
    return take_bin(*r, data, len, rec, frame, frame_len);
}

extern "C" int32_t qx_link_reader_end(qx_link_reader *r, const uint8_t **frame,
                                      uint32_t *frame_len) {
    if (r == nullptr || frame == nullptr || frame_len == nullptr) return -1;
    if (r->format == QX_LINK_FILE_HEX) {
        // A last line without its "\n" is ended here as though it had one.
        if (r->digits > 0 || r->fault != QX_LINK_REC_FRAME || r->pending_cr != 0)
            return end_hex_line(*r, frame, frame_len);
        return -1;
    }
    // A length byte whose frame never completed means the file was cut short; a pending skip was
    // already reported as too long, so it is cleared without a record.
    const bool cut = r->want > 0;
    r->want = 0;
    r->skip = 0;
    r->len = 0;
    return cut ? QX_LINK_REC_TRUNCATED : -1;
}
