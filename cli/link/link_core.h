// link_core.h: the link format of the tool as a library, without any input, output or printing.
//
// A link carries telemetry text as batches: the text is cut at line ends into batches, each batch
// is compressed with an engine profile primed once on a sample both ends share, the stream is cut
// into erasure-code pieces that fit a frame, each piece tagged under a 16-byte key and numbered
// with a stream id and the batch's sequence number. Frames travel in a frame file, hex (one frame
// per line) or bin (a length byte before each frame). The receiving side authenticates every
// frame, rebuilds each batch from any k of its pieces, checks and decompresses it and hands the
// batches of each stream on in sequence order.
//
// Parts, each usable on its own (the tool and the Python binding both drive them):
//   Codec          one profile primed once on the sample; compress / decompress one batch
//   BatchCutter    text in, batches out (at line ends, at most max_batch bytes)
//   append_frame   one frame in a frame file format;  FrameReader  frame files back into frames
//   BatchEncoder   one batch into its frames
//   Reassembler    frames in any order, with losses, duplicates and forgeries, into batches
// Results and losses come out through callbacks, in the order they happen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx_fec.h"

namespace tessel::link {

using Bytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 16>;

enum class Profile { k8k, k16k, kFull };
enum class FrameFormat { kHex, kBin };

constexpr std::size_t kPieceHeader = QX_FEC_HEADER_LEN;  // 9 bytes before the payload
constexpr std::size_t kMaxFrame = 255;        // largest frame: one length byte in bin files
constexpr std::size_t kMaxPieces = 255;       // pieces of one batch, source and repair
constexpr std::size_t kMaxBatch = 65535;      // largest batch (the engine's message limit)
constexpr std::size_t kStreamSlack = 9;       // a stream is at most its batch plus 9 bytes
constexpr uint32_t kMaxWindow = 1024;         // largest reordering window of the reassembler

// Option names as the tool spells them ("8k", "16k", "full"; "hex", "bin").
std::optional<Profile> parse_profile(std::string_view name);
std::string_view profile_name(Profile p);
std::optional<FrameFormat> parse_format(std::string_view name);

// Key file contents: exactly 32 hex digits (either case), then optionally "\n" or "\r\n".
// Returns the key, or nullopt with *why set to a reason fit for a message (never the key).
std::optional<Key> parse_key(Bytes text, std::string *why);

// ---- Codec ----

// A work object of a Codec's profile: the scratch of one compress or decompress call.
struct CodecWork;
struct CodecWorkDeleter {
    void operator()(CodecWork *w) const;
};
using CodecWorkPtr = std::unique_ptr<CodecWork, CodecWorkDeleter>;

// One engine profile primed once on the sample. The part of the sample the engine reads (its
// last trained_bytes) is kept: every call passes it to the engine again. The two-argument
// compress and decompress share the Codec's own work object, so they serve one call at a time;
// the forms with a CodecWork of the caller (new_work) may run on several threads at once, one
// work object each, since the primed object is only read.
class Codec {
public:
    Codec(Profile profile, std::vector<uint8_t> sample);
    ~Codec();
    Codec(const Codec &) = delete;
    Codec &operator=(const Codec &) = delete;

    Profile profile() const { return profile_; }
    uint32_t sample_crc() const;  // CRC-32 of the whole sample, the identity both ends share

