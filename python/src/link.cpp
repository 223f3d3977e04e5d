// tessel.link: frame files of the link, both wire formats, on the SDK's link library (qx_link)
// and the host library the link tool stands on too (link_host.h: the engine primed on the
// sample, the sender and receiver owners, the link's codes in words, the state file's format).
// The options become a sender's configuration through qx_link_settle, the rule the tool calls.
// Encoding and reading run without the GIL: the library's callbacks collect into C++ values, and
// Python objects are built only once the GIL is back and no lock of a Reader is held.
#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "link_host.h"
#include "qx_link.h"
#include "qx_sos.h"
#include "qxpk_lite.h"

namespace tessel_py {

namespace {

constexpr std::size_t kLostKept = 1000;  // loss ranges a Reader keeps; later ones are counted

// ---- Arguments ----

uint32_t wire_arg(py::handle obj) {
    // Maps the wire name onto the library's constant; any other text yields no value, and
    // choice_arg is given the accepted choices to name.
    return choice_arg(obj, "wire", "'compact' or 'pieces'",
                      [](const std::string &t) -> std::optional<uint32_t> {
                          if (t == "compact") return QX_LINK_WIRE_COMPACT;
                          if (t == "pieces") return QX_LINK_WIRE_PIECES;
                          return std::nullopt;
                      });
}

// Maps the frame-file format name onto the library's constant in the same way as wire_arg.
uint32_t format_arg(py::handle obj) {
    return choice_arg(obj, "format", "'hex' or 'bin'",
                      [](const std::string &t) -> std::optional<uint32_t> {
                          if (t == "hex") return QX_LINK_FILE_HEX;
                          if (t == "bin") return QX_LINK_FILE_BIN;
                          return std::nullopt;
                      });
}

tessel::link::Profile profile_arg(py::handle obj) {
    return choice_arg(obj, "profile", "'8k', '16k' or 'full'",
                      [](const std::string &t) { return tessel::link::parse_profile(t); });
}

// int_arg already limits the value to 4 to 8; the values 5, 6 and 7 are then refused as well.
uint32_t tag_len_arg(py::handle obj) {
    const auto t = int_arg(obj, "tag_len", 4, 8);
    if (t != 4 && t != 8) raise_value_error("tag_len must be 4 or 8");
    return static_cast<uint32_t>(t);
}

// A number (int or float) scaled by `scale` and rounded: a fraction as parts per million, a burst
// length in thousandths. Its range is the link library's to check (qx_link_settle); a value no
// 32-bit count holds (negative, or far too large) is passed on as the largest, which it refuses.
uint32_t scaled_arg(py::handle obj, const char *name, double scale) {
    // Text and byte strings are refused outright, along with anything that is not a number.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PyNumber_Check(obj.ptr())) {
        raise_type_error(std::string(name) + " must be a number");
    }
    // PyFloat_AsDouble also converts ints. Its -1.0 return value is ambiguous, so the error
    // indicator decides; an int too large for a double lands here.
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be a number");
    }
    // For example, loss 0.01 with scale 1e6 gives 10000 ppm, and burst 2.5 with scale 1e3 gives
    // 2500. A NaN fails both comparisons, so it becomes UINT32_MAX just like a negative value. The
    // exclusive upper bound keeps the cast within range.
    const double scaled = std::round(v * scale);
    if (!(scaled >= 0.0 && scaled < 4294967295.0)) return UINT32_MAX;
    return static_cast<uint32_t>(scaled);
}

// The sample's bytes (nothing for None), copied while the GIL is held.
std::vector<uint8_t> sample_arg(py::handle obj) {
    // Without a sample, the codec is built on an empty byte vector.
    if (obj.is_none()) return {};
    byte_view v(obj, "sample");
    return std::vector<uint8_t>(v.data(), v.data() + v.size());
}

