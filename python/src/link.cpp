// tessel.link: frame files of the link, both wire formats, on the SDK's link library (qx_link)
// and the engine (qxpk_lite, primed through model.h). Encoding and reading run without the GIL:
// the library's callbacks collect into C++ values, and Python objects are built only once the
// GIL is back and no lock of a Reader is held.
#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "model.h"
#include "qx_link.h"
#include "qx_sos.h"
#include "qxpk_lite.h"

namespace tessel_py {

namespace {

constexpr uint32_t kMaxWindow = 1024;    // largest reordering window the receiver takes
constexpr uint64_t kStreamSlack = 9;     // a batch's stream is at most the batch plus 9 bytes
constexpr std::size_t kLostKept = 1000;  // loss ranges a Reader keeps; later ones are counted

// ---- Arguments ----

uint32_t wire_arg(py::handle obj) {
    return choice_arg(obj, "wire", "'compact' or 'pieces'",
                      [](const std::string &t) -> std::optional<uint32_t> {
                          if (t == "compact") return QX_LINK_WIRE_COMPACT;
                          if (t == "pieces") return QX_LINK_WIRE_PIECES;
                          return std::nullopt;
                      });
}

uint32_t format_arg(py::handle obj) {
    return choice_arg(obj, "format", "'hex' or 'bin'",
                      [](const std::string &t) -> std::optional<uint32_t> {
                          if (t == "hex") return QX_LINK_FILE_HEX;
                          if (t == "bin") return QX_LINK_FILE_BIN;
                          return std::nullopt;
                      });
}

int profile_arg(py::handle obj) {
    return choice_arg(obj, "profile", "'8k', '16k' or 'full'",
                      [](const std::string &t) { return profile_id_of(t); });
}

uint32_t tag_len_arg(py::handle obj) {
    const auto t = int_arg(obj, "tag_len", 4, 8);
    if (t != 4 && t != 8) raise_value_error("tag_len must be 4 or 8");
    return static_cast<uint32_t>(t);
}

// A number (int or float) within lo..hi, scaled by `scale` and rounded: a fraction as parts per
// million, a burst length in thousandths. The message names the range, never the value.
uint32_t scaled_arg(py::handle obj, const char *name, double lo, double hi, double scale,
                    const char *range) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PyNumber_Check(obj.ptr())) {
        raise_type_error(std::string(name) + " must be a number (" + range + ")");
    }
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_type_error(std::string(name) + " must be a number (" + range + ")");
    }
    if (!(v >= lo && v <= hi)) raise_value_error(std::string(name) + " must be " + range);
    return static_cast<uint32_t>(std::lround(v * scale));
}

// The primed engine and the part of the sample it reads, shared by the encoder and a Reader.
struct primed_link {
    std::unique_ptr<primed_model> model;
    std::vector<uint8_t> tail;  // the last kSampleKept bytes of the sample

    const uint8_t *sample() const { return tail.empty() ? nullptr : tail.data(); }
};

// The sample's bytes (nothing for None), copied while the GIL is held.
std::vector<uint8_t> sample_arg(py::handle obj) {
    if (obj.is_none()) return {};
    byte_view v(obj, "sample");
    return std::vector<uint8_t>(v.data(), v.data() + v.size());
}

// Primes the profile on the sample; runs the engine, so call it without the GIL.
primed_link prime(int profile_id, const std::vector<uint8_t> &sample) {
    primed_link p;
    p.model = prime_profile(profile_id, sample.empty() ? nullptr : sample.data(), sample.size());
    const std::size_t keep = std::min(sample.size(), kSampleKept);
    p.tail.assign(sample.end() - static_cast<std::ptrdiff_t>(keep), sample.end());
    return p;
}