    // One batch (1..65535 bytes) into one stream, tag 0. Returns the stream length (out holds
    // it) or the engine's negative status.
    int32_t compress(Bytes batch, std::vector<uint8_t> &out);
    // One stream back into its batch (out holds it). Returns the length or the engine's negative
    // status: -2 not a stream of this profile, -3 bad length field, -4 check failed (another
    // sample, or damaged).
    int32_t decompress(Bytes stream, std::vector<uint8_t> &out);
    CodecWorkPtr new_work() const;
    int32_t compress(Bytes batch, std::vector<uint8_t> &out, CodecWork &work) const;
    int32_t decompress(Bytes stream, std::vector<uint8_t> &out, CodecWork &work) const;

private:
    struct Models;
    Profile profile_;
    std::vector<uint8_t> sample_;
    uint32_t sample_crc_ = 0;
    std::unique_ptr<Models> models_;
    CodecWorkPtr work_;
};

// Bytes of the sample each profile trains on (the last this many bytes).
uint64_t trained_bytes(uint64_t sample_len);

// ---- Batches ----

// Cuts text into batches of at most max_batch bytes (1..65535). A batch ends after a line end
// ('\n', kept in the batch) when the next line would not fit, or at once when the batch is
// exactly full; a line longer than max_batch is cut every max_batch bytes and its remainder
// starts the next batch like a line. The end of the input ends the last batch. Memory: one
// batch.
class BatchCutter {
public:
    using Emit = std::function<void(Bytes batch)>;
    explicit BatchCutter(std::size_t max_batch);
    void push(Bytes text, const Emit &emit);
    void finish(const Emit &emit);  // emits what is left (nothing for an empty input)
    // Ends the batch at the last complete line now (a live source that has paused); a line
    // still being read stays for the next batch. Nothing happens without a complete line.
    void end_batch(const Emit &emit);

private:
    std::size_t max_;
    std::vector<uint8_t> cur_;    // complete lines, then the line being read
    std::size_t committed_ = 0;   // bytes of cur_ that are complete lines
};

// ---- Frame files ----

// Appends one frame (1..255 bytes): hex = lower-case digits and "\n"; bin = a length byte and
// the frame.
void append_frame(FrameFormat format, Bytes frame, std::string &out);

// Why a record of a frame file was refused.
enum class Malformed {
    kOddLength,     // hex line with an odd number of digits
    kNotHex,        // hex line with a character that is no hex digit
    kTooLong,       // frame above the largest accepted size
    kZeroLength,    // bin length byte 0
    kTruncated,     // bin frame cut short by the end of the input
};
std::string_view malformed_name(Malformed m);

// Reads a frame file as it arrives, in pieces of any size. Hex: lines end in "\n" (a "\r"
// before it is dropped); empty lines are skipped; digits of either case. Bin: a length byte
// 1..max_frame, then that many bytes; a length above max_frame is refused and its bytes skipped.
// Memory: one frame.
class FrameReader {
public:
    using OnFrame = std::function<void(Bytes frame)>;
    using OnMalformed = std::function<void(Malformed why)>;
    FrameReader(FrameFormat format, std::size_t max_frame, OnFrame on_frame,
                OnMalformed on_malformed);
    void push(Bytes data);
    void finish();  // a partial record at the end is malformed (bin) or a last line (hex)

private:
    void end_hex_line();
    FrameFormat format_;
    std::size_t max_;
    OnFrame on_frame_;
    OnMalformed on_malformed_;
    std::vector<uint8_t> frame_;
    // hex: digits of the line so far, pending high nibble, the line's first fault
    bool have_nibble_ = false;
    uint8_t nibble_ = 0;
    std::size_t digits_ = 0;
    std::optional<Malformed> fault_;
    bool pending_cr_ = false;
    // bin: length of the frame being read (0 = expecting a length byte), bytes left to skip
    std::size_t want_ = 0;
    std::size_t skip_ = 0;
};

// ---- Encoding ----

struct EncodeOptions {
    uint32_t frame = 32;      // largest frame in bytes, 9 + tag_len + 1 .. 255
    uint32_t tag_len = 4;     // 4 or 8
    uint32_t repair = 4;      // repair pieces per batch
    uint16_t stream_id = 0;
};

// Payload bytes per frame: frame - 9 - tag_len.
uint32_t frame_payload(const EncodeOptions &o);
// Pieces a batch of batch_len bytes may need at most: k of the longest stream plus repair.
uint64_t max_pieces(uint64_t batch_len, const EncodeOptions &o);
// Checks options against a batch size. Returns an empty string when they are usable, else the
// reason, naming the option.
std::string check_encode_options(const EncodeOptions &o, uint64_t max_batch);

// Encodes batches under one key. Frames of a batch come out in piece-number order: k source
// pieces, then the repair pieces; all have 9 + ceil(r / k) + tag_len bytes for a stream of r
// bytes cut into k = ceil(r / frame_payload) blocks.
class BatchEncoder {
public:
    using OnFrame = std::function<void(Bytes frame)>;
    BatchEncoder(Codec &codec, const Key &key, const EncodeOptions &options);
    ~BatchEncoder();
    // Returns the number of frames (k + repair), or a negative status: -1 batch empty or above
    // 65535 bytes, -2 the engine refused, -3 more than 255 pieces would be needed.
    int32_t encode(Bytes batch, uint16_t seq, const OnFrame &on_frame);
    uint32_t last_k() const { return last_k_; }
    std::size_t last_stream_len() const { return stream_.size(); }

private:
    Codec &codec_;
    CodecWorkPtr work_;  // its own: encoders of one Codec may run on several threads at once
    Key key_;
    EncodeOptions opt_;
    std::vector<uint8_t> stream_;
    std::array<uint8_t, kMaxFrame> piece_{};
    uint32_t last_k_ = 0;
};

// ---- Decoding ----

struct DecodeOptions {
    uint32_t window = 16;                  // give a batch up once frames this far ahead arrive
    std::optional<uint16_t> only_stream;   // decode one stream; frames of others are skipped
    // Where streams start, when known (the sender's first sequence number): a stream's first
    // batch is then written as soon as it is complete, and frames of earlier batches are late.
    // Unknown: the start moves back to the earliest batch seen until the first batch is written.
    std::optional<uint16_t> first_seq;
    std::size_t max_frame = kMaxFrame;     // longer frames count as malformed (FrameReader)
    // Hand on rebuilt streams instead of batches: on_batch gets each complete, authentic stream
    // in sequence order, not yet decompressed; the caller decompresses (for example on other
    // threads) and accounts streams that fail their check. kCheckFailed and kWrongProfile are
    // then never reported here.
    bool streams_only = false;
};

struct DecodeStats {
    uint64_t frames_read = 0;      // frames offered, malformed ones included
    uint64_t authentic = 0;        // passed the tag check
    uint64_t forged = 0;           // refused by the tag check (forged or damaged)
    uint64_t duplicate = 0;        // authentic, piece number already received for its batch
    uint64_t malformed = 0;        // not a well-formed piece, or a refused frame file record
    uint64_t late = 0;             // authentic, of a batch already given up (or too late for it)
    uint64_t conflicting = 0;      // authentic, but k or length differ from its batch's others
    uint64_t other_stream = 0;     // skipped: another stream than DecodeOptions::only_stream
    uint64_t batches_rebuilt = 0;  // written
    uint64_t batches_lost = 0;     // given up, failed their check, or missing from the sequence
    uint64_t plain_bytes = 0;      // bytes of the batches written
};

enum class LossReason {
    kIncomplete,   // too few authentic pieces before the window moved on or the input ended
    kCheckFailed,  // rebuilt, but the stream fails its check: another sample, or damaged
    kWrongProfile, // rebuilt, but the stream was made with another profile
    kLate,         // its frames came after later batches of the stream were written
    kMissing,      // no frame of these sequence numbers arrived, though later ones did
};
std::string_view loss_hint(LossReason r);

struct BatchOut {
    uint16_t stream_id;
    uint16_t seq;
    Bytes data;  // valid during the callback only
};

struct LostBatches {
    uint16_t stream_id;
    uint16_t first_seq;
    uint16_t last_seq;  // equal to first_seq except for kMissing ranges
    uint32_t held;      // distinct authentic pieces held (0 for kMissing)
    uint32_t needed;    // k (0 for kMissing)
    LossReason reason;
};

// Rebuilds batches from frames. A frame creates state only after it passes the tag check, so
// forged frames cost nothing but their check. Per stream the reassembler holds the batches of at
// most `window` sequence numbers ahead of the next one to write, and writes batches strictly in
// sequence order (modulo 65536). Until the first batch of a stream is written, an earlier
// sequence number moves the start back, and the first batch waits until frames `window` - 1
// batches later have arrived (or the input ends), as an earlier batch could still complete. Counts in stats(); each written batch goes to on_batch,
// each batch or range of batches given up to on_lost.
class Reassembler {
public:
    using OnBatch = std::function<void(const BatchOut &)>;
    using OnLost = std::function<void(const LostBatches &)>;
    Reassembler(Codec &codec, const Key &key, const DecodeOptions &options, OnBatch on_batch,
                OnLost on_lost);
    ~Reassembler();
    Reassembler(const Reassembler &) = delete;
    Reassembler &operator=(const Reassembler &) = delete;

    void add_frame(Bytes frame);
    void add_malformed();  // a frame file record the reader refused
    void finish();         // end of input: write what is complete, give up the rest, in order
    const DecodeStats &stats() const { return stats_; }

private:
    struct Batch;
    struct Stream;
    bool authenticate(Bytes frame, uint64_t work_len, qx_fec_dec &dec, std::vector<uint8_t> &work);
    void complete(Stream &s, Batch &b);
    void advance_to(Stream &s, uint16_t new_base);
    void deliver_ready(Stream &s);
    void step(Stream &s);
    void report_lost(uint16_t sid, uint16_t first, uint16_t last, uint32_t held, uint32_t needed,
                     LossReason why);
    void prune(Stream &s);

    Codec &codec_;
    Key key_;
    DecodeOptions opt_;
    OnBatch on_batch_;
    OnLost on_lost_;
    DecodeStats stats_;
    bool finishing_ = false;
    std::map<uint16_t, std::unique_ptr<Stream>> streams_;
    std::vector<uint8_t> scratch_work_;
    std::vector<uint8_t> stream_buf_;
    std::vector<uint8_t> plain_buf_;
};

}  // namespace tessel::link