std::array<uint8_t, 16> link_key_arg(py::handle obj) {
    // The key must be exactly 16 bytes; it is copied into a fixed array so it can travel into code
    // that runs without the GIL.
    const auto bytes = key_arg(obj, "key", 16, false, false);
    std::array<uint8_t, 16> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Wall-clock time in microseconds. It serves as the default compact session, so two encodes
// started within the same microsecond would share a session.
uint64_t clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// ---- Encoding ----

py::bytes encode(py::handle text_obj, py::handle key_obj, py::handle sample_obj, py::handle profile_obj,
                 py::handle wire_obj, py::handle format_obj, py::handle batch_obj, py::handle frame_obj,
                 py::handle tag_len_obj, py::handle stream_obj, py::handle first_seq_obj,
                 py::handle loss_obj, py::handle burst_obj, py::handle delivery_obj, py::handle repair_obj,
                 py::handle session_obj, py::handle frame_version_obj, py::handle recent_obj) {
    // Builds the qx_link_options from the arguments, then lets qx_link_settle accept or refuse
    // them. Only after that are the session, the empty-text check and the sample handled. With the
    // GIL released, it cuts the text into batches, primes and compresses each one, and sends it.
    // Every frame the sender emits is appended to one string, which is returned as bytes.
    byte_view text(text_obj, "text");
    const auto key = link_key_arg(key_obj);
    qx_link_options o{};
    // The wire is read first because frame_version, recent and profile all depend on whether it is
    // compact.
    o.wire = wire_arg(wire_obj);
    const bool compact = o.wire == QX_LINK_WIRE_COMPACT;
    // The tool's rules: version 2 compact frames name the profile (full unless given) and prime
    // on recent text (the default span unless given); version 1 and pieces name neither.
    if (!frame_version_obj.is_none() && !compact)
        raise_value_error("frame_version applies to wire compact (pieces frames have one format)");
    // Without a frame_version, the library's QX_LINK_FORMAT_VERSION is used; a given value must be
    // 1 or 2.
    const uint32_t version = frame_version_obj.is_none()
                                 ? QX_LINK_FORMAT_VERSION
                                 : static_cast<uint32_t>(int_arg(frame_version_obj, "frame_version", 1, 2));
    // Only compact frames of version 2 or later count as version 2; pieces never do, whatever the
    // version.
    const bool v2 = compact && version >= 2;
    // A recent of 0 is accepted on any wire. A nonzero recent is refused unless the frames are
    // compact version 2.
    uint32_t recent = v2 ? tessel::link::kDefaultRecent : 0;
    if (!recent_obj.is_none()) {
        recent = static_cast<uint32_t>(int_arg(recent_obj, "recent", 0, UINT32_MAX));
        if (!v2 && recent != 0)
            raise_value_error("recent needs wire compact with frame_version 2 (version 1 and pieces frames do not name it)");
    }
    // A profile given for version 1 or pieces frames still selects the codec below, but the
    // options then carry the 8K code, because those frames name no profile.
    const tessel::link::Profile profile = profile_obj.is_none()
                                              ? (v2 ? tessel::link::Profile::kFull : tessel::link::Profile::k8k)
                                              : profile_arg(profile_obj);
    // Pieces frames get version 0 in the options; compact frames carry 1 or 2.
    o.version = compact ? version : 0;
    o.profile = v2 ? tessel::link::profile_code(profile) : uint32_t{QX_LINK_PROFILE_8K};
    o.recent = v2 ? recent : 0;
    const uint32_t format = format_arg(format_obj);
    // Only what a C value holds is checked here; every range is qx_link_settle's.
    if (!batch_obj.is_none()) o.batch = static_cast<uint32_t>(int_arg(batch_obj, "batch", 1, UINT32_MAX));
    o.frame = static_cast<uint32_t>(int_arg(frame_obj, "frame", 0, UINT32_MAX));
    o.tag_len = static_cast<uint32_t>(int_arg(tag_len_obj, "tag_len", 0, UINT32_MAX));
    o.stream_id = static_cast<uint16_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
    o.first_seq = static_cast<uint32_t>(int_arg(first_seq_obj, "first_seq", 0, UINT32_MAX));
    // Without a repair count, the options hold -1, which no given count (0 to INT32_MAX) can
    // equal.
    o.repair = repair_obj.is_none() ? -1 : static_cast<int32_t>(int_arg(repair_obj, "repair", 0, INT32_MAX));
    // The three channel rates arrive as fractions and are stored as parts per million, or
    // thousandths for burst; see scaled_arg.
    o.channel.loss_ppm = scaled_arg(loss_obj, "loss", 1e6);
    o.channel.burst_milli = scaled_arg(burst_obj, "burst", 1e3);
    o.channel.delivery_ppm = scaled_arg(delivery_obj, "delivery", 1e6);
    // The whole text is at hand: frames need not go out in order.
    if (o.wire == QX_LINK_WIRE_COMPACT) o.interleave = 2;
    qx_link_settled settled{};
    // On refusal, settle_refusal words the reason from what settle filled in and from the options
    // that were given.
    if (qx_link_settle(&o, &settled) != 0) raise_value_error(tessel::link::settle_refusal(settled, o, ""));
    // Only compact frames carry a session; pieces encoding keeps 0 and ignores the session
    // argument.
    uint64_t session = 0;
    if (o.wire == QX_LINK_WIRE_COMPACT) {
        if (session_obj.is_none()) {
            session = clock_us();
        } else {
            // PyNumber_Index accepts any object with __index__ and refuses floats and strings with
            // a TypeError.
            PyObject *index = PyNumber_Index(session_obj.ptr());
            if (index == nullptr) {
                PyErr_Clear();
                raise_type_error("session must be an integer or None");
            }
            // Negative values and values above 2**64 - 1 set an error. Because the return value -1
            // is also a valid session, the error indicator decides.
            const unsigned long long v = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                raise_value_error("session must be 0 to 2**64 - 1");
            }
            session = v;
        }
    }
    // Empty text is refused only after the options have settled, so a bad option is reported
    // first.
    if (text.size() == 0) raise_value_error("text must not be empty");
    // The sample is copied while the GIL is held; the copy is then moved into the codec in the
    // released block.
    std::vector<uint8_t> sample = sample_arg(sample_obj);

    std::string out;
    // Its address is handed to Sender::make, and the loop tests it before each batch. Any nonzero
    // value stops encoding, and sender->end is skipped.
    int32_t failed = 0;
    // Holds the number of the batch being sent, so a failure names the batch, not the position in
    // the text.
    uint64_t failed_seq = 0;
    {
        // Everything in this block works on C++ copies (text view, key, options, sample), and no
        // Python object is touched until the GIL is back.
        py::gil_scoped_release unlocked;
        tessel::link::Codec codec(profile, std::move(sample));
        auto sender = tessel::link::Sender::make(key, settled, o.channel, session, &failed);
        // The reset interval for priming is derived from the latency, the plan's failure rate and
        // the delivery rate, and is handed to PrimedSender.
        const uint32_t every = tessel::link::reset_every(o.latency, settled.plan.fail_ppb, o.channel.delivery_ppm);
        tessel::link::PrimedSender primed(codec, *sender, o.recent, every);
        const auto work = codec.new_work();
        // Each frame the sender emits is written into out as a hex or binary record, depending on
        // format.
        const tessel::link::Sender::OnFrame put = [&](tessel::link::Bytes f) {
            tessel::link::put_frame(format == QX_LINK_FILE_HEX ? tessel::link::FrameFormat::kHex
                                                               : tessel::link::FrameFormat::kBin,
                                    f, out);
        };
        std::vector<uint8_t> stream;
        const uint8_t *t = text.data();
        uint64_t left = text.size();
        while (failed == 0 && left > 0) {
            // The next batch length: at most settled.batch bytes, ended as QX_LINK_TEXT_END
            // directs within the remaining text.
            const uint64_t n = qx_link_batch_end(t, left, settled.batch, QX_LINK_TEXT_END);
            failed_seq = sender->next_seq();
            const tessel::link::Bytes batch(t, static_cast<std::size_t>(n));
            // The context is chosen from the batch and recent text. The batch is compressed
            // against that context, and it is sent only when compression produced a positive
            // result. A negative status from either step stops the loop.
            const tessel::link::Context ctx = primed.guess(batch);
            int32_t r = tessel::link::PrimedSender::compress(codec, ctx, batch, stream, *work);
            if (r > 0) r = primed.send(batch, ctx, stream, *work, put);
            failed = r < 0 ? r : 0;
            if (r == 0 && n == 0) failed = QX_LINK_EINVAL;  // cannot happen: END settles a batch
            // The pointer and the remaining count advance by the same n, so left reaches 0 exactly
            // at the end of the text.
            t += n;
            left -= n;
        }
        // The end: the last group closes (with the repair its own size needs, when the repair is
        // planned), then the session's end is marked.
        if (failed == 0) failed = sender->end(put);
    }
    // Errors from inside the block are raised here, once the GIL is held again, naming the failing
    // batch's number.
    if (failed != 0) {
        raise_error("Error", "batch " + std::to_string(failed_seq) + " could not be encoded", failed);
    }
    return py::bytes(out);
}