std::array<uint8_t, 16> link_key_arg(py::handle obj) {
    const auto bytes = key_arg(obj, "key", 16, false, false);
    std::array<uint8_t, 16> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

uint64_t clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// ---- Encoding ----

// The sender's settings as the link tool settles them: frame limits per wire, the repair plan
// and the largest batch that fits the planned group (compact), or the pieces a batch may need.
struct send_settings {
    qx_link_tx_config tx{};
    uint32_t batch = 0;
};

send_settings settle(uint32_t wire, py::handle batch_obj, uint32_t frame, uint32_t tag_len,
                     uint16_t stream_id, uint32_t first_seq, const qx_link_channel &ch,
                     py::handle repair_obj) {
    const bool compact = wire == QX_LINK_WIRE_COMPACT;
    const char *wire_name = compact ? "compact" : "pieces";
    send_settings s;
    if (!compact && first_seq > 0xFFFFu) raise_value_error("first_seq must be 0 to 65535 with wire 'pieces'");
    const uint32_t sid = stream_id != 0 ? 1 : 0;
    const uint32_t head = compact ? (sid ? QX_LINK_HEADER_SID : QX_LINK_HEADER) : 9u;
    const uint32_t least = compact ? head + QX_LINK_SESSION_BODY + tag_len : head + tag_len + 1;
    if (frame < least || frame > QX_LINK_MAX_FRAME) {
        raise_value_error("frame must be " + std::to_string(least) + " to " +
                          std::to_string(QX_LINK_MAX_FRAME) + " bytes with wire '" + wire_name +
                          "' and tag_len " + std::to_string(tag_len));
    }
    const uint32_t payload = qx_link_payload(wire, frame, tag_len, sid);
    std::optional<uint32_t> batch_given;
    if (!batch_obj.is_none()) batch_given = static_cast<uint32_t>(int_arg(batch_obj, "batch", 1, 65535));
    std::optional<uint32_t> repair_given;
    if (!repair_obj.is_none())
        repair_given = static_cast<uint32_t>(int_arg(repair_obj, "repair", 0, QX_LINK_MAX_GROUP - 1));
    s.tx.wire = wire;
    s.tx.frame = frame;
    s.tx.tag_len = tag_len;
    s.tx.stream_id = stream_id;
    s.tx.first_seq = first_seq;
    if (!compact) {
        s.batch = batch_given.value_or(QX_LINK_DEFAULT_PIECES_BATCH);
        s.tx.repair = repair_given.value_or(QX_LINK_DEFAULT_PIECES_REPAIR);
        const uint64_t need = (s.batch + kStreamSlack + payload - 1) / payload + s.tx.repair;
        if (need > QX_LINK_MAX_GROUP) {
            raise_value_error("a batch of " + std::to_string(s.batch) + " bytes in " + std::to_string(frame) +
                              "-byte frames with repair " + std::to_string(s.tx.repair) + " may need " +
                              std::to_string(need) +
                              " pieces; a batch has at most 255: lower batch or repair, or raise frame");
        }
        return s;
    }
    if (ch.burst_milli > 1000 && ch.loss_ppm > 0 &&
        uint64_t{ch.loss_ppm} * 1000 > uint64_t{1000000 - ch.loss_ppm} * ch.burst_milli) {
        raise_value_error("loss is too high for bursts that short: raise burst");
    }
    qx_link_plan plan{};
    const int32_t fixed = repair_given ? static_cast<int32_t>(*repair_given) : -1;
    if (qx_link_plan_for(&ch, QX_LINK_MAX_GROUP, fixed, &plan) != 0 || plan.group_frames == 0) {
        raise_value_error(std::string("no repair plan for this channel") +
                          (repair_given ? ": repair leaves no room for source frames in a group" : ""));
    }
    // A repair count given that cannot meet the goal: the planner keeps groups small to fail
    // least, but a group must still hold a whole batch, so it grows to fit one (as the tool does).
    const uint64_t goal_ppb = uint64_t{1000000 - ch.delivery_ppm} * 1000;
    if (plan.fail_ppb > goal_ppb && repair_given) {
        const uint64_t want = batch_given.value_or(QX_LINK_DEFAULT_BATCH) + QX_LINK_BATCH_PREFIX + kStreamSlack;
        const uint64_t frames = std::min<uint64_t>((want + payload - 1) / payload, QX_LINK_MAX_GROUP - plan.repair);
        if (frames > plan.group_frames) plan.group_frames = static_cast<uint32_t>(frames);
    }
    s.tx.group_frames = plan.group_frames;
    s.tx.repair = plan.repair;
    const uint64_t room = uint64_t{plan.group_frames} * payload;
    const uint64_t overhead = QX_LINK_BATCH_PREFIX + kStreamSlack;
    const uint64_t limit = room > overhead ? std::min<uint64_t>(room - overhead, 65535) : 0;
    if (batch_given) {
        if (*batch_given > limit) {
            raise_value_error("batch " + std::to_string(*batch_given) + " does not fit a repair group of " +
                              std::to_string(plan.group_frames) + " frames of " + std::to_string(payload) +
                              " payload bytes (at most " + std::to_string(limit) +
                              " bytes): lower batch or repair, or raise frame");
        }
        s.batch = *batch_given;
    } else if (limit == 0) {
        raise_value_error("no batch fits the planned repair group: raise frame or lower repair");
    } else {
        s.batch = static_cast<uint32_t>(std::min<uint64_t>(QX_LINK_DEFAULT_BATCH, limit));
    }
    return s;
}

py::bytes encode(py::handle text_obj, py::handle key_obj, py::handle sample_obj, py::handle profile_obj,
                 py::handle wire_obj, py::handle format_obj, py::handle batch_obj, py::handle frame_obj,
                 py::handle tag_len_obj, py::handle stream_obj, py::handle first_seq_obj,
                 py::handle loss_obj, py::handle burst_obj, py::handle delivery_obj, py::handle repair_obj,
                 py::handle session_obj) {
    byte_view text(text_obj, "text");
    const auto key = link_key_arg(key_obj);
    const int profile_id = profile_arg(profile_obj);
    const uint32_t wire = wire_arg(wire_obj);
    const uint32_t format = format_arg(format_obj);
    const auto frame = static_cast<uint32_t>(int_arg(frame_obj, "frame", 1, QX_LINK_MAX_FRAME));
    const uint32_t tag_len = tag_len_arg(tag_len_obj);
    const auto stream_id = static_cast<uint16_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
    const auto first_seq = static_cast<uint32_t>(int_arg(first_seq_obj, "first_seq", 0, 0xFFFFFFFFll));
    qx_link_channel ch{};
    ch.loss_ppm = scaled_arg(loss_obj, "loss", 0.0, 0.9, 1e6, "0 to 0.9");
    ch.burst_milli = scaled_arg(burst_obj, "burst", 1.0, 1000.0, 1e3, "1 to 1000 frames");
    ch.delivery_ppm = scaled_arg(delivery_obj, "delivery", 0.0, 0.999999, 1e6, "0 to 0.999999");
    send_settings s = settle(wire, batch_obj, frame, tag_len, stream_id, first_seq, ch, repair_obj);
    const bool planned = wire == QX_LINK_WIRE_COMPACT && repair_obj.is_none();
    if (wire == QX_LINK_WIRE_COMPACT) {
        if (session_obj.is_none()) {
            s.tx.session = clock_us();
        } else {
            PyObject *index = PyNumber_Index(session_obj.ptr());
            if (index == nullptr) {
                PyErr_Clear();
                raise_type_error("session must be an integer or None");
            }
            const unsigned long long v = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                raise_value_error("session must be 0 to 2**64 - 1");
            }
            s.tx.session = v;
        }
    }
    if (text.size() == 0) raise_value_error("text must not be empty");
    std::vector<uint8_t> sample = sample_arg(sample_obj);

    std::string out;
    int32_t failed = 0;
    uint64_t failed_seq = 0;
    {
        py::gil_scoped_release unlocked;
        const primed_link p = prime(profile_id, sample);
        std::vector<uint8_t> rows(static_cast<std::size_t>(qx_link_tx_rows_size(&s.tx)) + 1);
        qx_link_tx tx{};
        failed = qx_link_tx_init(&tx, key.data(), &s.tx, rows.data(), rows.size());
        // A group closed short of its size gets the repair its own size needs (when the repair
        // is planned): the sender works that out once from the channel.
        std::array<uint8_t, QX_LINK_MAX_GROUP + 1> short_repair{};
        if (failed == 0 && planned) failed = qx_link_tx_channel(&tx, &ch, short_repair.data(), short_repair.size());
        std::vector<uint8_t> stream(QXPK_LITE_COMPRESS_BOUND(s.batch));
        std::array<uint8_t, QX_LINK_MAX_FRAME> f{};
        const auto drain = [&]() -> int32_t {
            for (;;) {
                const int32_t n = qx_link_tx_next(&tx, f.data(), f.size());
                if (n <= 0) return n;
                const std::size_t at = out.size();
                out.resize(at + 2u * static_cast<std::size_t>(n) + 1u);
                const int32_t w = qx_link_file_put(format, f.data(), static_cast<uint64_t>(n),
                                                   reinterpret_cast<uint8_t *>(out.data()) + at, out.size() - at);
                if (w < 0) return w;
                out.resize(at + static_cast<std::size_t>(w));
            }
        };
        const uint8_t *t = text.data();
        uint64_t left = text.size();
        while (failed == 0 && left > 0) {
            const uint64_t n = qx_link_batch_end(t, left, s.batch, QX_LINK_TEXT_END);
            failed_seq = qx_link_tx_seq(&tx);
            int32_t r = p.model->compress(p.sample(), p.tail.size(), 0, t, n, stream.data(), stream.size());
            if (r > 0) r = qx_link_tx_batch(&tx, stream.data(), static_cast<uint64_t>(r));
            if (r > 0) r = drain();
            failed = r < 0 ? r : 0;
            if (r == 0 && n == 0) failed = QX_LINK_EINVAL;  // cannot happen: END settles a batch
            t += n;
            left -= n;
        }
        // The end: the last group closes, then the session's end is marked.
        if (failed == 0) failed = qx_link_tx_end(&tx);
        if (failed == 0) failed = drain();
        qx_sos_wipe(&tx, sizeof tx);  // the record holds the key
    }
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
    std::vector<uint8_t> text;
};

