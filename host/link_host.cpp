// link_host.cpp: the engine primed on a sample, and thin owners of the link library's sender
// and receiver records, for the link tool and the Python package. Nothing here prints.
#include "link_host.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qx_sos.h"
#include "qxpk_lite.h"

namespace tessel::link {

// Exact, case-sensitive names; anything else gives nullopt.
std::optional<Profile> parse_profile(std::string_view name) {
    if (name == "8k") return Profile::k8k;
    if (name == "16k") return Profile::k16k;
    if (name == "full") return Profile::kFull;
    return std::nullopt;
}

// "?" only for a value outside the three enumerators.
std::string_view profile_name(Profile p) {
    switch (p) {
    case Profile::k8k: return "8k";
    case Profile::k16k: return "16k";
    case Profile::kFull: return "full";
    }
    return "?";
}

std::optional<FrameFormat> parse_format(std::string_view name) {
    if (name == "hex") return FrameFormat::kHex;
    if (name == "bin") return FrameFormat::kBin;
    return std::nullopt;
}

// On success the 16 bytes go into key. why is written only on failure and only when non-null.
// QX_LINK_EKEYLEN selects the length message and every other error the hex-digit one.
std::optional<Key> parse_key(Bytes text, std::string *why) {
    Key key{};
    const int32_t r = qx_link_key_from_hex(text.data(), text.size(), key.data());
    if (r == 0) return key;
    if (why != nullptr)
        *why = r == QX_LINK_EKEYLEN ? "a key file holds exactly 32 hex digits (16 bytes) and an optional line end"
                                    : "a key file holds only hex digits 0-9, a-f";
    return std::nullopt;
}

// ---- Codec ----

// One work object of the codec's profile and a plain-text buffer: the scratch of one call.
struct CodecWork {
    // Only the member for the codec's profile is allocated, by new_work. plain holds kMaxBatch
    // bytes and receives decompressed text before it is copied out.
    std::unique_ptr<qxpk_lite_model_8k> p8k;
    std::unique_ptr<qxpk_lite_model_16k> p16k;
    std::unique_ptr<qxpk_lite_model> full;
    std::unique_ptr<uint8_t[]> plain{new uint8_t[kMaxBatch]};
};

// Defined here, where CodecWork is a complete type, so delete runs its member destructors.
void CodecWorkDeleter::operator()(CodecWork *w) const { delete w; }

// The constructor sets exactly one of these members, the one matching the profile.
struct Codec::Models {  // the primed object, read only once primed
    std::unique_ptr<qxpk_lite_model_8k> p8k;
    std::unique_ptr<qxpk_lite_model_16k> p16k;
    std::unique_ptr<qxpk_lite_model> full;
};

// No CRC given: it is computed from the sample itself.
Codec::Codec(Profile profile, std::vector<uint8_t> sample)
    : Codec(profile, std::move(sample), std::nullopt) {}

// The caller supplies the CRC of the whole sample, so tail may hold only the trained end.
Codec::Codec(Profile profile, std::vector<uint8_t> tail, uint32_t whole_crc)
    : Codec(profile, std::move(tail), std::optional<uint32_t>(whole_crc)) {}

Codec::Codec(Profile profile, std::vector<uint8_t> sample, std::optional<uint32_t> whole_crc)
    : profile_(profile), sample_(std::move(sample)), models_(std::make_unique<Models>()) {
    // The engine trains on the last trained_bytes of the sample, but both ends name the sample
    // by the CRC-32 of all of it: given that CRC, only the trained tail needs to be in memory.
    const uint64_t keep = trained_bytes(sample_.size());
    if (keep < sample_.size()) {
        // This must run before the erase, or the CRC would cover only the tail.
        if (!whole_crc) whole_crc = qxpk_lite_crc32(0, sample_.data(), sample_.size());
        sample_.erase(sample_.begin(), sample_.end() - static_cast<std::ptrdiff_t>(keep));
        sample_.shrink_to_fit();
    }
    // An empty sample is passed as a null pointer of length 0.
    const uint8_t *s = sample_.empty() ? nullptr : sample_.data();
    const uint64_t n = sample_.size();
    sample_crc_ = whole_crc ? *whole_crc : qxpk_lite_crc32(0, s, n);
    switch (profile_) {
    case Profile::k8k:
        models_->p8k = std::make_unique<qxpk_lite_model_8k>();
        qxpk_lite_prime_tail_8k(models_->p8k.get(), s, n, sample_crc_);
        break;
    case Profile::k16k:
        models_->p16k = std::make_unique<qxpk_lite_model_16k>();
        qxpk_lite_prime_tail_16k(models_->p16k.get(), s, n, sample_crc_);
        break;
    case Profile::kFull:
        models_->full = std::make_unique<qxpk_lite_model>();
        qxpk_lite_prime_tail(models_->full.get(), s, n, sample_crc_);
        break;
    }
    // work_ is the scratch of the overloads that take no CodecWork.
    work_ = new_work();
}

Codec::~Codec() = default;

CodecWorkPtr Codec::new_work() const {
    CodecWorkPtr w(new CodecWork);
    switch (profile_) {
    case Profile::k8k: w->p8k = std::make_unique<qxpk_lite_model_8k>(); break;
    case Profile::k16k: w->p16k = std::make_unique<qxpk_lite_model_16k>(); break;
    case Profile::kFull: w->full = std::make_unique<qxpk_lite_model>(); break;
    }
    return w;
}

uint32_t Codec::sample_crc() const { return sample_crc_; }

// At most 65536 bytes; shorter samples are trained on whole.
uint64_t trained_bytes(uint64_t sample_len) { return std::min<uint64_t>(sample_len, 65536); }

// Every call of these two overloads shares the single work_ object. Callers that code in parallel
// pass their own object from new_work.
int32_t Codec::compress(Bytes batch, std::vector<uint8_t> &out) { return compress(batch, out, *work_); }

int32_t Codec::decompress(Bytes stream, std::vector<uint8_t> &out) {
    return decompress(stream, out, *work_);
}

namespace {

// The engine's calls of one profile, so that coding is written once for the three.
template <class M, auto Prime, auto Compress, auto Decompress>
struct EngineCalls {
    using Model = M;
    // Function pointers fixed at compile time, so each profile's code<> instantiation calls its
    // own engine functions directly.
    static constexpr auto prime = Prime;
    static constexpr auto compress = Compress;
    static constexpr auto decompress = Decompress;
};
using Calls8k = EngineCalls<qxpk_lite_model_8k, qxpk_lite_prime_8k, qxpk_lite_compress_8k, qxpk_lite_decompress_8k>;
using Calls16k =
    EngineCalls<qxpk_lite_model_16k, qxpk_lite_prime_16k, qxpk_lite_compress_16k, qxpk_lite_decompress_16k>;
using CallsFull = EngineCalls<qxpk_lite_model, qxpk_lite_prime, qxpk_lite_compress, qxpk_lite_decompress>;

// One batch compressed (or a stream decompressed) into out (cap bytes): with the Codec's object
// primed on the sample, or, given a context, with the work object primed on it coding in place
// (no copy, and the Codec's own object is not touched).
template <class Calls>
int32_t code(const typename Calls::Model *primed, typename Calls::Model *work, Bytes sample,
             const Bytes *context, bool compress, Bytes in, uint8_t *out, uint64_t cap) {
    // A context replaces the sample both for priming and as the engine's sample argument.
    const Bytes s = context != nullptr ? *context : sample;
    const uint8_t *sp = s.empty() ? nullptr : s.data();
    if (context != nullptr) {
        // With a context the work object is primed on it every call and then serves as both primed
        // and scratch object. The Codec's primed model stays untouched, so it may be shared
        // read-only.
        Calls::prime(work, sp, s.size());
        primed = work;
    }
    return compress ? Calls::compress(primed, work, sp, s.size(), 0, in.data(), in.size(), out, cap)
                    : Calls::decompress(primed, work, sp, s.size(), in.data(), in.size(), out, cap);
}

}  // namespace

// Compression sizes out to the engine's bound and codes into it directly. Decompression codes into
// w.plain, capped at kMaxBatch, and then copies the result out.
int32_t Codec::code(bool compress, const Bytes *context, Bytes in, std::vector<uint8_t> &out, CodecWork &w) const {
    uint8_t *dst = compress ? nullptr : w.plain.get();
    uint64_t cap = kMaxBatch;
    if (compress) {
        out.resize(QXPK_LITE_COMPRESS_BOUND(in.size()));
        dst = out.data();
        cap = out.size();
    }
    // Stays QXPK_LITE_EINVAL only if the profile matches no case.
    int32_t r = QXPK_LITE_EINVAL;
    switch (profile_) {
    case Profile::k8k:
        r = link::code<Calls8k>(models_->p8k.get(), w.p8k.get(), sample_, context, compress, in, dst, cap);
        break;
    case Profile::k16k:
        r = link::code<Calls16k>(models_->p16k.get(), w.p16k.get(), sample_, context, compress, in, dst, cap);
        break;
    case Profile::kFull:
        r = link::code<CallsFull>(models_->full.get(), w.full.get(), sample_, context, compress, in, dst, cap);
        break;
    }
    // On failure out is left empty in both directions; on success it holds exactly r bytes.
    if (compress)
        out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    else if (r > 0)
        out.assign(dst, dst + r);
    else
        out.clear();
    return r;
}

int32_t Codec::compress(Bytes batch, std::vector<uint8_t> &out, CodecWork &w) const {
    return code(true, nullptr, batch, out, w);
}

int32_t Codec::decompress(Bytes stream, std::vector<uint8_t> &out, CodecWork &w) const {
    return code(false, nullptr, stream, out, w);
}

int32_t Codec::compress_on(Bytes context, Bytes batch, std::vector<uint8_t> &out, CodecWork &w) const {
    return code(true, &context, batch, out, w);
}

int32_t Codec::decompress_on(Bytes context, Bytes stream, std::vector<uint8_t> &out, CodecWork &w) const {
    return code(false, &context, stream, out, w);
}

// An out-of-range value maps to the 8k code.
uint32_t profile_code(Profile p) {
    switch (p) {
    case Profile::k8k: return QX_LINK_PROFILE_8K;
    case Profile::k16k: return QX_LINK_PROFILE_16K;
    case Profile::kFull: return QX_LINK_PROFILE_FULL;
    }
    return QX_LINK_PROFILE_8K;
}

// Inverse of profile_code; an unknown code gives nullopt.
std::optional<Profile> profile_of_code(uint32_t code) {
    switch (code) {
    case QX_LINK_PROFILE_8K: return Profile::k8k;
    case QX_LINK_PROFILE_16K: return Profile::k16k;
    case QX_LINK_PROFILE_FULL: return Profile::kFull;
    default: return std::nullopt;
    }
}

// ---- Priming on recent text ----

void Context::follow(Bytes batch, Bytes sample) {
    // New text is the last recent_ bytes of base followed by batch. With recent 10, base
    // "abcdefghij" and batch "XYZ", that is "defghij" + "XYZ". A batch of recent_ bytes or more
    // leaves only its own last recent_ bytes.
    if (!held_ || recent_ == 0) return;
    // While the context stands for the sample, the sample is its base; otherwise its own text.
    const Bytes base = sample_ ? sample : Bytes(text_);
    std::vector<uint8_t> next;
    const std::size_t r = recent_;
    if (batch.size() < r) {
        const std::size_t from_base = std::min(base.size(), r - batch.size());
        next.assign(base.end() - static_cast<std::ptrdiff_t>(from_base), base.end());
    }
    const std::size_t from_batch = std::min(batch.size(), r);
    next.insert(next.end(), batch.end() - static_cast<std::ptrdiff_t>(from_batch), batch.end());
    text_ = std::move(next);
    sample_ = false;
}

// Keeps only the last recent_ bytes and marks the context held and no longer the sample.
void Context::assign(Bytes text) {
    const std::size_t n = std::min<std::size_t>(text.size(), recent_);
    text_.assign(text.end() - static_cast<std::ptrdiff_t>(n), text.end());
    held_ = true;
    sample_ = false;
}

// Largest e in 1..16 with fail_ppb * (e + 1) / 2 within half of 1e9 minus the delivery ppm in ppb.
// Example: delivery 999000 ppm gives allowed 500000, and fail 100000 ppb gives 9, since 100000 *
// 10 / 2 = 500000 and e = 10 gives 550000.
uint32_t reset_every(uint32_t latency, uint32_t fail_ppb, uint32_t delivery_ppm) {
    if (latency == 0) return 1;
    const uint64_t allowed = (1000000000ull - std::min<uint64_t>(delivery_ppm, 1000000) * 1000ull) / 2;
    uint32_t every = 1;
    // every starts at 1, so 1 is returned when no e qualifies.
    for (uint32_t e = 1; e <= 16; ++e)
        if (uint64_t{fail_ppb} * (e + 1) / 2 <= allowed) every = e;
    return every;
}

// every_ is at least 1, so the modulo in send never divides by zero.
PrimedSender::PrimedSender(const Codec &codec, Sender &sender, uint32_t recent, uint32_t every)
    : codec_(codec), sender_(sender), recent_(recent), every_(std::max<uint32_t>(every, 1)), guess_(recent),
      truth_(recent) {}

// Returns the context as it was before this text, then advances the guess past it, so successive
// calls follow the sender's expected history.
Context PrimedSender::guess(Bytes text) {
    Context c = guess_;
    guess_.follow(text, codec_.sample());
    return c;
}

int32_t PrimedSender::compress(const Codec &codec, const Context &ctx, Bytes text, std::vector<uint8_t> &out,
                               CodecWork &work) {
    // The sample path uses the Codec's primed object; any other context primes the work object on
    // its text.
    return ctx.is_sample() ? codec.compress(text, out, work) : codec.compress_on(ctx.text(), text, out, work);
}

int32_t PrimedSender::send(Bytes text, const Context &used, std::vector<uint8_t> &stream, CodecWork &work,
                           const Sender::OnFrame &on_frame) {
    // With recent_ 0 the stream goes out as given.
    if (recent_ > 0) {
        int32_t r = 1;
        // The caller compressed on a guess; if that guess differs from the true context, the batch
        // is compressed again on the truth.
        if (!(used == truth_)) {
            ++again_;
            r = compress(codec_, truth_, text, stream, work);
        }
        // Which group the batch opens is known from its stream's length: a batch that opens a
        // group where a reset falls is compressed again on the sample.
        const auto group = r > 0 ? sender_.opens_group(stream.size()) : std::nullopt;
        // A reset falls on groups that are multiples of every_; a batch already on the sample
        // needs no second pass.
        if (r > 0 && group && *group % every_ == 0 && !truth_.is_sample()) {
            ++again_;
            truth_.reset();
            r = compress(codec_, truth_, text, stream, work);
        }
        // A zero result is reported as QX_LINK_EINVAL so callers see only negative failures.
        if (r <= 0) return r < 0 ? r : QX_LINK_EINVAL;
        // Counts each sent batch whose compression used the sample.
        if (truth_.is_sample()) ++resets_;
    }
    // truth_ advances only when the sender accepted the batch, so a refused batch leaves the
    // context where the receiver still has it.
    const int32_t k = sender_.batch(stream, on_frame);
    if (k >= 0) truth_.follow(text, codec_.sample());
    return k;
}

// ---- Names and numbers ----

std::optional<Wire> parse_wire(std::string_view name) {
    if (name == "compact") return Wire::kCompact;
    if (name == "pieces") return Wire::kPieces;
    return std::nullopt;
}

// Any value other than kCompact is named "pieces"; wire_code maps the same way.
std::string_view wire_name(Wire w) { return w == Wire::kCompact ? "compact" : "pieces"; }

uint32_t wire_code(Wire w) { return w == Wire::kCompact ? QX_LINK_WIRE_COMPACT : QX_LINK_WIRE_PIECES; }

namespace {

// Digits, an optional point and up to `decimals` digits after it, scaled by 10^decimals.
std::optional<uint64_t> fixed_point(std::string_view t, int decimals) {
    // Example: "12.5" with 4 decimals gives whole 12 and frac 5, padded to 5000, so 12 * 10000 +
    // 5000 = 125000. "5." is accepted. "." or "" has no digit and is refused, and so is a second
    // point, as a non-digit.
    uint64_t whole = 0, frac = 0;
    int fd = 0;
    bool any = false, point = false;
    for (const char c : t) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        any = true;
        if (!point) {
            whole = whole * 10 + static_cast<uint64_t>(c - '0');
            // Bounding the whole part keeps whole * scale far inside uint64 for the 3 and 4
            // decimals used here.
            if (whole > 100000000) return std::nullopt;
        } else {
            if (++fd > decimals) return std::nullopt;
            frac = frac * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (!any) return std::nullopt;
    for (; fd < decimals; ++fd) frac *= 10;
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    return whole * scale + frac;
}

}  // namespace

// "12.5 %" loses the % and then the trailing spaces, giving 125000 ppm. Leading spaces are
// refused, and the cap 1000000 is 100 %.
std::optional<uint32_t> parse_percent_ppm(std::string_view text) {
    if (!text.empty() && text.back() == '%') text.remove_suffix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const auto v = fixed_point(text, 4);  // percent with 4 decimals = ppm
    if (!v || *v > 1000000) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// 125000 gives "12" and frac 5000 becomes "5", so "12.5 %". 50 gives "0" and "0050" trims to
// "005", so "0.005 %".
std::string percent_text(uint64_t ppm) {
    std::string s = std::to_string(ppm / 10000);
    uint64_t frac = ppm % 10000;
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // Padding to 4 digits keeps the place value: 50 ppm is .0050 percent, not .50.
        f.insert(0, 4 - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + " %";
}

// Three decimals: "1.5" gives 1500; a value above max_milli is refused.
std::optional<uint32_t> parse_milli(std::string_view text, uint32_t max_milli) {
    const auto v = fixed_point(text, 3);
    if (!v || *v > max_milli) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::string_view stream_refusal(int32_t engine_status) {
    if (engine_status == QXPK_LITE_EFOREIGN)
        return "rebuilt, but its stream was made with another profile: do both ends use the same --profile?";
    return "rebuilt, but its stream fails the check: do both ends use the same sample?";
}

// ---- Frame files ----

void put_frame(FrameFormat format, Bytes frame, std::string &out) {
    // Room for twice the largest frame plus one byte; if the put fails, nothing is appended to
    // out.
    std::array<uint8_t, 2 * QX_LINK_MAX_FRAME + 1> buf{};
    const int32_t n = qx_link_file_put(format == FrameFormat::kHex ? QX_LINK_FILE_HEX : QX_LINK_FILE_BIN,
                                       frame.data(), frame.size(), buf.data(), buf.size());
    if (n > 0) out.append(reinterpret_cast<const char *>(buf.data()), static_cast<std::size_t>(n));
}

std::string_view record_refusal(int32_t rec) {
    switch (rec) {
    case QX_LINK_REC_ODD: return "odd number of hex digits";
    case QX_LINK_REC_NOT_HEX: return "not hex";
    case QX_LINK_REC_TOO_LONG: return "too long";
    case QX_LINK_REC_ZERO: return "zero length";
    case QX_LINK_REC_TRUNCATED: return "truncated";
    default: return "refused";
    }
}

// ---- Sending ----

std::unique_ptr<Sender> Sender::make(const Key &key, const qx_link_tx_config &cfg, int32_t *status,
                                     const qx_link_channel *planned_for) {
    // rows_ gets one element more than the size the library asks for.
    std::unique_ptr<Sender> s(new Sender);
    s->rows_.resize(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg)) + 1);
    int32_t r = qx_link_tx_init(&s->tx_, key.data(), &cfg, s->rows_.data(), s->rows_.size());
    // A planned channel is applied only on the compact wire. status reports the last step run, and
    // on failure the sender is not returned.
    if (r == 0 && planned_for != nullptr && cfg.wire == QX_LINK_WIRE_COMPACT)
        r = qx_link_tx_channel(&s->tx_, planned_for, s->short_repair_.data(), s->short_repair_.size());
    if (status != nullptr) *status = r;
    if (r != 0) return nullptr;
    return s;
}

std::unique_ptr<Sender> Sender::make(const Key &key, const qx_link_settled &settled, const qx_link_channel &channel,
                                     uint64_t session, int32_t *status) {
    // The settled config is reused with this call's session.
    qx_link_tx_config cfg = settled.tx;
    cfg.session = session;
    auto s = make(key, cfg, status, (settled.flags & QX_LINK_SETTLED_PLANNED) != 0 ? &channel : nullptr);
    // Interleaving is set up after the plan, since interleave needs the short repair table
    // installed by qx_link_tx_channel.
    if (s && (settled.flags & QX_LINK_SETTLED_INTERLEAVED) != 0) {
        const int32_t r = s->interleave(settled.channel);
        if (status != nullptr) *status = r;
        if (r != 0) return nullptr;
    }
    return s;
}

// Wipes the whole tx record when the sender is destroyed.
Sender::~Sender() { qx_sos_wipe(&tx_, sizeof tx_); }  // the record holds the key

int32_t Sender::interleave(const qx_link_channel &second) {
    // Refused unless the wire is compact, a short repair table is installed and no frame has gone
    // out yet.
    if (tx_.cfg.wire != QX_LINK_WIRE_COMPACT || tx_.short_repair == nullptr || tx_.frames_out != 0) return QX_LINK_EINVAL;
    const int32_t r = qx_link_short_repair(&second, tx_.cfg.group_frames, tx_.cfg.repair, second_repair_.data(),
                                           second_repair_.size());
    if (r != 0) return r;
    interleaver_ = std::make_unique<Interleaver>();
    // Records the current group so group_opened acts only when a new group begins.
    seen_group_ = qx_link_tx_group(&tx_);
    return 0;
}

// The first group of a pair (even numbers) keeps the sender's own plan; the second takes the
// table for the channel it sees, and its full size's repair from it.
void Sender::group_opened() {
    // Runs after each drain; it does nothing until the group number changes.
    const uint32_t g = qx_link_tx_group(&tx_);
    if (g == seen_group_) return;
    if (g % 2 == 0) first_sources_ = 0;
    seen_group_ = g;
    if (g % 2 == 0) {
        qx_link_tx_use_table(&tx_, short_repair_.data(), short_repair_.size());
    } else {
        qx_link_tx_use_table(&tx_, second_repair_.data(), second_repair_.size());
        // The repair count for a full group is the entry at index group_frames of the second
        // table.
        qx_link_tx_set_repair(&tx_, second_repair_[tx_.cfg.group_frames]);
    }
}

// Pulls frames until qx_link_tx_next returns 0. Without an interleaver each frame goes straight to
// on_frame. With one, frames are held, and those the interleaver has ready go out after the loop.
// A negative result returns at once, before group_opened and before ready frames are handed on.
int32_t Sender::drain(const OnFrame &on_frame) {
    for (;;) {
        const int32_t n = qx_link_tx_next(&tx_, frame_.data(), frame_.size());
        if (n < 0) return n;
        if (n == 0) break;
        const Bytes f(frame_.data(), static_cast<std::size_t>(n));
        if (!interleaver_) {
            on_frame(f);
            continue;
        }
        // first_sources_ records the most source frames used by the even group, the size the odd
        // group must not exceed.
        if (qx_link_tx_group(&tx_) % 2 == 0) first_sources_ = std::max(first_sources_, qx_link_tx_group_used(&tx_));
        interleaver_->take(f);
    }
    if (interleaver_) {
        group_opened();
        for (const auto &f : interleaver_->ready()) on_frame(Bytes(f.data(), f.size()));
    }
    return 0;
}

// The second group of an interleaved pair closes before a batch of len bytes would make it
// outgrow the first.
bool Sender::closes_pair(uint64_t len) const {
    // Frames are the ceiling of (prefix + len) over the payload: with a payload of 30 and prefix +
    // len of 61 that is 3. Even groups and empty groups never close early.
    const uint32_t used = qx_link_tx_group_used(&tx_);
    if (!interleaver_ || qx_link_tx_group(&tx_) % 2 == 0 || used == 0) return false;
    const uint64_t frames = (QX_LINK_BATCH_PREFIX + len + tx_.payload - 1) / tx_.payload;
    return used + frames > first_sources_;
}

int32_t Sender::batch(Bytes stream, const OnFrame &on_frame) {
    // Flushing first closes the odd group, so the batch opens the next pair.
    if (closes_pair(stream.size())) {
        const int32_t f = flush(on_frame);
        if (f < 0) return f;
    }
    const int32_t k = qx_link_tx_batch(&tx_, stream.data(), stream.size());
    if (k < 0) return k;
    const int32_t r = drain(on_frame);
    return r < 0 ? r : k;
}

// Only the compact wire reports a group. An empty group is opened by the batch itself. A batch
// that would close the current group, by the library's rule or by closes_pair, opens the next one.
// Otherwise it joins an open group and nullopt is returned.
std::optional<uint32_t> Sender::opens_group(uint64_t len) const {
    if (tx_.cfg.wire != QX_LINK_WIRE_COMPACT) return std::nullopt;
    const uint32_t g = qx_link_tx_group(&tx_);
    if (qx_link_tx_group_used(&tx_) == 0) return g;
    if (qx_link_tx_closes(&tx_, len) == 1 || closes_pair(len)) return g + 1;
    return std::nullopt;
}

int32_t Sender::flush(const OnFrame &on_frame) {
    const int32_t r = qx_link_tx_flush(&tx_);
    if (r < 0) return r;
    return drain(on_frame);
}

// After the last frames are drained, the interleaver is finished and every frame it still holds
// goes to on_frame.
int32_t Sender::end(const OnFrame &on_frame) {
    const int32_t r = qx_link_tx_end(&tx_);
    if (r < 0) return r;
    const int32_t d = drain(on_frame);
    if (d < 0 || !interleaver_) return d;
    interleaver_->finish();
    for (const auto &f : interleaver_->ready()) on_frame(Bytes(f.data(), f.size()));
    return 0;
}

// ---- Receiving ----

std::unique_ptr<Receiver> Receiver::make(const Key &key, const qx_link_rx_config &cfg, OnBatch on_batch,
                                         OnLoss on_loss) {
    // A zero arena size means the config is refused.
    const uint64_t bytes = qx_link_rx_arena_size(&cfg);
    if (bytes == 0) return nullptr;
    std::unique_ptr<Receiver> r(new Receiver);
    // The arena is kept in 8-byte words, rounded up: 20 bytes become 3 words. Its start is then
    // 8-byte aligned.
    r->arena_.resize(static_cast<std::size_t>((bytes + 7) / 8));
    r->on_batch_ = std::move(on_batch);
    r->on_loss_ = std::move(on_loss);
    // The callbacks receive this object's address, so the Receiver must stay where make put it.
    if (qx_link_rx_init(&r->rx_, key.data(), &cfg, r->arena_.data(), r->arena_.size() * sizeof(uint64_t),
                        &Receiver::batch_cb, &Receiver::loss_cb, r.get()) != 0)
        return nullptr;
    return r;
}

// Only the key in the rx record is wiped.
Receiver::~Receiver() { qx_sos_wipe(&rx_.key, sizeof rx_.key); }

// A batch with no handler set is dropped here.
void Receiver::batch_cb(void *user, const qx_link_batch *b) {
    auto *self = static_cast<Receiver *>(user);
    if (self->on_batch_) self->on_batch_(*b);
}

void Receiver::loss_cb(void *user, const qx_link_loss *l) {
    auto *self = static_cast<Receiver *>(user);
    if (self->on_loss_) self->on_loss_(*l);
}

// ---- Decompressing what the receiver hands on ----

PrimedReceiver::PrimedReceiver(std::vector<uint8_t> sample, uint32_t sample_crc, Profile unnamed)
    : sample_(std::move(sample)), sample_crc_(sample_crc), unnamed_(unnamed) {}

// Version 1 batches carry no profile, and an unknown code falls back to the same default.
Profile PrimedReceiver::profile_of(const qx_link_batch &b, Profile unnamed) {
    if (b.version < 2) return unnamed;
    const auto p = profile_of_code(b.profile);
    return p ? *p : unnamed;
}

// One Codec and one work object per profile, made on first use and indexed by the enum value. The
// stored CRC lets each Codec keep only the trained tail.
const Codec &PrimedReceiver::codec(Profile p) {
    const auto i = static_cast<std::size_t>(p);
    if (!codecs_[i]) {
        codecs_[i] = std::make_unique<Codec>(p, sample_, sample_crc_);
        work_[i] = codecs_[i]->new_work();
    }
    return *codecs_[i];
}

int32_t PrimedReceiver::decode(const qx_link_batch &b, std::vector<uint8_t> &out, Failure *why) {
    const Profile p = profile_of(b, unnamed_);
    const Codec &c = codec(p);
    CodecWork &w = *work_[static_cast<std::size_t>(p)];
    const Bytes stream(b.stream, static_cast<std::size_t>(b.len));
    if (why != nullptr) *why = Failure::kNone;
    // recent 0 means the batch was compressed on the sample alone.
    if (b.recent == 0) {
        const int32_t r = c.decompress(stream, out, w);
        if (r <= 0 && why != nullptr) *why = Failure::kStream;
        return r;
    }
    auto it = streams_.find(b.stream_id);
    // A new stream id or a new session starts a fresh context.
    if (it == streams_.end() || it->second.session != b.session) {
        it = streams_.insert_or_assign(b.stream_id, Stream{b.session, Context(b.recent), false, false, {}}).first;
    } else if (it->second.ctx.recent() != b.recent) {  // lost or resumed before its span was known
        const bool held = it->second.ctx.held();
        it->second.ctx = Context(b.recent);
        // A resumed tail becomes the context. Without one, a stream that was not held stays
        // dropped.
        if (!it->second.resumed.empty()) it->second.ctx.assign(it->second.resumed);
        else if (!held) it->second.ctx.drop();
        it->second.resumed.clear();
    }
    Context &ctx = it->second.ctx;
    const bool held = ctx.held();
    // Starts as a failure, so a stream with no held context goes straight to the sample below.
    int32_t r = QXPK_LITE_ECORRUPT;
    if (held && !ctx.is_sample()) r = c.decompress_on(ctx.text(), stream, out, w);
    // Falls back to the sample; success there resets the context to the sample.
    if (r <= 0) {
        const int32_t s = c.decompress(stream, out, w);
        if (s > 0) ctx.reset();
        // A stream of another profile tells more than the failed context does.
        r = (s > 0 || !held || ctx.is_sample() || s == QXPK_LITE_EFOREIGN) ? s : r;
    }
    if (r <= 0) {
        const Stream &st = it->second;
        // A confirmed stream that failed with a held context is a bad stream. One confirmed
        // before, or after a link loss, has lost its context. Otherwise the cause is unsure.
        if (why != nullptr)
            *why = st.confirmed && held ? Failure::kStream
                   : st.confirmed || st.link_lost ? Failure::kContextLost
                                                  : Failure::kUnsure;
        // Until a batch on the sample resets the context, later batches of this stream do not
        // decode on a context that may be wrong.
        ctx.drop();
        return r;
    }
    it->second.confirmed = true;
    // The decoded text extends the context, as truth_.follow does on the sender.
    ctx.follow(Bytes(out), c.sample());
    return r;
}

// Keeps at most QX_LINK_RECENT_MAX bytes. Context(0) never matches a nonzero recent, so the first
// decode rebuilds the context from the tail.
void PrimedReceiver::resume(uint16_t stream_id, uint64_t session, std::vector<uint8_t> tail) {
    if (tail.size() > QX_LINK_RECENT_MAX) tail.erase(tail.begin(), tail.end() - QX_LINK_RECENT_MAX);
    streams_.insert_or_assign(stream_id, Stream{session, Context(0), false, false, std::move(tail)});
}

void PrimedReceiver::lost(const qx_link_loss &l) {
    // Creates the stream's entry if absent; a different session clears confirmed.
    Stream &s = streams_[l.stream_id];
    if (s.session != l.session) s.confirmed = false;
    s.session = l.session;
    s.resumed.clear();
    s.link_lost = true;
    s.ctx.drop();
}

}  // namespace tessel::link