// ---- Reading ----

// A batch decompressed by a Reader, held until the GIL is back.
struct rebuilt {
    uint16_t stream_id;
    uint32_t seq;
    // False for a compact batch whose number was lost; to_list then reports None as its seq.
    bool numbered;  // seq is the batch's number
    std::vector<uint8_t> text;
};

// A range of batches given up; consecutive reports of one stream, session and reason merge.
struct loss_range {
    uint16_t stream_id;
    qx_link_lost reason;
    // When true, first_seq and last_seq are batch numbers. When false, they are not reported, and
    // merging goes by last_group.
    bool known;
    uint32_t first_seq, last_seq;
    uint64_t session;
    // The group of the last merged report; a range of unknown numbers only grows with reports from
    // that group or the next one.
    uint32_t last_group;
    uint64_t batches;
    // Summed over every report merged into the range; hint clamps them to 32 bits.
    uint64_t held, needed;
    bool primed;  // decoded neither way: primed on text that was lost
};

// The counts of a Reader, copied out under its lock.
struct counts {
    qx_link_rx_stats rx;
    uint64_t batches;
    uint64_t plain_bytes;
    uint64_t primed_lost;  // batches primed on text that was lost
};

// A frame-file reader feeding a receiver, which feeds a primed decoder. feed() takes input in
// chunks, and finish() ends the input. The receiver's callbacks record batches, losses, positions
// and the first failure in members that lock_ guards. Each public method copies what it needs out
// under lock_ and builds Python objects only after releasing it.
class reader {
public:
    reader(py::handle key_obj, py::handle sample_obj, py::handle profile_obj, py::handle wire_obj,
           py::handle format_obj, py::handle tag_len_obj, py::handle window_obj, py::handle first_seq_obj,
           py::handle stream_obj, py::handle max_streams_obj, py::handle max_frame_obj, py::handle slots_obj) {
        const auto key = link_key_arg(key_obj);
        // None: the profile the frames name, 8k for frames that name none (version 1, pieces).
        profile_given_ = !profile_obj.is_none();
        // With no profile given, the codec starts on 8k, and profile_given_ stays false, so
        // version 2 frames naming another profile are not treated as a conflict.
        profile_ = profile_given_ ? profile_arg(profile_obj) : tessel::link::Profile::k8k;
        qx_link_rx_config cfg{};
        cfg.wire = wire_arg(wire_obj);
        const bool compact = cfg.wire == QX_LINK_WIRE_COMPACT;
        const uint32_t format = format_arg(format_obj);
        cfg.tag_len = tag_len_arg(tag_len_obj);
        // Without a window, the default depends on the wire: the compact default or the pieces
        // default.
        cfg.window = window_obj.is_none()
                         ? (compact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW)
                         : static_cast<uint32_t>(int_arg(window_obj, "window", 1, QX_LINK_MAX_WINDOW));
        // A given first_seq may span 32 bits for compact and only 16 bits for pieces.
        if (!first_seq_obj.is_none()) {
            cfg.has_first_seq = 1;
            cfg.first_seq = static_cast<uint32_t>(
                int_arg(first_seq_obj, "first_seq", 0, compact ? 0xFFFFFFFFll : 0xFFFF));
        }
        // None follows the first stream, and the text 'all' follows every stream. Any other text
        // is refused before int_arg would try to read it as a number.
        if (stream_obj.is_none()) {
            cfg.streams = QX_LINK_STREAMS_FIRST;
        } else if (PyUnicode_Check(stream_obj.ptr())) {
            if (stream_obj.cast<std::string>() != "all") raise_value_error("stream_id must be 0 to 65535, 'all' or None");
            cfg.streams = QX_LINK_STREAMS_ALL;
        } else {
            cfg.streams = static_cast<int32_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
        }
        cfg.max_streams = static_cast<uint32_t>(int_arg(max_streams_obj, "max_streams", 1, 65536));
        const uint32_t head = compact ? QX_LINK_HEADER : QX_LINK_PIECE_HEADER;
        // The smallest accepted max_frame is the wire's header plus the tag plus 2 bytes, so it
        // rises by 4 when tag_len is 8 instead of 4.
        cfg.max_frame = static_cast<uint32_t>(int_arg(max_frame_obj, "max_frame", head + cfg.tag_len + 2,
                                                      QX_LINK_MAX_FRAME));
        // Without a slot count, the library derives the default from the wire and the window.
        cfg.slots = slots_obj.is_none() ? qx_link_rx_default_slots(cfg.wire, cfg.window)
                                        : static_cast<uint32_t>(int_arg(slots_obj, "slots", 1, 65536));
        cfg.held = QX_LINK_DEFAULT_HELD;
        losses_ = tessel::link::LossContext{compact, cfg.window, cfg.max_streams, 0};
        // The sample is copied while the GIL is held, then moved into the codec. The primed
        // decoder gets its own copy of the codec's sample bytes, along with the sample's CRC.
        std::vector<uint8_t> sample = sample_arg(sample_obj);
        int32_t status = 0;
        {
            py::gil_scoped_release unlocked;
            codec_ = std::make_unique<tessel::link::Codec>(profile_, std::move(sample));
            primed_ = std::make_unique<tessel::link::PrimedReceiver>(
                std::vector<uint8_t>(codec_->sample().begin(), codec_->sample().end()), codec_->sample_crc(), profile_);
            // Both callbacks capture this, so the receiver calls back into this object for as long
            // as it lives.
            rx_ = tessel::link::Receiver::make(
                tessel::link::Key(key), cfg, [this](const qx_link_batch &b) { on_batch(b); },
                [this](const qx_link_loss &l) { on_loss(l); });
            // A receiver that could not be made counts as QX_LINK_EINVAL, and the frame-file
            // reader is then not initialised. Either failure raises below, once the GIL is back.
            status = rx_ == nullptr ? QX_LINK_EINVAL : qx_link_reader_init(&file_, format, cfg.max_frame);
        }
        if (status != 0) raise_value_error("the link library refused these settings (window, slots, max_frame)");
    }

