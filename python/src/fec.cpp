// tessel.fec: pieces of the erasure code, their headers, and the incremental decoder. Piece
// making and decoding run without the GIL; a Decoder serialises its own callers.
#include <mutex>
#include <span>
#include <vector>

#include "args.h"
#include "qx_fec.h"

namespace tessel_py {

namespace {

// Key length in bytes for tagging pieces.
constexpr std::size_t kKeyLen = 16;

// Checks every argument, then makes all k + repair pieces into one buffer with the GIL released,
// then copies each into bytes. Failures are reported only after the loop, once the GIL is back.
py::list make_pieces(buffer_arg message_arg, integer_arg k_arg, integer_arg repair_arg,
                     opt_buffer_arg key_arg_obj, integer_arg stream_id_arg,
                     integer_arg batch_seq_arg, integer_arg tag_len_arg) {
    byte_view msg(message_arg, "message");
    if (msg.size() == 0 || msg.size() > QX_FEC_MAX_MESSAGE) {
        raise_value_error("message must hold 1 to 65535 bytes, not " +
                          std::to_string(msg.size()));
    }
    // repair is capped at 256 - k so the piece count is at most 256: with k=10, repair may be 0 to
    // 246.
    const auto k = static_cast<uint32_t>(int_arg(k_arg, "k", 1, QX_FEC_MAX_K));
    const auto repair = static_cast<uint32_t>(int_arg(repair_arg, "repair", 0, 256 - k));
    // The key may be None; kp is then null and the pieces are untagged.
    const auto key = key_arg(key_arg_obj, "key", kKeyLen, true, false);
    const auto stream_id = static_cast<uint16_t>(int_arg(stream_id_arg, "stream_id", 0, 0xFFFF));
    const auto batch_seq = static_cast<uint16_t>(int_arg(batch_seq_arg, "batch_seq", 0, 0xFFFF));
    // int_arg accepts 0 to 255, and the next test narrows that to 4 or 8. For example, 6 raises
    // ValueError.
    const int64_t tag_len = int_arg(tag_len_arg, "tag_len", 0, 255);
    if (tag_len != 4 && tag_len != 8) raise_value_error("tag_len must be 4 or 8, not " +
                                                        std::to_string(tag_len));

    // The per-piece block size. Per the decoder's error text it is ceil(msg_len / k): 1000 bytes
    // with k=3 gives 334.
    const uint64_t block = qx_fec_block(msg.size(), k);
    // Each slot holds a header, a block and 8 bytes, the longer of the two tag lengths, so either
    // tag length fits the same stride.
    const std::size_t stride = QX_FEC_HEADER_LEN + block + 8;
    const uint32_t total = k + repair;
    // One contiguous buffer; piece i is written at offset i * stride.
    std::vector<uint8_t> buf(stride * total);
    std::vector<int32_t> lens(total);
    {
        py::gil_scoped_release unlocked;
        const uint8_t *kp = key ? key->data() : nullptr;
        // Picks the 8-byte-tag maker for tag_len 8 and the other maker for 4. The same key pointer
        // and piece index i go to each call.
        auto *piece_fn = tag_len == 8 ? qx_fec_piece_tag8 : qx_fec_piece;
        for (uint32_t i = 0; i < total; ++i) {
            lens[i] = piece_fn(kp, stream_id, batch_seq, msg.data(), msg.size(), k, i,
                               buf.data() + i * stride, stride);
        }
    }
    py::list out(total);
    // The first piece whose length is not positive raises, and no partial list is returned.
    for (uint32_t i = 0; i < total; ++i) {
        if (lens[i] <= 0) raise_error("Error", "piece could not be made", lens[i]);
        out[i] = py::bytes(reinterpret_cast<const char *>(buf.data() + i * stride),
                           static_cast<std::size_t>(lens[i]));
    }
    return out;
}

// The header of a well-formed piece, or Malformed.
struct piece_header {
    uint16_t stream_id = 0;
    uint16_t batch_seq = 0;
    uint32_t k = 0;
    uint64_t msg_len = 0;
    uint64_t block = 0;
};

// Any result other than 1 raises Malformed, so every returned header comes from a piece
// qx_fec_peek accepted.
piece_header peek_or_raise(std::span<const uint8_t> piece) {
    piece_header h;
    if (qx_fec_peek(piece.data(), piece.size(), &h.stream_id, &h.batch_seq, &h.k, &h.msg_len,
                    &h.block) != 1) {
        raise_error("Malformed", "piece is not well formed", QX_FEC_EMALFORMED);
    }
    return h;
}

// Maps the piece's type byte to its tag length: 0xA1 gives 4, 0xA2 gives 8, and anything else
// gives 0.
unsigned tag_len_of(uint8_t type) { return type == 0xA1 ? 4u : type == 0xA2 ? 8u : 0u; }

// Bytes 0 and 8 are read only after peek_or_raise accepted the piece. No tag is checked.
py::object peek(buffer_arg piece_arg) {
    byte_view piece(piece_arg, "piece");
    const piece_header h = peek_or_raise({piece.data(), piece.size()});
    return make_result("PieceHeader",
                       py::make_tuple(h.stream_id, h.batch_seq, h.k, h.msg_len, h.block,
                                      piece.data()[8], tag_len_of(piece.data()[0])));
}

// Fixes one message's k, msg_len and block at construction, decodes into work_ through dec_, and
// serialises every use of dec_ with lock_.
class decoder {
public:
    // The initialisers run in member declaration order (k_, msg_len_, block_, key_), so all three
    // numbers are set before the block test.
    decoder(integer_arg k_arg, integer_arg msg_len_arg, integer_arg block_arg, opt_buffer_arg key_obj)
        : k_(static_cast<uint32_t>(int_arg(k_arg, "k", 1, QX_FEC_MAX_K))),
          msg_len_(static_cast<uint64_t>(int_arg(msg_len_arg, "msg_len", 1, QX_FEC_MAX_MESSAGE))),
          block_(static_cast<uint64_t>(int_arg(block_arg, "block", 1, QX_FEC_MAX_MESSAGE))),
          key_(key_arg(key_obj, "key", kKeyLen, true, false)) {
        // For example, msg_len=1000 and k=3 require block 334; passing 333 raises ValueError.
        if (block_ != qx_fec_block(msg_len_, k_)) {
            raise_value_error("block must be ceil(msg_len / k) = " +
                              std::to_string(qx_fec_block(msg_len_, k_)) + ", not " +
                              std::to_string(block_));
        }
        // work_ is sized before dec_ is set up over it and is never resized afterwards.
        work_.resize(qx_fec_work_size(k_, block_));
        qx_fec_dec_init(&dec_, work_.data(), work_.size());
    }

