// tessel.Model and tessel.crc32: the compression engine. A Model owns its primed object and the
// tail of its sample; every call codes with a work object of the calling thread, so one primed
// Model serves any number of threads at once, with the GIL released while the engine runs.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "model.h"
#include "qxpk_lite.h"

namespace tessel_py {

namespace {

template <class M>
M &thread_work_object() {
    thread_local std::unique_ptr<M> work = std::make_unique<M>();
    return *work;
}

template <class M, auto Prime, auto Compress, auto Decompress>
class profile_model final : public primed_model {
public:
    profile_model(const uint8_t *sample, uint64_t n) : primed_(std::make_unique<M>()) {
        Prime(primed_.get(), sample, n);
    }
    int32_t compress(const uint8_t *sample, uint64_t sample_len, int32_t tag, const uint8_t *src,
                     uint64_t n, uint8_t *dst, uint64_t cap) const override {
        return Compress(primed_.get(), &thread_work_object<M>(), sample, sample_len, tag, src, n,
                        dst, cap);
    }
    int32_t decompress(const uint8_t *sample, uint64_t sample_len, const uint8_t *stream,
                       uint64_t n, uint8_t *dst, uint64_t cap) const override {
        return Decompress(primed_.get(), &thread_work_object<M>(), sample, sample_len, stream, n,
                          dst, cap);
    }
    uint32_t sample_crc() const override { return primed_->sample_crc; }

private:
    std::unique_ptr<M> primed_;
};

using full_model = profile_model<qxpk_lite_model, qxpk_lite_prime, qxpk_lite_compress,
                                 qxpk_lite_decompress>;
using model_16k = profile_model<qxpk_lite_model_16k, qxpk_lite_prime_16k,
                                qxpk_lite_compress_16k, qxpk_lite_decompress_16k>;
using model_8k = profile_model<qxpk_lite_model_8k, qxpk_lite_prime_8k, qxpk_lite_compress_8k,
                               qxpk_lite_decompress_8k>;

// The message length a stream's header announces (qxpk_lite_stream_header); 0 when it
// announces none, and the engine then refuses the stream whatever the capacity.
uint64_t announced(const uint8_t *s, std::size_t n) {
    qxpk_lite_stream_info info{};
    return qxpk_lite_stream_header(s, n, &info) > 0 ? info.length : 0;
}

// Why a stream was refused, from the engine's status and the stream's own header (layout in
// docs/formats.md, read by qxpk_lite_stream_header):
// - NotAStream: empty, or a first byte whose kind nibble is neither E (coded) nor D (stored);
// - WrongProfile: the engine's -2 (profile marker or profile bit of another profile);
// - Truncated: the header (kind, marker, length varint, 4-byte check) runs past the end, a coded
//   stream has no payload, or a stored stream holds fewer plain bytes than its length says (a
//   coded payload carries no length of its own: one cut inside fails its check, below);
// - Damaged: a header no stream has (a varint of more than 3 bytes, length 0 or above 65535, a
//   coded payload not shorter than its text, a stored stream longer than its length says);
// - WrongSample (a kind of Damaged): a well-formed stream of this profile that fails its check.
//   The check binds the sample and the text together, so a stream made with another sample and
//   one damaged or cut inside its coded payload cannot be told apart; all come here.
const char *refusal_kind(int32_t status, const uint8_t *s, std::size_t n) {
    if (n == 0) return "NotAStream";
    qxpk_lite_stream_info info{};
    const int32_t h = qxpk_lite_stream_header(s, n, &info);
    if (h == QXPK_LITE_EFOREIGN) return "NotAStream";
    if (status == QXPK_LITE_EFOREIGN) return "WrongProfile";
    if (h == 0) return "Truncated";
    if (h < 0) return "Damaged";
    const std::size_t payload = n - info.header_len;
    if (info.stored != 0) {
        if (payload < info.length) return "Truncated";
        if (payload > info.length) return "Damaged";
    } else {
        if (payload == 0) return "Truncated";
        if (payload >= info.length) return "Damaged";
    }
    return status == QXPK_LITE_ECORRUPT ? "WrongSample" : "Damaged";
}

[[noreturn]] void raise_stream_error(int32_t status, const uint8_t *s, std::size_t n) {
    const std::string kind = refusal_kind(status, s, n);
    const char *why = kind == "NotAStream"     ? "data is not a compressed stream (kind byte)"
                      : kind == "WrongProfile" ? "stream was not made by a model of this profile "
                                                 "(marker or profile bit)"
                      : kind == "Truncated"    ? "stream is cut short"
                      : kind == "WrongSample"
                          ? "stream does not check against this model: it was made with another "
                            "priming sample, or damaged"
                          : "stream is damaged (its header holds values no stream has)";
    raise_error(kind.c_str(), why, status);
}

class model {
public:
    model(str_arg profile, opt_buffer_arg sample) {
        profile_id_ = choice_arg(profile, "profile", "'8k', '16k' or 'full'",
                                 [](const std::string &t) -> std::optional<int> {
                                     if (t == "full") return 0;
                                     if (t == "16k") return 1;
                                     if (t == "8k") return 2;
                                     return std::nullopt;
                                 });
        name_ = py::handle(profile).cast<std::string>();
        const uint8_t *sp = nullptr;
        uint64_t sn = 0;
        std::unique_ptr<byte_view> view;
        if (!sample.is_none()) {
            view = std::make_unique<byte_view>(sample, "sample");
            sp = view->data();
            sn = view->size();
            const std::size_t keep = std::min<std::size_t>(view->size(), kSampleKept);
            sample_.assign(view->data() + view->size() - keep, view->data() + view->size());
        }
        py::gil_scoped_release unlocked;
        impl_ = prime_profile(profile_id_, sp, sn);
    }