    // Copying is deleted because the receiver's callbacks hold this object's address.
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    // Once a failure is recorded, no further data is read, but batches already completed are still
    // handed out. For example, if batches 1 and 2 completed and batch 3 failed, this call returns
    // 1 and 2, and the next call raises. Data after finish() always raises.
    py::list feed(py::handle data_obj) {
        byte_view data(data_obj, "data");
        std::vector<rebuilt> out;
        bool after_finish = false;
        int32_t failure = 0;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            after_finish = finished_;
            if (!after_finish && failure_ == 0) take(data.data(), data.size());
            out.swap(ready_);
            failure = failure_;
        }
        if (after_finish) raise_value_error("data cannot follow finish()");
        // Batches rebuilt before a batch that failed its check come first; the error follows.
        if (out.empty() && failure != 0) raise_failure();
        return to_list(out);
    }

    // A position from an earlier run: that stream's batches before it are not delivered again,
    // and frames of older sessions are refused as replayed.
    void restore(uint16_t stream_id, uint64_t session, uint32_t next_seq) {
        int32_t r = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            r = rx_->restore(stream_id, session, next_seq);
            if (r == 0) positions_[stream_id] = tessel::link::Position{session, next_seq, std::nullopt};
        }
        if (r != 0) raise_value_error("a stream's position can be restored once, before its frames");
    }

    // Each stream's session and next batch, for the next run: (stream_id, session, next_seq).
    py::list positions() const {
        // The map is copied under the lock, and the tuples are built after it is released.
        std::vector<std::pair<uint16_t, tessel::link::Position>> copy;
        {
            std::lock_guard<std::mutex> hold(lock_);
            copy.assign(positions_.begin(), positions_.end());
        }
        py::list out;
        for (const auto &[id, pos] : copy) out.append(py::make_tuple(id, pos.session, pos.next_seq));
        return out;
    }

    // The first call closes the input. A last record held by the frame-file reader is handed on (a
    // frame to the receiver, any other record as malformed), and the receiver finishes unless a
    // failure stopped it. Later calls only drain and report. Batches are returned ahead of any
    // failure, which a following call raises. When nothing is returned and nothing failed, the
    // frame counts decide whether to raise Malformed or Forged.
    py::list finish() {
        std::vector<rebuilt> out;
        int32_t failure = 0;
        counts c{};
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            if (!finished_ && failure_ == 0) {
                const uint8_t *f = nullptr;
                uint32_t len = 0;
                const int32_t rec = qx_link_reader_end(&file_, &f, &len);
                if (rec == QX_LINK_REC_FRAME) rx_->add({f, len});
                else if (rec > 0) rx_->add_malformed();
                if (failure_ == 0) rx_->finish();
                // Nothing decoded at all: every batch failed on the sample, which is another.
                if (failure_ == 0 && batches_ == 0 && !suspects_.empty()) failure_ = suspect_status_;
                finished_ = true;
            }
            out.swap(ready_);
            failure = failure_;
            c = counts_locked();
        }
        if (!out.empty()) return to_list(out);
        if (failure != 0) raise_failure();
        const uint64_t *fr = c.rx.frames;
        uint64_t read = 0;
        for (int i = 0; i < QX_LINK_F_COUNT; ++i) read += fr[i];
        // For example, if 5 frames were read and all 5 were malformed, the format or wire is taken
        // to be wrong. An empty input (read 0) raises nothing and returns an empty list.
        if (read > 0 && read == fr[QX_LINK_F_MALFORMED]) {
            raise_error("Malformed", "no well-formed frame in the input: are format and wire the sender's?", 0);
        }
        // Frames of this link's streams were read and not one was accepted: forged, or refused
        // for want of an authentic session frame. The tool says the same and fails.
        const uint64_t candidates = read - fr[QX_LINK_F_MALFORMED] - fr[QX_LINK_F_OTHER_STREAM];
        // Frames of other streams and malformed frames are left out of the candidates. The message
        // separates frames that never passed the tag check from authentic ones that were only
        // replayed or late.
        if (candidates > 0 && fr[QX_LINK_F_ACCEPTED] == 0) {
            raise_error("Forged",
                        tessel::link::authentic_frames(c.rx) == 0
                            ? "no frame passed the tag check: are key, tag_len and wire the sender's?"
                            : "no frame was accepted (replayed or late only): nothing to decode",
                        0);
        }
        return py::list();
    }

    // The total read is the sum of every frame counter. The batches lost combine the receiver's
    // own count with those lost for their priming text.
    py::object stats() const {
        counts c{};
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            c = counts_locked();
        }
        const uint64_t *fr = c.rx.frames;
        uint64_t read = 0;
        for (int i = 0; i < QX_LINK_F_COUNT; ++i) read += fr[i];
        return make_result(
            "LinkStats",
            py::make_tuple(read, fr[QX_LINK_F_ACCEPTED], fr[QX_LINK_F_FORGED], fr[QX_LINK_F_DUPLICATE],
                           fr[QX_LINK_F_MALFORMED], fr[QX_LINK_F_LATE], fr[QX_LINK_F_REPLAYED],
                           fr[QX_LINK_F_CONFLICTING], fr[QX_LINK_F_NO_SESSION], fr[QX_LINK_F_OTHER_STREAM],
                           fr[QX_LINK_F_VERSION], c.batches, c.rx.batches_lost + c.primed_lost, c.plain_bytes,
                           fr[QX_LINK_F_SURPLUS]));
    }

    py::list lost() const {
        std::vector<loss_range> copy;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            copy = lost_;
        }
        py::list out;
        for (const loss_range &l : copy) {
            // Ranges of unknown batch numbers report None for both ends.
            py::object first = l.known ? py::object(py::int_(l.first_seq)) : py::object(py::none());
            py::object last = l.known ? py::object(py::int_(l.last_seq)) : py::object(py::none());
            // Primed ranges report the reason "primed", zero held and needed counts, and the fixed
            // primed_lost_why text in place of a hint.
            if (l.primed) {
                out.append(make_result("LostBatches",
                                       py::make_tuple(l.stream_id, l.session, first, last, l.batches, "primed", 0, 0,
                                                      std::string(tessel::link::primed_lost_why()))));
                continue;
            }
            out.append(make_result("LostBatches",
                                   py::make_tuple(l.stream_id, l.session, first, last, l.batches,
                                                  tessel::link::loss_reason_name(l.reason), l.held, l.needed,
                                                  hint(l))));
        }
        return out;
    }

    // Releases the GIL before taking lock_, as the other readers do, so a feed running in another
    // thread is not blocked by the GIL.
    uint64_t lost_dropped() const {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(lock_);
        return lost_dropped_;
    }

    // codec_ is assigned only in the constructor, so its CRC is read without the lock.
    uint32_t sample_crc() const { return codec_->sample_crc(); }