// A range of batches given up; consecutive reports of one stream, session and reason merge.
struct loss_range {
    uint16_t stream_id;
    qx_link_lost reason;
    bool known;
    uint32_t first_seq, last_seq;
    uint64_t session;
    uint32_t last_group;
    uint64_t batches;
    uint64_t held, needed;
};

// The counts of a Reader, copied out under its lock.
struct counts {
    qx_link_rx_stats rx;
    uint64_t batches;
    uint64_t plain_bytes;
};

// The hint beside a loss reason's word (qx_link_loss_name); no default, so a new reason without
// a hint draws -Wswitch.
const char *loss_hint(qx_link_lost r) {
    switch (r) {
    case QX_LINK_LOST_INCOMPLETE:
        return "too few authentic frames arrived before the window moved on or the input ended";
    case QX_LINK_LOST_MISSING: return "no frame of them arrived, though later ones did";
    case QX_LINK_LOST_SESSION: return "a newer session of the sender began before they were complete";
    case QX_LINK_LOST_STREAM: return "the stream was dropped for a more recent one (max_streams)";
    case QX_LINK_LOST_SLOTS: return "no group slot was free for them (slots)";
    case QX_LINK_LOST_WAIT: return "given up after waiting too long";
    case QX_LINK_LOST_STRAY:
        return "far from the stream's position and confirmed by nothing (a replay, or the last batch after a "
               "long outage)";
    }
    return "given up";
}

