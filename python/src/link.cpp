// tessel.link: frame files of the link tool, read and written by the tool's own link library
// (tessel_link_core), so that Python and the tool agree on every frame and every count. Reading
// and encoding run without the GIL.
#include <mutex>
#include <string_view>
#include <vector>

#include "args.h"
#include "link_core.h"

namespace tessel_py {

namespace {

namespace lk = tessel::link;

lk::Profile profile_arg(py::handle obj) {
    return choice_arg(obj, "profile", "'8k', '16k' or 'full'",
                      [](const std::string &t) { return lk::parse_profile(t); });
}

lk::FrameFormat format_arg(py::handle obj) {
    return choice_arg(obj, "format", "'hex' or 'bin'",
                      [](const std::string &t) { return lk::parse_format(t); });
}

lk::Key link_key_arg(py::handle obj) {
    const auto bytes = key_arg(obj, "key", 16, false, false);
    lk::Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::vector<uint8_t> sample_arg(py::handle obj) {
    if (obj.is_none()) return {};
    byte_view v(obj, "sample");
    return std::vector<uint8_t>(v.data(), v.data() + v.size());
}

// A batch rebuilt by the reassembler, held until the GIL is back.
struct rebuilt {
    uint16_t stream_id;
    uint16_t seq;
    std::vector<uint8_t> text;
};

py::object stats_tuple(const lk::DecodeStats &s) {
    return make_result("LinkStats",
                       py::make_tuple(s.frames_read, s.authentic, s.forged, s.duplicate,
                                      s.malformed, s.late, s.conflicting, s.other_stream,
                                      s.batches_rebuilt, s.batches_lost, s.plain_bytes));
}

py::object lost_tuple(const lk::LostBatches &l) {
    const char *reason = "incomplete";
    switch (l.reason) {
    case lk::LossReason::kIncomplete: reason = "incomplete"; break;
    case lk::LossReason::kCheckFailed: reason = "check_failed"; break;
    case lk::LossReason::kWrongProfile: reason = "wrong_profile"; break;
    case lk::LossReason::kLate: reason = "late"; break;
    case lk::LossReason::kMissing: reason = "missing"; break;
    }
    return make_result("LostBatches",
                       py::make_tuple(l.stream_id, l.first_seq, l.last_seq, l.held, l.needed,
                                      reason, std::string(lk::loss_hint(l.reason))));
}

class reader {
public:
    reader(py::handle key_obj, py::handle sample_obj, py::handle profile_obj,
           py::handle format_obj, py::handle window_obj, py::handle stream_obj,
           py::handle max_frame_obj) {
        const lk::Key key = link_key_arg(key_obj);
        const lk::Profile profile = profile_arg(profile_obj);
        const lk::FrameFormat format = format_arg(format_obj);
        lk::DecodeOptions opt;
        opt.window = static_cast<uint32_t>(int_arg(window_obj, "window", 1, lk::kMaxWindow));
        if (!stream_obj.is_none()) {
            opt.only_stream = static_cast<uint16_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
        }
        opt.max_frame = static_cast<std::size_t>(
            int_arg(max_frame_obj, "max_frame", lk::kPieceHeader + 1, lk::kMaxFrame));
        std::vector<uint8_t> sample = sample_arg(sample_obj);
        py::gil_scoped_release unlocked;
        codec_ = std::make_unique<lk::Codec>(profile, std::move(sample));
        assembler_ = std::make_unique<lk::Reassembler>(
            *codec_, key, opt,
            [this](const lk::BatchOut &b) {
                ready_.push_back({b.stream_id, b.seq, {b.data.begin(), b.data.end()}});
            },
            [this](const lk::LostBatches &l) { lost_.push_back(l); });
        frames_ = std::make_unique<lk::FrameReader>(
            format, opt.max_frame, [this](lk::Bytes frame) { assembler_->add_frame(frame); },
            [this](lk::Malformed) { assembler_->add_malformed(); });
    }

    py::list feed(py::handle data_obj) {
        byte_view data(data_obj, "data");
        std::vector<rebuilt> out;
        bool after_finish = false;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            after_finish = finished_;
            if (!after_finish) frames_->push({data.data(), data.size()});
            out.swap(ready_);
        }
        if (after_finish) raise_value_error("data cannot follow finish()");
        return to_list(out);
    }

    py::list finish() {
        std::vector<rebuilt> out;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(lock_);
            if (!finished_) {
                frames_->finish();
                assembler_->finish();
                finished_ = true;
            }
            out.swap(ready_);
        }
        return to_list(out);
    }

    py::object stats() const {
        std::lock_guard<std::mutex> hold(lock_);
        return stats_tuple(assembler_->stats());
    }

    py::list lost() const {
        std::lock_guard<std::mutex> hold(lock_);
        py::list out;
        for (const auto &l : lost_) out.append(lost_tuple(l));
        return out;
    }

    uint32_t sample_crc() const { return codec_->sample_crc(); }

private:
    static py::list to_list(const std::vector<rebuilt> &batches) {
        py::list out(batches.size());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const rebuilt &b = batches[i];
            out[i] = make_result(
                "Batch", py::make_tuple(b.stream_id, b.seq,
                                        py::bytes(reinterpret_cast<const char *>(b.text.data()),
                                                  b.text.size())));
        }
        return out;
    }

    std::unique_ptr<lk::Codec> codec_;
    std::unique_ptr<lk::Reassembler> assembler_;
    std::unique_ptr<lk::FrameReader> frames_;
    std::vector<rebuilt> ready_;
    std::vector<lk::LostBatches> lost_;
    bool finished_ = false;
    mutable std::mutex lock_;
};