private:
    // The caller must hold lock_; the receiver's stats and the reader's own counters are then read
    // as one consistent set.
    counts counts_locked() const { return counts{rx_->stats(), batches_, plain_bytes_, primed_lost_}; }

    // What a range of losses means, in the words the tool uses (argument names for options).
    std::string hint(const loss_range &r) const {
        qx_link_loss l{};
        l.reason = r.reason;
        // loss_why takes a qx_link_loss, whose held and needed fields are 32-bit, so the merged
        // 64-bit sums are capped at UINT32_MAX.
        l.held = static_cast<uint32_t>(std::min<uint64_t>(r.held, UINT32_MAX));
        l.needed = static_cast<uint32_t>(std::min<uint64_t>(r.needed, UINT32_MAX));
        return tessel::link::loss_why(l, losses_, "");
    }

    // Reads data through the frame-file reader into the receiver. Lock held, GIL released.
    void take(const uint8_t *p, uint64_t left) {
        // Each call consumes some input and may yield one record: a frame goes to the receiver,
        // and any other positive record counts as malformed. The loop ends when the input is used
        // up or a callback sets failure_. It also ends when a call consumes nothing and yields no
        // record, meaning more data is needed. rec starts at -1 so that a call which sets no
        // record reads as none.
        while (left > 0 && failure_ == 0) {
            int32_t rec = -1;
            const uint8_t *f = nullptr;
            uint32_t len = 0;
            const uint64_t used = qx_link_reader_take(&file_, p, left, &rec, &f, &len);
            p += used;
            left -= used;
            if (rec == QX_LINK_REC_FRAME) rx_->add({f, len});
            else if (rec > 0) rx_->add_malformed();
            if (used == 0 && rec < 0) break;
        }
    }

    // Receiver callbacks: run under the lock, without the GIL.
    void on_batch(const qx_link_batch &b) {
        // After the first failure, later batches are dropped without being decoded.
        if (failure_ != 0) return;
        const tessel::link::Profile named = tessel::link::PrimedReceiver::profile_of(b, profile_);
        // A conflict is only possible for version 2 batches, which name their profile, and only
        // when the caller gave a profile.
        if (b.version >= 2 && profile_given_ && named != profile_) {
            failure_ = kProfileConflict;
            conflict_ = named;
            return;
        }
        std::vector<uint8_t> text;
        tessel::link::PrimedReceiver::Failure why = tessel::link::PrimedReceiver::Failure::kNone;
        const int32_t r = primed_->decode(b, text, &why);
        using Failure = tessel::link::PrimedReceiver::Failure;
        // A nonpositive result paired with kContextLost or kUnsure is not a hard failure: the
        // batch is either counted as lost or held as a suspect.
        if (r <= 0 && (why == Failure::kContextLost || why == Failure::kUnsure)) {
            // Primed on text not held here: lost with it. Unsure while nothing decoded: it may be
            // another sample, told at the end if no batch decodes.
            if (why == Failure::kUnsure && batches_ == 0) {
                if (suspects_.empty()) {
                    // Only the first suspect sets the status and the batch named in a later error;
                    // a result of 0 is recorded as QXPK_LITE_ECORRUPT.
                    suspect_status_ = r == 0 ? QXPK_LITE_ECORRUPT : r;
                    failed_stream_ = b.stream_id;
                    failed_seq_ = b.seq;
                }
                suspects_.push_back(b);
                // The held copy keeps no stream pointer; primed_loss later reads only its stream,
                // session and number fields.
                suspects_.back().stream = nullptr;
                return;
            }
            primed_loss(b);
            return;
        }
        // Any other failed decode ends the reader, with a result of 0 mapped to
        // QXPK_LITE_ECORRUPT. raise_failure reports it as WrongSample, or as WrongProfile for
        // QXPK_LITE_EFOREIGN.
        if (r <= 0) {
            failure_ = r == 0 ? QXPK_LITE_ECORRUPT : r;
            failed_stream_ = b.stream_id;
            failed_seq_ = b.seq;
            return;
        }
        for (const qx_link_batch &s : suspects_) primed_loss(s);  // the sample is the sender's
        suspects_.clear();
        batches_++;
        plain_bytes_ += static_cast<uint64_t>(r);
        tessel::link::advance_position(positions_, b, losses_.compact);  // handed on: a later run starts after it
        ready_.push_back({b.stream_id, b.seq, b.numbered != 0, std::move(text)});
    }

    // A batch lost with the text it was primed on: its own kind of lost range.
    void primed_loss(const qx_link_batch &b) {
        // The batch joins the last range only if that range is also primed, of the same stream and
        // session, and numbered, and this batch is numbered one past its end. For example, batch 7
        // extends a range 5..6 to 5..7, now 3 batches. Otherwise a new range is opened. Once
        // kLostKept ranges exist, the batch is counted in lost_dropped_.
        ++primed_lost_;
        if (b.numbered) tessel::link::advance_position(positions_, b, losses_.compact);
        // An unnumbered batch opens a range with known false and 0 in both seq fields.
        const uint32_t seq = b.numbered ? b.seq : 0;
        if (!lost_.empty() && lost_.back().primed && lost_.back().stream_id == b.stream_id &&
            lost_.back().session == b.session && b.numbered && lost_.back().known &&
            lost_.back().last_seq + 1 == b.seq) {
            lost_.back().last_seq = b.seq;
            lost_.back().batches++;
        } else if (lost_.size() < kLostKept) {
            lost_.push_back({b.stream_id, QX_LINK_LOST_INCOMPLETE, b.numbered != 0, seq, seq, b.session, 0, 1, 0, 0,
                             true});
        } else {
            lost_dropped_++;
        }
    }

    void on_loss(const qx_link_loss &l) {
        // The primed decoder is told of every loss first, whether or not a range is kept for it.
        primed_->lost(l);
        // A range of known numbers counts last minus first plus one in 32-bit arithmetic, so
        // 10..12 gives 3. A range of unknown numbers counts as 1 batch.
        const uint64_t batches = l.known != 0 ? uint64_t{l.last_seq - l.first_seq} + 1 : 1;
        // Batch numbers wrap at 32 bits for compact and at 16 bits for pieces; with pieces, a
        // range ending at 0xFFFF is continued by one starting at 0.
        const uint32_t mask = losses_.compact ? 0xFFFFFFFFu : 0xFFFFu;
        if (!lost_.empty()) {
            loss_range &e = lost_.back();
            const bool same = !e.primed && e.stream_id == l.stream_id && e.reason == qx_link_loss_reason(&l) && e.session == l.session &&
                              e.known == (l.known != 0);
            // Known ranges must continue exactly at the next number; unknown ranges continue from
            // the same group or the next group.
            const bool next = e.known ? l.first_seq == ((e.last_seq + 1) & mask)
                                      : (l.group == e.last_group || l.group == e.last_group + 1);
            // Once any loss has been dropped, nothing merges any more, so each later report falls
            // through to the full-list path.
            if (same && next && lost_dropped_ == 0) {
                e.last_seq = l.last_seq;
                e.last_group = l.group;
                e.batches += batches;
                e.held += l.held;
                e.needed += l.needed;
                return;
            }
        }
        // With the list full, the whole report's batch count is added to lost_dropped_.
        if (lost_.size() >= kLostKept) {
            lost_dropped_ += batches;
            return;
        }
        lost_.push_back({l.stream_id, qx_link_loss_reason(&l), l.known != 0, l.first_seq, l.last_seq, l.session,
                               l.group, batches, l.held, l.needed, false});
    }

    // Reads the failure under the lock with the GIL released, then raises the matching kind. A
    // profile conflict names both profiles, QXPK_LITE_EFOREIGN means another profile, and any
    // other status means another sample. It always throws.
    [[noreturn]] void raise_failure() const {
        int32_t failure = 0;
        uint16_t sid = 0;
        uint32_t seq = 0;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            failure = failure_;
            sid = failed_stream_;
            seq = failed_seq_;
        }
        const std::string which = "batch " + std::to_string(seq) + " of stream " + std::to_string(sid);
        if (failure == kProfileConflict) {
            raise_error("WrongProfile",
                        "the frames name profile " + std::string(tessel::link::profile_name(conflict_)) +
                            ", profile says " + std::string(tessel::link::profile_name(profile_)),
                        QXPK_LITE_EFOREIGN);
        }
        if (failure == QXPK_LITE_EFOREIGN) {
            raise_error("WrongProfile",
                        which + " was rebuilt from authentic frames but was made with another profile: "
                                "is profile the sender's?",
                        failure);
        }
        raise_error("WrongSample",
                    which + " was rebuilt from authentic frames but does not check against this model: "
                            "the sender primed with another sample (or profile)",
                    failure);
    }

    // Needs the GIL: it turns each held batch into a Batch(stream_id, seq or None, text) in the
    // order the batches completed.
    static py::list to_list(const std::vector<rebuilt> &batches) {
        py::list out(batches.size());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const rebuilt &b = batches[i];
            // A compact batch whose number was lost with the frames before it has none.
            py::object seq = b.numbered ? py::object(py::int_(b.seq)) : py::object(py::none());
            out[i] = make_result(
                "Batch", py::make_tuple(b.stream_id, seq,
                                        py::bytes(reinterpret_cast<const char *>(b.text.data()), b.text.size())));
        }
        return out;
    }

    static constexpr int32_t kProfileConflict = 1;  // failure_: the frames name another profile
    // Set once in the constructor: whether the wire is compact (which also decides the sequence
    // mask in on_loss), the window and max_streams, for loss_why hints.
    tessel::link::LossContext losses_;
    bool profile_given_ = false;
    tessel::link::Profile profile_ = tessel::link::Profile::k8k;
    tessel::link::Profile conflict_ = tessel::link::Profile::k8k;  // the profile the frames name
    std::unique_ptr<tessel::link::Codec> codec_;
    std::unique_ptr<tessel::link::PrimedReceiver> primed_;
    // Counted in stats together with the receiver's own count of lost batches.
    uint64_t primed_lost_ = 0;
    // Batches that decoded neither way before any batch decoded, and the first one's status.
    std::vector<qx_link_batch> suspects_;
    // The first suspect's status; it becomes failure_ at finish when no batch ever decoded.
    int32_t suspect_status_ = 0;
    std::unique_ptr<tessel::link::Receiver> rx_;
    // The frame-file reader's state persists across feed calls, so input can be given in chunks of
    // any size.
    qx_link_reader file_{};
    // Guarded by lock_ (the receiver's callbacks run under it too).
    std::vector<rebuilt> ready_;
    std::vector<loss_range> lost_;
    uint64_t lost_dropped_ = 0;
    uint64_t batches_ = 0;
    uint64_t plain_bytes_ = 0;
    int32_t failure_ = 0;  // the engine's status for the first batch that failed its check
    uint16_t failed_stream_ = 0;
    uint32_t failed_seq_ = 0;
    // Set by the first finish; from then on feed raises, and finish only drains and reports.
    bool finished_ = false;
    tessel::link::Positions positions_;
    // Mutable so the const readers (stats, lost, positions) can lock it.
    mutable std::mutex lock_;
};