class reader {
public:
    reader(py::handle key_obj, py::handle sample_obj, py::handle profile_obj, py::handle wire_obj,
           py::handle format_obj, py::handle tag_len_obj, py::handle window_obj, py::handle first_seq_obj,
           py::handle stream_obj, py::handle max_streams_obj, py::handle max_frame_obj, py::handle slots_obj) {
        const auto key = link_key_arg(key_obj);
        const int profile_id = profile_arg(profile_obj);
        qx_link_rx_config cfg{};
        cfg.wire = wire_arg(wire_obj);
        const bool compact = cfg.wire == QX_LINK_WIRE_COMPACT;
        const uint32_t format = format_arg(format_obj);
        cfg.tag_len = tag_len_arg(tag_len_obj);
        cfg.window = window_obj.is_none()
                         ? (compact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW)
                         : static_cast<uint32_t>(int_arg(window_obj, "window", 1, kMaxWindow));
        if (!first_seq_obj.is_none()) {
            cfg.has_first_seq = 1;
            cfg.first_seq = static_cast<uint32_t>(
                int_arg(first_seq_obj, "first_seq", 0, compact ? 0xFFFFFFFFll : 0xFFFF));
        }
        if (stream_obj.is_none()) {
            cfg.streams = QX_LINK_STREAMS_FIRST;
        } else if (PyUnicode_Check(stream_obj.ptr())) {
            if (stream_obj.cast<std::string>() != "all") raise_value_error("stream_id must be 0 to 65535, 'all' or None");
            cfg.streams = QX_LINK_STREAMS_ALL;
        } else {
            cfg.streams = static_cast<int32_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
        }
        cfg.max_streams = static_cast<uint32_t>(int_arg(max_streams_obj, "max_streams", 1, 65536));
        const uint32_t head = compact ? QX_LINK_HEADER : 9u;
        cfg.max_frame = static_cast<uint32_t>(int_arg(max_frame_obj, "max_frame", head + cfg.tag_len + 2,
                                                      QX_LINK_MAX_FRAME));
        cfg.slots = slots_obj.is_none() ? qx_link_rx_default_slots(cfg.wire, cfg.window)
                                        : static_cast<uint32_t>(int_arg(slots_obj, "slots", 1, 65536));
        cfg.held = QX_LINK_DEFAULT_HELD;
        wire_ = cfg.wire;
        std::vector<uint8_t> sample = sample_arg(sample_obj);
        int32_t status = 0;
        {
            py::gil_scoped_release unlocked;
            primed_ = prime(profile_id, sample);
            const uint64_t bytes = qx_link_rx_arena_size(&cfg);
            arena_.resize(static_cast<std::size_t>((bytes + 7) / 8));
            status = bytes == 0 ? QX_LINK_EINVAL
                                : qx_link_rx_init(&rx_, key.data(), &cfg, arena_.data(),
                                                  arena_.size() * sizeof(uint64_t), &reader::on_batch,
                                                  &reader::on_loss, this);
            if (status == 0) status = qx_link_reader_init(&file_, format, cfg.max_frame);
            plain_.resize(QXPK_LITE_MAX_MESSAGE);
        }
        if (status != 0) raise_value_error("the link library refused these settings (window, slots, max_frame)");
    }