// The tool's option names in check_encode_options' reasons, as this module's argument names.
std::string python_names(std::string why) {
    const std::pair<std::string_view, std::string_view> names[] = {
        {"--tag-len", "tag_len"}, {"--batch", "batch"}, {"--frame", "frame"}, {"--repair", "repair"}};
    for (const auto &[from, to] : names) {
        for (std::size_t at = why.find(from); at != std::string::npos; at = why.find(from, at)) {
            why.replace(at, from.size(), to);
        }
    }
    return why;
}

py::bytes encode(py::handle text_obj, py::handle key_obj, py::handle sample_obj,
                 py::handle profile_obj, py::handle format_obj, py::handle batch_obj,
                 py::handle frame_obj, py::handle tag_len_obj, py::handle repair_obj,
                 py::handle stream_obj, py::handle first_seq_obj) {
    byte_view text(text_obj, "text");
    const lk::Key key = link_key_arg(key_obj);
    const lk::Profile profile = profile_arg(profile_obj);
    const lk::FrameFormat format = format_arg(format_obj);
    const auto max_batch = static_cast<std::size_t>(int_arg(batch_obj, "batch", 1, lk::kMaxBatch));
    lk::EncodeOptions opt;
    opt.frame = static_cast<uint32_t>(int_arg(frame_obj, "frame", 1, lk::kMaxFrame));
    opt.tag_len = static_cast<uint32_t>(int_arg(tag_len_obj, "tag_len", 4, 8));
    opt.repair = static_cast<uint32_t>(int_arg(repair_obj, "repair", 0, lk::kMaxPieces));
    opt.stream_id = static_cast<uint16_t>(int_arg(stream_obj, "stream_id", 0, 0xFFFF));
    auto seq = static_cast<uint16_t>(int_arg(first_seq_obj, "first_seq", 0, 0xFFFF));
    const std::string why = lk::check_encode_options(opt, max_batch);
    if (!why.empty()) raise_value_error(python_names(why));
    std::vector<uint8_t> sample = sample_arg(sample_obj);

    std::string out;
    int32_t failed = 0;
    {
        py::gil_scoped_release unlocked;
        lk::Codec codec(profile, std::move(sample));
        lk::BatchEncoder encoder(codec, key, opt);
        lk::BatchCutter cutter(max_batch);
        const auto on_batch = [&](lk::Bytes batch) {
            if (failed != 0) return;
            const int32_t r = encoder.encode(
                batch, seq, [&](lk::Bytes frame) { lk::append_frame(format, frame, out); });
            if (r < 0) failed = r;
            ++seq;
        };
        cutter.push({text.data(), text.size()}, on_batch);
        cutter.finish(on_batch);
    }
    if (failed != 0) raise_error("Error", "a batch could not be encoded", failed);
    return py::bytes(out);
}

py::bytes read_key(py::handle text_obj) {
    const std::string text = text_arg(text_obj, "text");
    std::string why;
    const auto key = lk::parse_key(
        {reinterpret_cast<const uint8_t *>(text.data()), text.size()}, &why);
    if (!key) raise_value_error("text is no key file: " + why);
    return py::bytes(reinterpret_cast<const char *>(key->data()), key->size());
}

}  // namespace

void register_link(py::module_ &parent) {
    py::module_ m = parent.def_submodule("link", "Frame files of the link tool.");
    py::class_<reader>(m, "Reader", R"doc(Rebuilds batches from a frame file as it arrives.

Reader(key, sample=None, profile='8k', format='hex', window=16, stream_id=None,
       max_frame=255)

key is the link's 16-byte key, sample and profile the ones the sender primed with,
format 'hex' or 'bin'. window, stream_id and max_frame are the decoder's
--window, --stream-id and --frame: how far ahead frames may run before an
incomplete batch is given up, one stream to keep (None: all), the longest frame
accepted. feed() takes the file in chunks of any size and returns the batches it
completed, in sequence order per stream; finish() ends the input. stats and
lost report what the tool reports.)doc")
        .def(py::init<py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                      py::handle>(),
             py::arg("key"), py::arg("sample") = py::none(), py::arg("profile") = "8k",
             py::arg("format") = "hex", py::arg("window") = 16, py::arg("stream_id") = py::none(),
             py::arg("max_frame") = 255)
        .def("feed", &reader::feed, py::arg("data"),
             "Reads more of the frame file; returns the tessel.link.Batch list it completed.")
        .def("finish", &reader::finish,
             "Ends the input: returns the last batches; incomplete ones are given up.")
        .def_property_readonly("stats", &reader::stats,
                               "The counts so far, as a tessel.link.LinkStats.")
        .def_property_readonly("lost", &reader::lost,
                               "Batches given up so far, as tessel.link.LostBatches records.")
        .def_property_readonly("sample_crc", &reader::sample_crc,
                               "CRC-32 of the sample: the identity both ends must share.");
    m.def("encode", &encode, py::arg("text"), py::arg("key"), py::arg("sample") = py::none(),
          py::arg("profile") = "8k", py::arg("format") = "hex", py::arg("batch") = 600,
          py::arg("frame") = 32, py::arg("tag_len") = 4, py::arg("repair") = 4,
          py::arg("stream_id") = 0, py::arg("first_seq") = 0,
          R"doc(The frame file that `tessel link encode` writes for text, as bytes.

Cuts text at line ends into batches of at most `batch` bytes, compresses each
with the profile primed on sample, and sends it as erasure-code frames of at
most `frame` bytes (tag_len 4 or 8, `repair` repair frames per batch), numbered
with stream_id and sequence numbers from first_seq.)doc");
    m.def("read_key", &read_key, py::arg("text"),
          "The 16-byte key of a key file's contents (32 hex digits and an optional line end).");
}

}  // namespace tessel_py