py::bytes read_key(py::handle text_obj) {
    const std::string text = text_arg(text_obj, "text");
    std::array<uint8_t, 16> key{};
    // Accepts only what qx_link_key_from_hex accepts, and raises otherwise.
    if (qx_link_key_from_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size(), key.data()) != 0)
        raise_value_error("text is no key file: 32 hex digits and an optional line end expected");
    py::bytes out(reinterpret_cast<const char *>(key.data()), key.size());
    // The stack copy is wiped once the bytes object holds the key.
    qx_sos_wipe(key.data(), key.size());
    return out;
}

// A decode state file's text as (stream_id, session, next_seq) positions, in the tool's format.
py::list parse_state(py::handle text_obj) {
    const std::string text = text_arg(text_obj, "text");
    std::size_t bad_line = 0;
    // On failure, the parser sets bad_line, and the error names that line.
    const auto p = tessel::link::parse_positions(text, &bad_line);
    if (!p) raise_value_error("line " + std::to_string(bad_line) + ": not a decode state file");
    py::list out;
    for (const auto &[id, pos] : *p) out.append(py::make_tuple(id, pos.session, pos.next_seq));
    return out;
}

std::string state_text(py::iterable positions) {
    tessel::link::Positions p;
    // Each item must cast to a 3-tuple. The session goes through py::int_ and must fit an unsigned
    // 64-bit value. A stream id given twice keeps the last tuple for it.
    for (py::handle item : positions) {
        const auto t = item.cast<py::tuple>();
        if (t.size() != 3) raise_value_error("positions are (stream_id, session, next_seq) tuples");
        const auto id = static_cast<uint16_t>(int_arg(t[0], "stream_id", 0, 0xFFFF));
        const py::int_ session(t[1]);
        p[id] = tessel::link::Position{session.cast<uint64_t>(),
                                       static_cast<uint32_t>(int_arg(t[2], "next_seq", 0, UINT32_MAX)),
                                       std::nullopt};
    }
    return tessel::link::positions_text(p);
}

}  // namespace