    ~reader() { qx_sos_wipe(rx_.key, sizeof rx_.key); }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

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
            r = qx_link_rx_restore(&rx_, stream_id, session, next_seq);
            if (r == 0) positions_[stream_id] = {session, next_seq};
        }
        if (r != 0) raise_value_error("a stream's position can be restored once, before its frames");
    }

    // Each stream's session and next batch, for the next run: (stream_id, session, next_seq).
    py::list positions() const {
        std::vector<std::pair<uint16_t, std::pair<uint64_t, uint32_t>>> copy;
        {
            std::lock_guard<std::mutex> hold(lock_);
            copy.assign(positions_.begin(), positions_.end());
        }
        py::list out;
        for (const auto &[id, pos] : copy) out.append(py::make_tuple(id, pos.first, pos.second));
        return out;
    }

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
                if (rec == QX_LINK_REC_FRAME) qx_link_rx_add(&rx_, f, len);
                else if (rec > 0) qx_link_rx_add_malformed(&rx_);
                if (failure_ == 0) qx_link_rx_finish(&rx_);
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
        if (read > 0 && read == fr[QX_LINK_F_MALFORMED]) {
            raise_error("Malformed", "no well-formed frame in the input: are format and wire the sender's?", 0);
        }
        // Frames of this link's streams were read and not one was accepted: forged, or refused
        // for want of an authentic session frame. The tool says the same and fails.
        const uint64_t candidates = read - fr[QX_LINK_F_MALFORMED] - fr[QX_LINK_F_OTHER_STREAM];
        if (candidates > 0 && fr[QX_LINK_F_ACCEPTED] == 0) {
            raise_error("Forged",
                        authentic(c.rx) == 0
                            ? "no frame passed the tag check: are key, tag_len and wire the sender's?"
                            : "no frame was accepted (replayed or late only): nothing to decode",
                        0);
        }
        return py::list();
    }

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
                           fr[QX_LINK_F_VERSION], c.batches, c.rx.batches_lost, c.plain_bytes,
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
            py::object first = l.known ? py::object(py::int_(l.first_seq)) : py::object(py::none());
            py::object last = l.known ? py::object(py::int_(l.last_seq)) : py::object(py::none());
            out.append(make_result("LostBatches",
                                   py::make_tuple(l.stream_id, l.session, first, last, l.batches,
                                                  qx_link_loss_name(l.reason), l.held, l.needed,
                                                  loss_hint(l.reason))));
        }
        return out;
    }

    uint64_t lost_dropped() const {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(lock_);
        return lost_dropped_;
    }

    uint32_t sample_crc() const { return primed_.model->sample_crc(); }