    py::bytes compress(buffer_arg data, integer_arg tag_arg) const {
        const auto tag = static_cast<int32_t>(int_arg(tag_arg, "tag", 0, 15));
        byte_view src(data, "data");
        if (src.size() == 0 || src.size() > QXPK_LITE_MAX_MESSAGE) {
            raise_value_error("data must hold 1 to 65535 bytes, not " +
                              std::to_string(src.size()));
        }
        const std::size_t cap = QXPK_LITE_COMPRESS_BOUND(src.size());
        py::bytes out = new_bytes(cap);
        uint8_t *dst = bytes_data(out);
        int32_t r;
        {
            py::gil_scoped_release unlocked;
            r = impl_->compress(sample_ptr(), sample_.size(), tag, src.data(), src.size(), dst,
                                cap);
        }
        if (r <= 0) raise_error("Error", "compression failed", r);
        shrink_bytes(out, static_cast<std::size_t>(r));
        return out;
    }

    py::bytes decompress(buffer_arg stream_arg) const {
        byte_view stream(stream_arg, "stream");
        // With no announced length the engine refuses the stream; one byte of room lets it say
        // why.
        const uint64_t cap = std::max<uint64_t>(announced(stream.data(), stream.size()), 1);
        py::bytes out = new_bytes(cap);
        uint8_t *dst = bytes_data(out);
        int32_t r;
        {
            py::gil_scoped_release unlocked;
            r = impl_->decompress(sample_ptr(), sample_.size(), stream.data(), stream.size(), dst,
                                  cap);
        }
        if (r <= 0) raise_stream_error(r, stream.data(), stream.size());
        return out;
    }