    bool add(buffer_arg piece_arg) {
        // The piece is copied first and only the copy is read: the caller's buffer may change
        // under another thread while the GIL is released, and the bytes whose tag is checked
        // must be the bytes that enter the decoder.
        std::vector<uint8_t> piece;
        {
            byte_view view(piece_arg, "piece");
            piece.assign(view.data(), view.data() + view.size());
        }
        // The header of the copy is checked before any lock. A k, msg_len or block mismatch raises
        // without touching the decoder, while stream_id and batch_seq are left to qx_fec_dec_add.
        const piece_header h = peek_or_raise(piece);
        if (h.k != k_ || h.msg_len != msg_len_ || h.block != block_) {
            raise_error("ForeignPiece", "piece belongs to another message (k, msg_len or block)",
                        QX_FEC_EFOREIGN);
        }
        int32_t r;
        {
            // The GIL is released before lock_ is taken, so a thread waiting on the lock does not
            // also hold the GIL.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            r = qx_fec_dec_add(&dec_, key_ ? key_->data() : nullptr, piece.data(), piece.size());
        }
        // 1 means a row was added and 0 means nothing was added. Each known negative code maps to
        // its tessel error and any other value to Error.
        switch (r) {
        case 1:
            return true;
        case 0:
            return false;
        case QX_FEC_EAUTH:
            // The message depends on whether this decoder has a key.
            raise_error("Forged", key_ ? "piece is not authentic under the key"
                                       : "piece is tagged but the decoder has no key",
                        r);
        case QX_FEC_EFOREIGN:
            raise_error("ForeignPiece", "piece belongs to another message (stream_id or batch_seq)",
                        r);
        case QX_FEC_EMALFORMED:
            raise_error("Malformed", "piece is not well formed", r);
        default:
            raise_error("Error", "piece could not be added", r);
        }
    }