private:
    static uint64_t authentic(const qx_link_rx_stats &s) {
        const uint64_t *fr = s.frames;
        return fr[QX_LINK_F_ACCEPTED] + fr[QX_LINK_F_DUPLICATE] + fr[QX_LINK_F_LATE] + fr[QX_LINK_F_REPLAYED] +
               fr[QX_LINK_F_CONFLICTING] + fr[QX_LINK_F_VERSION] + fr[QX_LINK_F_SURPLUS];
    }

    counts counts_locked() const { return counts{rx_.stats, batches_, plain_bytes_}; }

    // Reads data through the frame-file reader into the receiver. Lock held, GIL released.
    void take(const uint8_t *p, uint64_t left) {
        while (left > 0 && failure_ == 0) {
            int32_t rec = -1;
            const uint8_t *f = nullptr;
            uint32_t len = 0;
            const uint64_t used = qx_link_reader_take(&file_, p, left, &rec, &f, &len);
            p += used;
            left -= used;
            if (rec == QX_LINK_REC_FRAME) qx_link_rx_add(&rx_, f, len);
            else if (rec > 0) qx_link_rx_add_malformed(&rx_);
            if (used == 0 && rec < 0) break;
        }
    }

    // Receiver callbacks: run under the lock, without the GIL.
    static void on_batch(void *user, const qx_link_batch *b) {
        auto *self = static_cast<reader *>(user);
        if (self->failure_ != 0) return;
        const primed_link &p = self->primed_;
        const int32_t r = p.model->decompress(p.sample(), p.tail.size(), b->stream, b->len, self->plain_.data(),
                                              self->plain_.size());
        if (r <= 0) {
            self->failure_ = r == 0 ? QXPK_LITE_ECORRUPT : r;
            self->failed_stream_ = b->stream_id;
            self->failed_seq_ = b->seq;
            return;
        }
        self->batches_++;
        self->plain_bytes_ += static_cast<uint64_t>(r);
        if (b->seq != UINT32_MAX) {  // handed on: a later run starts after it (as the tool keeps it)
            const bool compact = self->wire_ == QX_LINK_WIRE_COMPACT;
            auto it = self->positions_.find(b->stream_id);
            if (!compact || it == self->positions_.end() || b->session > it->second.first ||
                (b->session == it->second.first && b->seq + 1 > it->second.second))
                self->positions_[b->stream_id] = {b->session, compact ? b->seq + 1 : (b->seq + 1) & 0xFFFFu};
        }
        self->ready_.push_back({b->stream_id, b->seq,
                                std::vector<uint8_t>(self->plain_.begin(), self->plain_.begin() + r)});
    }

    static void on_loss(void *user, const qx_link_loss *l) {
        auto *self = static_cast<reader *>(user);
        const uint64_t batches = l->known != 0 ? uint64_t{l->last_seq - l->first_seq} + 1 : 1;
        const uint32_t mask = self->wire_ == QX_LINK_WIRE_PIECES ? 0xFFFFu : 0xFFFFFFFFu;
        if (!self->lost_.empty()) {
            loss_range &e = self->lost_.back();
            const bool same = e.stream_id == l->stream_id && e.reason == qx_link_loss_reason(l) &&
                              e.session == l->session && e.known == (l->known != 0);
            const bool next = e.known ? l->first_seq == ((e.last_seq + 1) & mask)
                                      : (l->group == e.last_group || l->group == e.last_group + 1);
            if (same && next && self->lost_dropped_ == 0) {
                e.last_seq = l->last_seq;
                e.last_group = l->group;
                e.batches += batches;
                e.held += l->held;
                e.needed += l->needed;
                return;
            }
        }
        if (self->lost_.size() >= kLostKept) {
            self->lost_dropped_ += batches;
            return;
        }
        self->lost_.push_back({l->stream_id, qx_link_loss_reason(l), l->known != 0, l->first_seq, l->last_seq,
                               l->session, l->group, batches, l->held, l->needed});
    }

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

    static py::list to_list(const std::vector<rebuilt> &batches) {
        py::list out(batches.size());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const rebuilt &b = batches[i];
            // A compact batch whose number was lost with the frames before it has none.
            py::object seq = b.seq == UINT32_MAX ? py::object(py::none()) : py::object(py::int_(b.seq));
            out[i] = make_result(
                "Batch", py::make_tuple(b.stream_id, seq,
                                        py::bytes(reinterpret_cast<const char *>(b.text.data()), b.text.size())));
        }
        return out;
    }

    uint32_t wire_ = QX_LINK_WIRE_COMPACT;
    primed_link primed_;
    std::vector<uint64_t> arena_;
    qx_link_rx rx_{};
    qx_link_reader file_{};
    std::vector<uint8_t> plain_;
    // Guarded by lock_ (the receiver's callbacks run under it too).
    std::vector<rebuilt> ready_;
    std::vector<loss_range> lost_;
    uint64_t lost_dropped_ = 0;
    uint64_t batches_ = 0;
    uint64_t plain_bytes_ = 0;
    int32_t failure_ = 0;  // the engine's status for the first batch that failed its check
    uint16_t failed_stream_ = 0;
    uint32_t failed_seq_ = 0;
    bool finished_ = false;
    std::map<uint16_t, std::pair<uint64_t, uint32_t>> positions_;  // stream -> session, next batch
    mutable std::mutex lock_;
};