    // Times `rounds` decompressions of one stream straight through the C function (no Python
    // in the loop), for the benchmark's comparison with Model.decompress. Returns seconds.
    double c_decompress_seconds(buffer_arg stream_arg, integer_arg rounds_arg) const {
        byte_view stream(stream_arg, "stream");
        const auto rounds = int_arg(rounds_arg, "rounds", 1, 1'000'000'000);
        const uint64_t cap = announced(stream.data(), stream.size());
        if (cap == 0) raise_value_error("stream must announce its length");
        std::vector<uint8_t> dst(cap);
        py::gil_scoped_release unlocked;
        const auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < rounds; ++i) {
            if (impl_->decompress(sample_ptr(), sample_.size(), stream.data(), stream.size(),
                                  dst.data(), cap) <= 0) {
                break;
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    const std::string &profile() const { return name_; }
    uint32_t sample_crc() const { return impl_->sample_crc(); }
    std::size_t sample_len() const { return sample_.size(); }

private:
    const uint8_t *sample_ptr() const { return sample_.empty() ? nullptr : sample_.data(); }

    std::string name_;
    int profile_id_ = 0;
    std::vector<uint8_t> sample_;  // the tail the engine reads (at most 65536 bytes)
    std::unique_ptr<primed_model> impl_;
};

}  // namespace

std::optional<int> profile_id_of(std::string_view name) {
    if (name == "full") return 0;
    if (name == "16k") return 1;
    if (name == "8k") return 2;
    return std::nullopt;
}

std::unique_ptr<primed_model> prime_profile(int profile_id, const uint8_t *sample, uint64_t n) {
    if (profile_id == 0) return std::make_unique<full_model>(sample, n);
    if (profile_id == 1) return std::make_unique<model_16k>(sample, n);
    return std::make_unique<model_8k>(sample, n);
}

void register_engine(py::module_ &m) {
    py::class_<model>(m, "Model", R"doc(A compression model primed once on a shared sample.

Model(profile, sample=None)

profile is '8k', '16k' or 'full' (model tables of under 8 KiB, under 16 KiB
and about 55 KiB; larger compresses better). sample is the text both ends of
the link share (bytes-like); None primes without one. The model keeps the part
of the sample it needs (its last 65536 bytes), so the caller's buffer may be
dropped. A primed Model is read-only: any number of threads may compress and
decompress with it at once, and the engine runs without the GIL.)doc")
        .def(py::init<str_arg, opt_buffer_arg>(), py::arg("profile"),
             py::arg("sample") = py::none())
        .def("compress", &model::compress, py::arg("data"), py::arg("tag") = 0,
             R"doc(Compresses one message (1 to 65535 bytes) into one stream.

tag (0 to 15) travels in the stream's first byte. The stream is 6 to 9 bytes
longer than its coded payload, and at most 8 bytes longer than data.)doc")
        .def("decompress", &model::decompress, py::arg("stream"),
             R"doc(Decompresses one stream made with the same profile and sample.

The message length comes from the stream's own length field. Never returns
text that failed the check. Raises a kind of tessel.CorruptStream:
tessel.NotAStream (no stream kind in the first byte), tessel.Truncated (cut
short), tessel.WrongProfile (made by a model of another profile),
tessel.Damaged (a header no stream has) or tessel.WrongSample, a kind of
Damaged, for a well-formed stream of this profile that fails its check: another
priming sample, and damage or a cut inside a coded payload, look alike there.)doc")
        .def("_c_decompress_seconds", &model::c_decompress_seconds, py::arg("stream"),
             py::arg("rounds"),
             "Seconds taken by `rounds` C decompressions of stream (benchmark aid).")
        .def_property_readonly("profile", &model::profile, "The size profile: '8k', '16k' or 'full'.")
        .def_property_readonly("sample_crc", &model::sample_crc,
                               "CRC-32 of the whole priming sample (0 without one); it seeds "
                               "the check value of every stream.")
        .def_property_readonly("sample_len", &model::sample_len,
                               "Bytes of the sample the model trained on (at most 65536).")
        .def("__repr__", [](const model &self) {
            return "tessel.Model('" + self.profile() + "', sample_crc=0x" +
                   py::str(py::int_(self.sample_crc()).attr("__format__")("08x"))
                       .cast<std::string>() +
                   ")";
        });

    m.def(
        "crc32",
        [](buffer_arg data, integer_arg crc_arg) {
            const auto crc = static_cast<uint32_t>(int_arg(crc_arg, "crc", 0, 0xFFFFFFFFll));
            byte_view v(data, "data");
            py::gil_scoped_release unlocked;
            return qxpk_lite_crc32(crc, v.size() ? v.data() : nullptr, v.size());
        },
        py::arg("data"), py::arg("crc") = 0,
        R"doc(CRC-32 of data (reflected polynomial 0xEDB88320, the zip and Ethernet kind).

Pass a previous result as crc to continue over more data:
crc32(b"56789", crc32(b"1234")) == crc32(b"123456789") == 0xCBF43926.)doc");
}

}  // namespace tessel_py