    // Takes lock_ so the state is never read while add() runs in another thread.
    bool done() const {
        std::lock_guard<std::mutex> hold(lock_);
        return qx_fec_dec_done(&dec_) == 1;
    }

    unsigned rows() const {
        std::lock_guard<std::mutex> hold(lock_);
        return dec_.row_count;
    }

    // The output has exactly msg_len_ bytes. A negative result raises Incomplete, reporting how
    // many of k rows are held.
    py::bytes message() const {
        py::bytes out = new_bytes(msg_len_);
        int32_t r;
        {
            std::lock_guard<std::mutex> hold(lock_);
            r = qx_fec_dec_output(&dec_, bytes_data(out), msg_len_);
        }
        if (r < 0) {
            // rows() takes lock_ itself, so it is called only after the guard above is gone;
            // std::mutex is not recursive.
            raise_error("Incomplete", "message is not complete: " + std::to_string(rows()) +
                                          " of " + std::to_string(k_) + " pieces",
                        r);
        }
        return out;
    }

    uint32_t k() const { return k_; }
    uint64_t msg_len() const { return msg_len_; }
    uint64_t block() const { return block_; }

private:
    uint32_t k_;
    uint64_t msg_len_;
    uint64_t block_;
    // Empty when the decoder has no key; a null key pointer is then passed to qx_fec_dec_add.
    std::optional<std::vector<uint8_t>> key_;
    std::vector<uint8_t> work_;
    qx_fec_dec dec_{};
    // Mutable so the const methods done, rows and message can lock it.
    mutable std::mutex lock_;
};

}  // namespace

// Adds the fec submodule. The pieces() defaults give an untagged message with stream_id 0,
// batch_seq 0 and tag_len 4.
void register_fec(py::module_ &parent) {
    py::module_ m = parent.def_submodule("fec", "Erasure code: pieces, headers, decoder.");
    m.def("pieces", &make_pieces, py::arg("message"), py::arg("k"), py::arg("repair"),
          py::arg("key") = py::none(), py::arg("stream_id") = 0, py::arg("batch_seq") = 0,
          py::arg("tag_len") = 4,
          R"doc(Cuts message (1 to 65535 bytes) into k source pieces and `repair` repair pieces.

Returns k + repair pieces, numbered 0 to k + repair - 1 (at most 256). Any k of
them with distinct numbers rebuild the message. key (16 bytes) tags each piece
with tag_len (4 or 8) bytes of SipHash-2-4; without a key the pieces are
untagged. stream_id and batch_seq (0 to 65535) name the message.)doc");
    m.def("peek", &peek, py::arg("piece"),
          R"doc(The header of a well-formed piece as a tessel.fec.PieceHeader.

Raises tessel.Malformed when the piece's length does not match its header or its
type is unknown. The tag is not checked.)doc");
    // The Decoder's key defaults to None, which builds a decoder for untagged pieces.
    py::class_<decoder>(m, "Decoder", R"doc(Rebuilds one message from its pieces.

Decoder(k, msg_len, block, key=None)

k, msg_len and block are the message's (tessel.fec.peek of any piece gives them);
block must be ceil(msg_len / k). key (16 bytes) must be the sender's when the
pieces are tagged. Pieces may come in any order, with losses and duplicates;
forged and foreign pieces are refused with an error and change nothing. The
decoder runs without the GIL and may be fed from several threads.)doc")
        .def(py::init<integer_arg, integer_arg, integer_arg, opt_buffer_arg>(), py::arg("k"),
             py::arg("msg_len"), py::arg("block"), py::arg("key") = py::none())
        .def("add", &decoder::add, py::arg("piece"),
             R"doc(Offers one piece. True when it added a row, False when it added nothing
(a number already taken, or the message already complete).

Raises tessel.Malformed, tessel.Forged (tag wrong, missing or unexpected) or
tessel.ForeignPiece (another message).)doc")
        .def_property_readonly("done", &decoder::done, "True once k independent pieces arrived.")
        .def_property_readonly("rows", &decoder::rows, "Independent pieces held so far.")
        .def_property_readonly("k", &decoder::k, "Source pieces of the message.")
        .def_property_readonly("msg_len", &decoder::msg_len, "Length of the message in bytes.")
        .def_property_readonly("block", &decoder::block, "Payload bytes per piece.")
        .def("message", &decoder::message,
             "The rebuilt message; raises tessel.Incomplete before done.");
}

}  // namespace tessel_py