// Adds the link submodule. The rate constants are exported as fractions (ppm divided by 1e6,
// thousandths by 1e3), matching the scales scaled_arg applies, so passing a default back in yields
// the library's own value.
void register_link(py::module_ &parent) {
    py::module_ m = parent.def_submodule("link", "Frame files of the link: both wire formats.");
    m.attr("DEFAULT_FRAME") = QX_LINK_DEFAULT_FRAME;
    m.attr("DEFAULT_TAG_LEN") = QX_LINK_DEFAULT_TAG_LEN;
    m.attr("DEFAULT_BATCH") = QX_LINK_DEFAULT_BATCH;
    m.attr("DEFAULT_PIECES_BATCH") = QX_LINK_DEFAULT_PIECES_BATCH;
    m.attr("DEFAULT_PIECES_REPAIR") = QX_LINK_DEFAULT_PIECES_REPAIR;
    m.attr("DEFAULT_WINDOW") = QX_LINK_DEFAULT_WINDOW;
    m.attr("DEFAULT_COMPACT_WINDOW") = QX_LINK_DEFAULT_COMPACT_WINDOW;
    m.attr("DEFAULT_MAX_STREAMS") = QX_LINK_DEFAULT_MAX_STREAMS;
    m.attr("DEFAULT_LOSS") = QX_LINK_DEFAULT_LOSS_PPM / 1e6;
    m.attr("DEFAULT_BURST") = QX_LINK_DEFAULT_BURST_MILLI / 1e3;
    m.attr("DEFAULT_DELIVERY") = QX_LINK_DEFAULT_DELIVERY_PPM / 1e6;
    m.attr("MAX_FRAME") = QX_LINK_MAX_FRAME;
    m.attr("FORMAT_VERSION") = QX_LINK_FORMAT_VERSION;
    m.attr("DEFAULT_RECENT") = tessel::link::kDefaultRecent;

    // The constructor's keyword defaults mirror the docstring, with max_frame defaulting to
    // QX_LINK_MAX_FRAME and tag_len to the library default.
    py::class_<reader>(m, "Reader", R"doc(Rebuilds batches from a frame file as it arrives.

Reader(key, sample=None, profile=None, wire='compact', format='hex', tag_len=4,
       window=None, first_seq=None, stream_id=None, max_streams=64, max_frame=255,
       slots=None)

key (16 bytes), sample, wire and tag_len must be the sender's; profile too for
frames that name none (version 1 and pieces; None: '8k'), while version 2 frames
name it and a profile given that differs raises tessel.WrongProfile; format
is the frame file's, 'hex' or 'bin'. window is the reordering tolerated (None:
2 groups for compact, 16 batches for pieces); first_seq the sender's first batch
number when known; stream_id the stream to decode (None: the first stream
authenticated, like the tool; 'all': every stream, each on its own);
max_streams the streams tracked at once (the least recent is dropped); max_frame the longest
frame accepted; slots the group slots (None: the link tool's default).
feed() takes the file in chunks of any size and returns the batches it
completed, in order; finish() ends the input. A batch rebuilt from authentic
frames that fails its check raises tessel.WrongSample (tessel.WrongProfile for
another profile); finish() raises tessel.Forged when frames were read and none
was authentic. stats and lost report what the tool reports.)doc")
        .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                      py::handle, py::handle, py::handle, py::handle, py::handle>(),
             py::arg("key"), py::arg("sample") = py::none(), py::arg("profile") = py::none(),
             py::arg("wire") = "compact", py::arg("format") = "hex", py::arg("tag_len") = QX_LINK_DEFAULT_TAG_LEN,
             py::arg("window") = py::none(), py::arg("first_seq") = py::none(), py::arg("stream_id") = py::none(),
             py::arg("max_streams") = QX_LINK_DEFAULT_MAX_STREAMS, py::arg("max_frame") = QX_LINK_MAX_FRAME,
             py::arg("slots") = py::none())
        .def("feed", &reader::feed, py::arg("data"),
             "Reads more of the frame file; returns the tessel.link.Batch list it completed.")
        .def("finish", &reader::finish,
             "Ends the input: returns the last batches; incomplete ones are given up.")
        .def_property_readonly("stats", &reader::stats, "The counts so far, as a tessel.link.LinkStats.")
        .def_property_readonly("lost", &reader::lost,
                               "Batches given up so far, as tessel.link.LostBatches ranges (at most 1000).")
        .def_property_readonly("lost_dropped", &reader::lost_dropped,
                               "Batches given up whose ranges were not kept in lost (beyond 1000 ranges).")
        .def("restore", &reader::restore, py::arg("stream_id"), py::arg("session"), py::arg("next_seq"),
             "Restores a stream's position from an earlier run (before any of its frames).")
        .def("positions", &reader::positions,
             "Each stream's (stream_id, session, next_seq): where a later run starts.")
        .def_property_readonly("sample_crc", &reader::sample_crc,
                               "CRC-32 of the sample: the identity both ends must share.");
    // Keyword defaults for encode: the wire's own batch size when batch is None, and the library
    // defaults for frame, tag_len and the channel rates as fractions.
    m.def("encode", &encode, py::arg("text"), py::arg("key"), py::arg("sample") = py::none(),
          py::arg("profile") = py::none(), py::arg("wire") = "compact", py::arg("format") = "hex",
          py::arg("batch") = py::none(), py::arg("frame") = QX_LINK_DEFAULT_FRAME,
          py::arg("tag_len") = QX_LINK_DEFAULT_TAG_LEN, py::arg("stream_id") = 0, py::arg("first_seq") = 0,
          py::arg("loss") = QX_LINK_DEFAULT_LOSS_PPM / 1e6, py::arg("burst") = QX_LINK_DEFAULT_BURST_MILLI / 1e3,
          py::arg("delivery") = QX_LINK_DEFAULT_DELIVERY_PPM / 1e6, py::arg("repair") = py::none(),
          py::arg("session") = py::none(), py::arg("frame_version") = py::none(), py::arg("recent") = py::none(),
          R"doc(The frame file that the link tool's encode writes for text, as bytes.

Cuts text at line ends into batches of at most `batch` bytes, compresses each
with the profile primed on sample and sends the streams as frames of at most
`frame` bytes (tag_len 4 or 8) of stream stream_id, batches numbered from
first_seq. wire 'compact' groups batches into repair groups planned for the
channel (loss, burst, delivery; repair fixes the repair frames per group) under
`session` (None: the clock in microseconds); 'pieces' sends each batch as
erasure-code pieces with `repair` repair pieces. batch None: the wire's default,
lowered to fit the planned group. frame_version (compact): 1 or 2 (None: 2); version 2
session frames name the profile (None: 'full'; '8k' with version 1 and pieces, whose
frames name none) and prime each batch on the last `recent` bytes of text before it
(None: the default span, DEFAULT_RECENT; 0: the sample alone; the first batch of a
group starts again from the sample).)doc");
    m.def("parse_state", &parse_state, py::arg("text"),
          "The (stream_id, session, next_seq) positions of a decode state file's text, as the tool keeps it.");
    m.def("state_text", &state_text, py::arg("positions"),
          "The text of a decode state file holding the (stream_id, session, next_seq) positions.");
    m.def("read_key", &read_key, py::arg("text"),
          "The 16-byte key of a key file's contents (32 hex digits and an optional line end).");
}

}  // namespace tessel_py