py::bytes read_key(py::handle text_obj) {
    const std::string text = text_arg(text_obj, "text");
    std::array<uint8_t, 16> key{};
    if (qx_link_key_from_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size(), key.data()) != 0)
        raise_value_error("text is no key file: 32 hex digits and an optional line end expected");
    py::bytes out(reinterpret_cast<const char *>(key.data()), key.size());
    qx_sos_wipe(key.data(), key.size());
    return out;
}

}  // namespace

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

    py::class_<reader>(m, "Reader", R"doc(Rebuilds batches from a frame file as it arrives.

Reader(key, sample=None, profile='8k', wire='compact', format='hex', tag_len=4,
       window=None, first_seq=None, stream_id=None, max_streams=64, max_frame=255,
       slots=None)

key (16 bytes), sample, profile, wire and tag_len must be the sender's; format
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
             py::arg("key"), py::arg("sample") = py::none(), py::arg("profile") = "8k",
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
    m.def("encode", &encode, py::arg("text"), py::arg("key"), py::arg("sample") = py::none(),
          py::arg("profile") = "8k", py::arg("wire") = "compact", py::arg("format") = "hex",
          py::arg("batch") = py::none(), py::arg("frame") = QX_LINK_DEFAULT_FRAME,
          py::arg("tag_len") = QX_LINK_DEFAULT_TAG_LEN, py::arg("stream_id") = 0, py::arg("first_seq") = 0,
          py::arg("loss") = QX_LINK_DEFAULT_LOSS_PPM / 1e6, py::arg("burst") = QX_LINK_DEFAULT_BURST_MILLI / 1e3,
          py::arg("delivery") = QX_LINK_DEFAULT_DELIVERY_PPM / 1e6, py::arg("repair") = py::none(),
          py::arg("session") = py::none(),
          R"doc(The frame file that the link tool's encode writes for text, as bytes.

Cuts text at line ends into batches of at most `batch` bytes, compresses each
with the profile primed on sample and sends the streams as frames of at most
`frame` bytes (tag_len 4 or 8) of stream stream_id, batches numbered from
first_seq. wire 'compact' groups batches into repair groups planned for the
channel (loss, burst, delivery; repair fixes the repair frames per group) under
`session` (None: the clock in microseconds); 'pieces' sends each batch as
erasure-code pieces with `repair` repair pieces. batch None: the wire's default,
lowered to fit the planned group.)doc");
    m.def("read_key", &read_key, py::arg("text"),
          "The 16-byte key of a key file's contents (32 hex digits and an optional line end).");
}

}  // namespace tessel_py
