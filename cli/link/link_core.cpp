// link_core.cpp: batches, frame files, the batch encoder and the reassembler of the link tool.
// Everything goes through the public SDK headers: the engine for compression, the erasure code
// for pieces, tags and the rebuild. Nothing here prints; results leave through callbacks.
#include "link_core.h"

#include <algorithm>
#include <cstring>

#include "qx_sos.h"
#include "qxpk_lite.h"

namespace tessel::link {

namespace {

// Maps one ASCII hex digit, in either case, to 0..15 ('B' gives 11) and anything else to -1, so
// callers test for a negative result.
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Serial-number distance a - b modulo 65536, in -32768..32767.
int32_t seq_diff(uint16_t a, uint16_t b) {
    // Casting the 16-bit difference to int16_t makes the distance wrap: seq_diff(2, 65535) is 3
    // and seq_diff(65535, 2) is -3, so numbers just past the wrap count as later.
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

// Bit n lives in word n >> 6 at position n & 63 (n = 70 is word 1, bit 6); the 1024-word vectors
// of a Stream give one bit to each of the 65536 sequence numbers.
bool bit_get(const std::vector<uint64_t> &bits, uint16_t n) { return (bits[n >> 6] >> (n & 63)) & 1u; }
void bit_set(std::vector<uint64_t> &bits, uint16_t n) { bits[n >> 6] |= uint64_t{1} << (n & 63); }
void bit_clear(std::vector<uint64_t> &bits, uint16_t n) { bits[n >> 6] &= ~(uint64_t{1} << (n & 63)); }

}  // namespace

// Matching is exact and case sensitive; any other name gives nullopt.
std::optional<Profile> parse_profile(std::string_view name) {
    if (name == "8k") return Profile::k8k;
    if (name == "16k") return Profile::k16k;
    if (name == "full") return Profile::kFull;
    return std::nullopt;
}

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

// One trailing "\n", optionally preceded by "\r", is dropped; what remains must be exactly 32 hex
// digits, read in pairs with the first digit as the high nibble ("a5" gives 0xa5). On failure the
// reason goes to why when it is not null.
std::optional<Key> parse_key(Bytes text, std::string *why) {
    std::size_t n = text.size();
    if (n > 0 && text[n - 1] == '\n') {
        --n;
        if (n > 0 && text[n - 1] == '\r') --n;
    }
    // Any other whitespace or a second newline counts toward n, so it fails this length test.
    if (n != 32) {
        if (why != nullptr)
            *why = "a key file holds exactly 32 hex digits (16 bytes), found " + std::to_string(n) +
                   " characters";
        return std::nullopt;
    }
    Key key{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            if (why != nullptr) *why = "a key file holds only hex digits 0-9, a-f";
            return std::nullopt;
        }
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return key;
}

// ---- Codec ----

// One work object of the codec's profile and a plain-text buffer: the scratch of one call.
struct CodecWork {
    // new_work fills only the pointer of the codec's profile; the other two stay null. plain is
    // the kMaxBatch-byte destination that decompress writes into before copying out.
    std::unique_ptr<qxpk_lite_model_8k> p8k;
    std::unique_ptr<qxpk_lite_model_16k> p16k;
    std::unique_ptr<qxpk_lite_model> full;
    std::unique_ptr<uint8_t[]> plain{new uint8_t[kMaxBatch]};
};

// Defined here, where CodecWork is a complete type, as delete requires.
void CodecWorkDeleter::operator()(CodecWork *w) const { delete w; }

// Only the member of the codec's profile is created and primed in the constructor; compress and
// decompress pass it to the engine as the read-only model.
struct Codec::Models {  // the primed object, read only once primed
    std::unique_ptr<qxpk_lite_model_8k> p8k;
    std::unique_ptr<qxpk_lite_model_16k> p16k;
    std::unique_ptr<qxpk_lite_model> full;
};

// Primes the profile's model with the whole sample, takes the CRC of the whole sample, then keeps
// only its last trained_bytes for the compress and decompress calls. A 100000-byte sample keeps
// its last 65536 bytes, while sample_crc still covers all 100000.
Codec::Codec(Profile profile, std::vector<uint8_t> sample)
    : profile_(profile), sample_(std::move(sample)), models_(std::make_unique<Models>()) {
    // An empty sample is passed as a null pointer with length 0 instead of data() of an empty
    // vector.
    const uint8_t *s = sample_.empty() ? nullptr : sample_.data();
    const uint64_t n = sample_.size();
    switch (profile_) {
    case Profile::k8k:
        models_->p8k = std::make_unique<qxpk_lite_model_8k>();
        qxpk_lite_prime_8k(models_->p8k.get(), s, n);
        break;
    case Profile::k16k:
        models_->p16k = std::make_unique<qxpk_lite_model_16k>();
        qxpk_lite_prime_16k(models_->p16k.get(), s, n);
        break;
    case Profile::kFull:
        models_->full = std::make_unique<qxpk_lite_model>();
        qxpk_lite_prime(models_->full.get(), s, n);
        break;
    }
    // The engine reads only the last trained_bytes of the sample from here on, and checks only
    // that length: the rest need not stay in memory.
    sample_crc_ = qxpk_lite_crc32(0, s, n);
    // The CRC is computed before this trim, so trimming does not change it.
    const uint64_t keep = trained_bytes(n);
    if (keep < n) {
        sample_.erase(sample_.begin(), sample_.end() - static_cast<std::ptrdiff_t>(keep));
        sample_.shrink_to_fit();
    }
    // work_ is the scratch used by the two-argument compress and decompress overloads.
    work_ = new_work();
}

Codec::~Codec() = default;

// Each work object carries its own model, separate from the primed Models; BatchEncoder takes one
// so its compress calls do not share the codec's work_.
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

// Caps the sample at 65536 bytes: 1000 gives 1000 and 200000 gives 65536.
uint64_t trained_bytes(uint64_t sample_len) { return std::min<uint64_t>(sample_len, 65536); }

// These overloads use the codec's own work_, which is why they are not const.
int32_t Codec::compress(Bytes batch, std::vector<uint8_t> &out) { return compress(batch, out, *work_); }

int32_t Codec::decompress(Bytes stream, std::vector<uint8_t> &out) {
    return decompress(stream, out, *work_);
}

// out is sized to the batch plus kStreamSlack before the call; a positive result is the stream
// length and out is cut to it, while zero or an error code leaves out empty.
int32_t Codec::compress(Bytes batch, std::vector<uint8_t> &out, CodecWork &w) const {
    out.resize(batch.size() + kStreamSlack);
    const uint8_t *s = sample_.empty() ? nullptr : sample_.data();
    const uint64_t n = sample_.size();
    // Stays EINVAL only if profile_ matches no case.
    int32_t r = QXPK_LITE_EINVAL;
    switch (profile_) {
    case Profile::k8k:
        r = qxpk_lite_compress_8k(models_->p8k.get(), w.p8k.get(), s, n, 0, batch.data(),
                                  batch.size(), out.data(), out.size());
        break;
    case Profile::k16k:
        r = qxpk_lite_compress_16k(models_->p16k.get(), w.p16k.get(), s, n, 0, batch.data(),
                                   batch.size(), out.data(), out.size());
        break;
    case Profile::kFull:
        r = qxpk_lite_compress(models_->full.get(), w.full.get(), s, n, 0, batch.data(),
                               batch.size(), out.data(), out.size());
        break;
    }
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return r;
}

// Decodes into the work object's kMaxBatch-byte buffer, then copies the d bytes out; on zero or an
// error out is cleared and the code is returned, which Reassembler::complete uses to tell EFOREIGN
// from other failures.
int32_t Codec::decompress(Bytes stream, std::vector<uint8_t> &out, CodecWork &w) const {
    const uint8_t *s = sample_.empty() ? nullptr : sample_.data();
    const uint64_t n = sample_.size();
    uint8_t *dst = w.plain.get();
    int32_t d = QXPK_LITE_EINVAL;
    switch (profile_) {
    case Profile::k8k:
        d = qxpk_lite_decompress_8k(models_->p8k.get(), w.p8k.get(), s, n, stream.data(),
                                    stream.size(), dst, kMaxBatch);
        break;
    case Profile::k16k:
        d = qxpk_lite_decompress_16k(models_->p16k.get(), w.p16k.get(), s, n, stream.data(),
                                     stream.size(), dst, kMaxBatch);
        break;
    case Profile::kFull:
        d = qxpk_lite_decompress(models_->full.get(), w.full.get(), s, n, stream.data(),
                                 stream.size(), dst, kMaxBatch);
        break;
    }
    if (d > 0)
        out.assign(dst, dst + d);
    else
        out.clear();
    return d;
}

// ---- Batches ----

BatchCutter::BatchCutter(std::size_t max_batch) : max_(std::clamp<std::size_t>(max_batch, 1, kMaxBatch)) {
    cur_.reserve(max_);
}

// Splits the input into segments that end just after each '\n', plus a tail without one. cur_
// holds pending bytes and committed_ counts those up to the last complete line, so batches end on
// line boundaries where a whole line fits. State carries over between calls.
void BatchCutter::push(Bytes text, const Emit &emit) {
    while (!text.empty()) {
        const auto *nl = static_cast<const uint8_t *>(std::memchr(text.data(), '\n', text.size()));
        const std::size_t seg_len = nl != nullptr ? static_cast<std::size_t>(nl - text.data()) + 1
                                                  : text.size();
        Bytes seg = text.first(seg_len);
        text = text.subspan(seg_len);
        // A tail without '\n' is appended but not committed; its line stays open until a later
        // push brings the newline.
        const bool line_end = nl != nullptr;
        while (!seg.empty()) {
            const std::size_t room = max_ - cur_.size();
            if (seg.size() <= room) {
                cur_.insert(cur_.end(), seg.begin(), seg.end());
                seg = {};
                if (line_end) {
                    committed_ = cur_.size();
                    // A batch exactly full at a line end is emitted at once instead of waiting for
                    // the next segment.
                    if (cur_.size() == max_) {
                        emit(Bytes(cur_));
                        cur_.clear();
                        committed_ = 0;
                    }
                }
            } else if (committed_ > 0) {
                // With max_ 10, cur_ "abc\n" (committed 4) and segment "defghij\n" (8 bytes, room
                // 6), "abc\n" is emitted and the loop retries the segment in an empty batch.
                // Uncommitted bytes of an earlier partial line stay at the front of cur_.
                end_batch(emit);  // the line does not fit behind the complete ones
            } else {
                // A line longer than a batch: cut it at the batch size.
                cur_.insert(cur_.end(), seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(room));
                seg = seg.subspan(room);
                emit(Bytes(cur_));
                cur_.clear();
            }
        }
    }
}

void BatchCutter::end_batch(const Emit &emit) {
    // Without a complete line there is nothing to emit.
    if (committed_ == 0) return;
    emit(Bytes(cur_).first(committed_));
    cur_.erase(cur_.begin(), cur_.begin() + static_cast<std::ptrdiff_t>(committed_));
    committed_ = 0;
}

void BatchCutter::finish(const Emit &emit) {
    // Emits everything held, including an unterminated last line; an empty cur_ emits nothing.
    if (!cur_.empty()) emit(Bytes(cur_));
    cur_.clear();
    committed_ = 0;
}

// ---- Frame files ----

void append_frame(FrameFormat format, Bytes frame, std::string &out) {
    // Binary frames are one length byte followed by the raw bytes; FrameReader rejects a length
    // byte of 0.
    if (format == FrameFormat::kBin) {
        out.push_back(static_cast<char>(frame.size()));
        out.append(reinterpret_cast<const char *>(frame.data()), frame.size());
        return;
    }
    // Hex frames are two lowercase digits per byte, high nibble first (0x3c is "3c"), ending in
    // '\n'.
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t b : frame) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    out.push_back('\n');
}

std::string_view malformed_name(Malformed m) {
    switch (m) {
    case Malformed::kOddLength: return "odd number of hex digits";
    case Malformed::kNotHex: return "character that is not a hex digit";
    case Malformed::kTooLong: return "frame longer than the largest frame";
    case Malformed::kZeroLength: return "length byte 0";
    case Malformed::kTruncated: return "frame cut short by the end of the input";
    }
    return "?";
}

// max_frame is clamped to 1..kMaxFrame.
FrameReader::FrameReader(FrameFormat format, std::size_t max_frame, OnFrame on_frame,
                         OnMalformed on_malformed)
    : format_(format), max_(std::clamp<std::size_t>(max_frame, 1, kMaxFrame)),
      on_frame_(std::move(on_frame)), on_malformed_(std::move(on_malformed)) {
    frame_.reserve(max_);
}

void FrameReader::end_hex_line() {
    if (pending_cr_ && !fault_ && digits_ == 0) pending_cr_ = false;  // a lone "\r\n" line
    // Runs at each '\n' and from finish. A fault outranks an odd digit count, which outranks a
    // frame; a line with no digits emits nothing, and every case resets the line state.
    if (fault_)
        on_malformed_(*fault_);
    else if (have_nibble_)
        on_malformed_(Malformed::kOddLength);
    else if (digits_ > 0)
        on_frame_(Bytes(frame_));
    frame_.clear();
    have_nibble_ = false;
    digits_ = 0;
    fault_.reset();
    pending_cr_ = false;
}

// Frame state persists across calls, so a frame may be split between pushes.
void FrameReader::push(Bytes data) {
    if (format_ == FrameFormat::kHex) {
        for (uint8_t c : data) {
            // '\n' is tested before pending_cr_, so "\r\n" ends a line cleanly.
            if (c == '\n') {
                end_hex_line();
                continue;
            }
            // A "\r" followed by anything other than "\n" marks the line as kNotHex.
            if (pending_cr_) {  // "\r" is only allowed right before "\n"
                if (!fault_) fault_ = Malformed::kNotHex;
                pending_cr_ = false;
            }
            if (c == '\r') {
                pending_cr_ = true;
                continue;
            }
            // After a fault the rest of the line is skipped until its '\n'.
            if (fault_) continue;
            const int v = hex_value(c);
            if (v < 0) {
                fault_ = Malformed::kNotHex;
                continue;
            }
            // digits_ tells an empty line apart from one that held digits.
            ++digits_;
            if (!have_nibble_) {
                nibble_ = static_cast<uint8_t>(v);
                have_nibble_ = true;
            } else if (frame_.size() == max_) {
                fault_ = Malformed::kTooLong;
            } else {
                frame_.push_back(static_cast<uint8_t>(nibble_ << 4 | v));
                have_nibble_ = false;
            }
        }
        return;
    }
    // Binary input has three states that persist across calls: skipping an oversize frame's body,
    // reading a length byte (want_ 0), or collecting want_ bytes.
    std::size_t i = 0;
    while (i < data.size()) {
        if (skip_ > 0) {
            const std::size_t n = std::min(skip_, data.size() - i);
            skip_ -= n;
            i += n;
        } else if (want_ == 0) {
            const uint8_t len = data[i++];
            // Nothing is skipped after a zero length; the next byte is read as a new length.
            if (len == 0) {
                on_malformed_(Malformed::kZeroLength);
            } else if (len > max_) {
                on_malformed_(Malformed::kTooLong);
                // The oversize frame's body is skipped so that reading resumes at the next length
                // byte.
                skip_ = len;
            } else {
                want_ = len;
                frame_.clear();
            }
        } else {
            const std::size_t n = std::min(want_ - frame_.size(), data.size() - i);
            frame_.insert(frame_.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                          data.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
            if (frame_.size() == want_) {
                want_ = 0;
                on_frame_(Bytes(frame_));
                frame_.clear();
            }
        }
    }
}

// Hex flushes an unterminated last line; binary reports an unfinished frame as kTruncated, while
// an unfinished skip ends without a report.
void FrameReader::finish() {
    if (format_ == FrameFormat::kHex) {
        if (digits_ > 0 || fault_ || pending_cr_) end_hex_line();
        return;
    }
    if (want_ > 0) on_malformed_(Malformed::kTruncated);
    want_ = 0;
    skip_ = 0;
    frame_.clear();
}

// ---- Encoding ----

uint32_t frame_payload(const EncodeOptions &o) {
    // The payload is what a frame holds after the piece header and tag, or 0 when nothing is left.
    const uint64_t overhead = kPieceHeader + o.tag_len;
    return o.frame > overhead ? static_cast<uint32_t>(o.frame - overhead) : 0;
}

// If batch_len plus kStreamSlack is 1000 and the payload is 47, the data needs ceil(1000 / 47) =
// 22 pieces, and --repair 4 makes 26.
uint64_t max_pieces(uint64_t batch_len, const EncodeOptions &o) {
    const uint64_t p = frame_payload(o);
    // UINT64_MAX fails any comparison with kMaxPieces.
    if (p == 0) return UINT64_MAX;
    return (batch_len + kStreamSlack + p - 1) / p + o.repair;
}

// Returns an empty string when the options are usable, otherwise the first problem found, in
// order: tag length, batch size, frame size, piece count.
std::string check_encode_options(const EncodeOptions &o, uint64_t max_batch) {
    if (o.tag_len != 4 && o.tag_len != 8) return "--tag-len must be 4 or 8";
    if (max_batch == 0 || max_batch > kMaxBatch) return "--batch must be 1 to 65535 bytes";
    const uint64_t least = kPieceHeader + o.tag_len + 1;
    if (o.frame < least || o.frame > kMaxFrame)
        return "--frame must be " + std::to_string(least) + " to 255 bytes with --tag-len " +
               std::to_string(o.tag_len) + " (9 header bytes, the tag and at least one payload byte)";
    // The worst case uses the largest batch plus kStreamSlack, which is the largest stream
    // compress can return, so it bounds the total that encode computes for any batch.
    const uint64_t need = max_pieces(max_batch, o);
    if (need > kMaxPieces)
        return "a batch of " + std::to_string(max_batch) + " bytes in " + std::to_string(o.frame) +
               "-byte frames with --repair " + std::to_string(o.repair) + " may need " +
               std::to_string(need) +
               " pieces; a batch has at most 255: lower --batch or --repair, or raise --frame";
    return {};
}

// The key is copied into the encoder, and the encoder takes its own work object from the codec.
BatchEncoder::BatchEncoder(Codec &codec, const Key &key, const EncodeOptions &options)
    : codec_(codec), work_(codec.new_work()), key_(key), opt_(options) {}

BatchEncoder::~BatchEncoder() {
    // Only this object's copy of the key is wiped.
    qx_sos_wipe(key_.data(), key_.size());
}

int32_t BatchEncoder::encode(Bytes batch, uint16_t seq, const OnFrame &on_frame) {
    if (batch.empty() || batch.size() > kMaxBatch) return -1;
    const int32_t r = codec_.compress(batch, stream_, *work_);
    if (r <= 0) return -2;
    const uint32_t payload = frame_payload(opt_);
    if (payload == 0) return -3;
    const uint64_t k = (static_cast<uint64_t>(r) + payload - 1) / payload;
    const uint64_t total = k + opt_.repair;
    if (k > QX_FEC_MAX_K || total > kMaxPieces) return -3;
    // When -3 comes from the loop, the frames before it have already reached on_frame.
    last_k_ = static_cast<uint32_t>(k);
    for (uint64_t i = 0; i < total; ++i) {
        const auto make = opt_.tag_len == 8 ? qx_fec_piece_tag8 : qx_fec_piece;
        const int32_t n = make(key_.data(), opt_.stream_id, seq, stream_.data(), stream_.size(),
                               static_cast<uint32_t>(k), static_cast<uint32_t>(i), piece_.data(),
                               piece_.size());
        if (n <= 0) return -3;
        on_frame(Bytes(piece_).first(static_cast<std::size_t>(n)));
    }
    return static_cast<int32_t>(total);
}

// ---- Decoding ----

std::string_view loss_hint(LossReason r) {
    switch (r) {
    case LossReason::kIncomplete: return "too few authentic frames arrived";
    case LossReason::kCheckFailed:
        return "rebuilt, but its stream fails the check: do both ends use the same sample?";
    case LossReason::kWrongProfile:
        return "rebuilt, but its stream was made with another profile: do both ends use the same --profile?";
    case LossReason::kLate: return "its frames arrived after later batches had moved the window on";
    case LossReason::kMissing: return "no frame arrived";
    }
    return "?";
}

// A batch goes from kCollecting to kReady to kWritten, or to kLost. dec works in the batch's own
// work buffer; seen has 256 bits, one per piece number; held counts pieces the decoder took with
// result 1.
struct Reassembler::Batch {
    enum class State { kCollecting, kReady, kWritten, kLost };
    State state = State::kCollecting;
    qx_fec_dec dec{};
    std::vector<uint8_t> work;
    std::vector<uint8_t> plain;
    std::array<uint8_t, 32> seen{};  // piece numbers received (authentic ones only)
    uint32_t k = 0;
    uint32_t held = 0;
};

// Each stream has its own window over base, its own batch map and its own written and lost bits,
// and each of those two bit vectors covers all 65536 sequence numbers.
struct Reassembler::Stream {
    uint16_t id = 0;
    uint16_t base = 0;        // next sequence number to write
    uint16_t top = 0;         // highest sequence number with an authentic frame
    bool committed = false;   // base has moved past a batch (written or given up)
    std::map<uint16_t, Batch> batches;  // sequence numbers base - window .. base + window - 1
    std::vector<uint64_t> written = std::vector<uint64_t>(1024);  // one bit per sequence number
    std::vector<uint64_t> lost = std::vector<uint64_t>(1024);
};

// scratch_work_ is sized for the largest decoder (QX_FEC_MAX_K pieces of kMaxFrame), so any frame
// whose claimed work fits can be checked without allocating; the window is clamped to
// 1..kMaxWindow.
Reassembler::Reassembler(Codec &codec, const Key &key, const DecodeOptions &options,
                         OnBatch on_batch, OnLost on_lost)
    : codec_(codec), key_(key), opt_(options), on_batch_(std::move(on_batch)),
      on_lost_(std::move(on_lost)),
      scratch_work_(static_cast<std::size_t>(qx_fec_work_size(QX_FEC_MAX_K, kMaxFrame))),
      stream_buf_(kMaxBatch + kStreamSlack) {
    opt_.window = std::clamp<uint32_t>(opt_.window, 1, kMaxWindow);
}

Reassembler::~Reassembler() {
    qx_sos_wipe(key_.data(), key_.size());
}

// Counts a frame rejected by the frame reader, so frames_read includes it.
void Reassembler::add_malformed() {
    ++stats_.frames_read;
    ++stats_.malformed;
}

void Reassembler::report_lost(uint16_t sid, uint16_t first, uint16_t last, uint32_t held,
                              uint32_t needed, LossReason why) {
    if (on_lost_) on_lost_(LostBatches{sid, first, last, held, needed, why});
}

// Starts a fresh decoder on work and reports true only when the frame is accepted with result 1.
bool Reassembler::authenticate(Bytes frame, uint64_t work_len, qx_fec_dec &dec,
                               std::vector<uint8_t> &work) {
    qx_fec_dec_init(&dec, work.data(), work_len);
    return qx_fec_dec_add(&dec, key_.data(), frame.data(), frame.size()) == 1;
}

void Reassembler::add_frame(Bytes frame) {
    ++stats_.frames_read;
    uint16_t sid = 0, seq = 0;
    uint32_t k = 0;
    uint64_t msg_len = 0, block = 0;
    // The header is read without the key, so nothing is trusted yet; frames longer than max_frame
    // are malformed.
    if (frame.size() > opt_.max_frame ||
        qx_fec_peek(frame.data(), frame.size(), &sid, &seq, &k, &msg_len, &block) != 1) {
        ++stats_.malformed;
        return;
    }
    if (opt_.only_stream && sid != *opt_.only_stream) {
        ++stats_.other_stream;
        return;
    }
    // Byte 8 is used as the piece number: index >> 3 picks a byte of seen and bit the position in
    // it, so 19 is byte 2, bit 3.
    const uint8_t index = frame[8];
    const uint8_t bit = static_cast<uint8_t>(1u << (index & 7));

    auto sit = streams_.find(sid);
    Stream *s = sit == streams_.end() ? nullptr : sit->second.get();
    auto bit_it = s != nullptr ? s->batches.find(seq) : std::map<uint16_t, Batch>::iterator{};
    Batch *b = (s != nullptr && bit_it != s->batches.end()) ? &bit_it->second : nullptr;

    if (b != nullptr && b->state == Batch::State::kCollecting) {
        const int32_t rc = qx_fec_dec_add(&b->dec, key_.data(), frame.data(), frame.size());
        if (rc == QX_FEC_EAUTH) {
            ++stats_.forged;
            return;
        }
        // An authentication failure counts as forged; other negative results except EFOREIGN count
        // as malformed.
        if (rc < 0 && rc != QX_FEC_EFOREIGN) {
            ++stats_.malformed;
            return;
        }
        ++stats_.authentic;
        if (rc == QX_FEC_EFOREIGN) {  // the tag is checked first: an authentic frame
            ++stats_.conflicting;
            return;
        }
        if ((b->seen[index >> 3] & bit) != 0) {
            ++stats_.duplicate;
            return;
        }
        b->seen[index >> 3] |= bit;
        // Non-negative results other than 1 mark the piece as seen without adding to held.
        if (rc == 1) ++b->held;
        // Once the decoder has enough pieces the batch is rebuilt, and step may write it and those
        // behind it.
        if (qx_fec_dec_done(&b->dec) == 1) {
            complete(*s, *b);
            step(*s);
        }
        return;
    }

    // No decoder is collecting this batch: check the tag on a scratch decoder first, so that
    // a forged frame leaves no state behind.
    const uint64_t w = qx_fec_work_size(k, block);
    // This decoder works in scratch_work_, so a forged frame leaves no batch, stream or window
    // change.
    qx_fec_dec dec{};
    // A header whose work size exceeds the scratch buffer cannot be checked and is counted as
    // forged.
    if (w > scratch_work_.size() || !authenticate(frame, w, dec, scratch_work_)) {
        ++stats_.forged;
        return;
    }
    ++stats_.authentic;
    // Pieces for a finished batch are only recorded; those for a lost batch also count as late.
    if (b != nullptr) {  // finished already: written, waiting to be written, or lost
        if ((b->seen[index >> 3] & bit) != 0)
            ++stats_.duplicate;
        else
            b->seen[index >> 3] |= bit;
        if (b->state == Batch::State::kLost) ++stats_.late;
        return;
    }

    if (s == nullptr) {
        auto fresh = std::make_unique<Stream>();
        fresh->id = sid;
        // With first_seq given, base starts there and the stream counts as committed, so earlier
        // numbers are late; otherwise the first authentic frame sets base.
        fresh->base = opt_.first_seq.value_or(seq);
        fresh->top = seq;
        fresh->committed = opt_.first_seq.has_value();
        s = fresh.get();
        streams_.emplace(sid, std::move(fresh));
    }
    const int32_t diff = seq_diff(seq, s->base);
    if (diff < 0) {
        if (bit_get(s->written, seq)) return;  // a spare frame of a batch written long ago
        if (bit_get(s->lost, seq)) {
            ++stats_.late;
            return;
        }
        // Once base has moved past a batch, or top is a whole window ahead, an older number is
        // reported as a single late loss.
        if (s->committed || seq_diff(s->top, seq) >= static_cast<int32_t>(opt_.window)) {
            ++stats_.late;
            ++stats_.batches_lost;
            bit_set(s->lost, seq);
            report_lost(sid, seq, seq, 1, k, LossReason::kLate);
            return;
        }
        // With base 10, top 12 and window 8, seq 7 gives diff -3 and top - seq 5, so base moves
        // back to 7.
        s->base = seq;  // nothing written yet: the stream starts earlier than thought
    }
    if (seq_diff(seq, s->top) > 0) s->top = seq;
    // The window is moved so that seq is its last number: with base 10, window 8 and seq 20,
    // batches 10..12 are written or given up and the window becomes 13..20.
    if (diff >= static_cast<int32_t>(opt_.window))
        advance_to(*s, static_cast<uint16_t>(seq - opt_.window + 1));

    Batch &nb = s->batches[seq];
    // The decoder was started in scratch_work_, which the next frame reuses, so its used part is
    // copied into the batch and work_buf is pointed at the copy.
    nb.work.assign(scratch_work_.begin(), scratch_work_.begin() + static_cast<std::ptrdiff_t>(w));
    nb.dec = dec;
    nb.dec.work_buf = nb.work.data();
    nb.k = k;
    nb.held = 1;
    nb.seen[index >> 3] |= bit;
    if (qx_fec_dec_done(&nb.dec) == 1) complete(*s, nb);
    step(*s);
}

void Reassembler::complete(Stream &s, Batch &b) {
    // The rebuilt stream goes to stream_buf_ and the decoder's work buffer is freed; later pieces
    // for this batch are only checked on the scratch decoder.
    const int32_t m = qx_fec_dec_output(&b.dec, stream_buf_.data(), stream_buf_.size());
    b.work = {};
    b.dec.work_buf = nullptr;
    b.dec.work_len = 0;
    // With streams_only the rebuilt stream itself is kept as the output, without decompression.
    if (opt_.streams_only && m > 0) {
        b.plain.assign(stream_buf_.begin(), stream_buf_.begin() + m);
        b.state = Batch::State::kReady;
        return;
    }
    // When the stream cannot be taken out (m zero or negative), the batch is treated as failing
    // the check.
    const int32_t d = m > 0 ? codec_.decompress(Bytes(stream_buf_).first(static_cast<std::size_t>(m)), b.plain)
                            : QXPK_LITE_ECORRUPT;
    if (d > 0) {
        b.state = Batch::State::kReady;
        return;
    }
    b.state = Batch::State::kLost;
    b.plain = {};
    const uint16_t seq = b.dec.batch_seq;
    bit_set(s.lost, seq);
    ++stats_.batches_lost;
    // EFOREIGN from the engine is reported as a profile mismatch; any other failure as a failed
    // check.
    report_lost(s.id, seq, seq, b.held, b.k,
                d == QXPK_LITE_EFOREIGN ? LossReason::kWrongProfile : LossReason::kCheckFailed);
}

// Moves base one sequence number on. The bit half a sequence space ahead is cleared, so that
// numbers coming round again after 65536 batches start fresh.
static void move_base(std::vector<uint64_t> &written, std::vector<uint64_t> &lost, uint16_t &base) {
    // With base 100, the bits of 32868 are cleared.
    const auto far = static_cast<uint16_t>(base + 32768u);
    bit_clear(written, far);
    bit_clear(lost, far);
    ++base;
}

// Writes batches in order from base, skipping lost ones, which were reported when they were lost,
// until it reaches a number with no entry or one still collecting.
void Reassembler::step(Stream &s) {
    // Until the first batch of a stream is written, batches before the earliest one seen may
    // still arrive; they are given up once frames `window` batches later arrive, so the first
    // batch waits for that (or for the end of the input) too.
    if (!s.committed && !finishing_ &&
        seq_diff(s.top, s.base) < static_cast<int32_t>(opt_.window) - 1)
        return;
    bool moved = false;
    for (;;) {
        auto it = s.batches.find(s.base);
        if (it == s.batches.end() || it->second.state == Batch::State::kCollecting) break;
        Batch &b = it->second;
        if (b.state == Batch::State::kReady) {
            ++stats_.batches_rebuilt;
            stats_.plain_bytes += b.plain.size();
            bit_set(s.written, s.base);
            b.state = Batch::State::kWritten;
            if (on_batch_) on_batch_(BatchOut{s.id, s.base, Bytes(b.plain)});
            // Written output is released; the entry stays so later pieces can be recognised.
            b.plain = {};
        }
        move_base(s.written, s.lost, s.base);
        s.committed = true;
        moved = true;
    }
    if (moved) prune(s);
}

// Moves base to new_base. Collecting batches are given up as kIncomplete, runs of numbers with no
// entry as a kMissing range, and ready batches are still written through step.
void Reassembler::advance_to(Stream &s, uint16_t new_base) {
    // Setting committed also stops step's early return, so each step call moves base past a
    // finished batch and the loop ends.
    s.committed = true;  // giving batches up fixes where the stream starts
    while (seq_diff(new_base, s.base) > 0) {
        auto it = s.batches.find(s.base);
        if (it == s.batches.end()) {
            // A run of sequence numbers of which nothing arrived.
            const uint16_t first = s.base;
            uint32_t count = 0;
            while (seq_diff(new_base, s.base) > 0 && s.batches.find(s.base) == s.batches.end()) {
                // Numbers already written or lost are passed without being counted again.
                if (!bit_get(s.written, s.base) && !bit_get(s.lost, s.base)) {
                    bit_set(s.lost, s.base);
                    ++count;
                }
                move_base(s.written, s.lost, s.base);
            }
            s.committed = true;
            if (count > 0) {
                stats_.batches_lost += count;
                // With base 10, new_base 13 and nothing from 10 to 12, one report covers 10..12.
                report_lost(s.id, first, static_cast<uint16_t>(s.base - 1), 0, 0, LossReason::kMissing);
            }
            continue;
        }
        Batch &b = it->second;
        if (b.state == Batch::State::kCollecting) {
            b.state = Batch::State::kLost;
            b.work = {};
            b.dec.work_buf = nullptr;
            bit_set(s.lost, s.base);
            ++stats_.batches_lost;
            report_lost(s.id, s.base, s.base, b.held, b.k, LossReason::kIncomplete);
            step(s);
        } else {
            step(s);  // written, ready or lost: step moves past it
        }
    }
    step(s);
    prune(s);
}

// Entries more than a window behind base are dropped, so with window 8 and base 100, 91 is erased
// and 92 kept; kept entries let late pieces count as duplicate or late.
void Reassembler::prune(Stream &s) {
    const auto keep = static_cast<int32_t>(opt_.window);
    for (auto it = s.batches.begin(); it != s.batches.end();) {
        if (seq_diff(it->first, s.base) < -keep)
            it = s.batches.erase(it);
        else
            ++it;
    }
}

// finishing_ lifts step's wait for the window, and each stream is advanced past top, so every
// batch up to top is written or reported.
void Reassembler::finish() {
    finishing_ = true;
    for (auto &[id, s] : streams_) {
        if (seq_diff(static_cast<uint16_t>(s->top + 1), s->base) > 0)
            advance_to(*s, static_cast<uint16_t>(s->top + 1));
    }
}

}  // namespace tessel::link
