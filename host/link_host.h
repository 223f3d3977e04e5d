// link_host.h: what the link tool and the Python package share above the SDK, on Linux hosts
// (allocates; never on a device), without any input, output or printing.
//
// The link format itself (batches, frames, frame files, the sender, the receiver, the repair
// planner and the rule that settles a sender's options) is the SDK library qx_link (qx_link.h).
// What the host adds here:
//   Codec      one engine profile primed once on a sample (or its tail and identity)
//   Sender     qx_link_tx with its repair rows, frames handed to a callback
//   Receiver   qx_link_rx with its arena, batches and losses handed to callbacks
//   put_frame  one frame appended in a frame file format
//   words      refusals, losses and statuses of the libraries in words (link_words.cpp)
//   state      the files that carry a run's session and a decoder's positions (link_state.cpp)
// and the parsing of names and numbers the front ends share.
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

#include "link_interleave.h"
#include "qx_link.h"

namespace tessel::link {

using Bytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 16>;

enum class Profile { k8k, k16k, kFull };
enum class FrameFormat { kHex, kBin };
enum class Wire { kCompact, kPieces };

constexpr std::size_t kMaxBatch = QX_LINK_MAX_BATCH;  // largest batch (the engine's message limit)
constexpr uint32_t kMaxWindow = QX_LINK_MAX_WINDOW;   // largest reordering window of the receiver
// Recent text a version 2 sender primes each batch on unless told otherwise, in bytes (the tool's
// and the Python package's default).
constexpr uint32_t kDefaultRecent = 4096;

// Option names as the tool spells them ("8k", "16k", "full"; "hex", "bin"; "compact", "pieces").
std::optional<Profile> parse_profile(std::string_view name);
std::string_view profile_name(Profile p);
std::optional<FrameFormat> parse_format(std::string_view name);
std::optional<Wire> parse_wire(std::string_view name);
std::string_view wire_name(Wire w);
uint32_t wire_code(Wire w);  // QX_LINK_WIRE_*

// A share such as "10%", "0.5%" or "10" (percent either way) in parts per million; nullopt when
// it is no number from 0 to 100 or has more than four decimals.
std::optional<uint32_t> parse_percent_ppm(std::string_view text);
// "12.5 %" for a share in parts per million (up to four decimals, trailing zeros dropped).
std::string percent_text(uint64_t ppm);
// A count such as "5" or "2.5" in thousandths; nullopt for anything else or above max_milli.
std::optional<uint32_t> parse_milli(std::string_view text, uint32_t max_milli);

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
    // The same from the part the engine trains on only (the last trained_bytes of a longer
    // sample) and the CRC-32 of the whole sample: the identity is the whole file's, so a sample
    // of any size need not be held in memory.
    Codec(Profile profile, std::vector<uint8_t> tail, uint32_t whole_crc);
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
    // The same with the engine primed on `context` (at most 65536 bytes) instead of the sample:
    // the work object is primed on it and codes in place, so nothing of the Codec changes. The
    // stream's check is bound to the context, as it is to the sample otherwise.
    int32_t compress_on(Bytes context, Bytes batch, std::vector<uint8_t> &out, CodecWork &work) const;
    int32_t decompress_on(Bytes context, Bytes stream, std::vector<uint8_t> &out, CodecWork &work) const;
    // The part of the sample the engine reads (its last trained_bytes).
    Bytes sample() const { return sample_; }

private:
    Codec(Profile profile, std::vector<uint8_t> sample, std::optional<uint32_t> whole_crc);
    // Compresses or decompresses with the sample, or primed on context when one is given.
    int32_t code(bool compress, const Bytes *context, Bytes in, std::vector<uint8_t> &out, CodecWork &w) const;
    struct Models;
    Profile profile_;
    std::vector<uint8_t> sample_;
    uint32_t sample_crc_ = 0;
    std::unique_ptr<Models> models_;
    CodecWorkPtr work_;
};

// Bytes of the sample each profile trains on (the last this many bytes).
uint64_t trained_bytes(uint64_t sample_len);

// The profile a version 2 session frame names (qx_link_profile), and back.
uint32_t profile_code(Profile p);
std::optional<Profile> profile_of_code(uint32_t code);

// ---- Priming on recent text ----

// The text a stream's next batch is primed on when the link primes on recent text (a span of
// `recent` bytes): the sample at the start of a session and before a batch primed on the sample
// (a reset); after each batch, the last `recent` bytes of the context followed by the batch's
// text. A receiver that lost a batch holds none until a batch primed on the sample decodes.
class Context {
public:
    explicit Context(uint32_t recent = 0) : recent_(recent) {}
    uint32_t recent() const { return recent_; }
    bool held() const { return held_; }
    bool is_sample() const { return held_ && sample_; }
    Bytes text() const { return text_; }  // when held and not the sample
    void reset() {
        held_ = sample_ = true;
        text_.clear();
    }
    void drop() {
        held_ = sample_ = false;
        text_.clear();
    }
    // After a batch primed on this context: sample is the sample's part the engine reads.
    void follow(Bytes batch, Bytes sample);
    // The last `recent` bytes of text, as the context after the batches that ended with it.
    void assign(Bytes text);
    bool operator==(const Context &o) const {
        return held_ == o.held_ && sample_ == o.sample_ && text_ == o.text_;
    }

private:
    uint32_t recent_;
    bool held_ = true, sample_ = true;
    std::vector<uint8_t> text_;
};

// Groups from one reset to the next (a batch that opens a group whose number is a multiple of it
// is primed on the sample). Without a latency bound every group resets: 1. With one, a group lost
// costs the batches after it up to the next reset, on average (E - 1) / 2 more groups, so a lost
// group weighs (E + 1) / 2: E is the largest from 1 to 16 with
// fail_ppb * (E + 1) / 2 <= (10^9 - delivery) / 2, the expected extra loss within half of what
// the delivery goal leaves (1 when none is).
uint32_t reset_every(uint32_t latency, uint32_t fail_ppb, uint32_t delivery_ppm);

// Why a rebuilt stream did not give its batch back: the engine's status in words.
std::string_view stream_refusal(int32_t engine_status);

// ---- Frame files ----

// Appends one frame (1..255 bytes) in a frame file format.
void put_frame(FrameFormat format, Bytes frame, std::string &out);
// A frame-file refusal (QX_LINK_REC_*) in words.
std::string_view record_refusal(int32_t rec);

// ---- Sending ----

// The sender with its repair rows. Each call hands every frame it makes to on_frame.
class Sender {
public:
    using OnFrame = std::function<void(Bytes frame)>;
    // Returns nullptr and sets *status (QX_LINK_E*) when the settings are refused. With a
    // channel (planned repair), a group closed short of its size gets the repair its own size
    // needs on that channel rather than a full group's (the sender works it out once).
    static std::unique_ptr<Sender> make(const Key &key, const qx_link_tx_config &cfg, int32_t *status,
                                        const qx_link_channel *planned_for = nullptr);
    // Interleaving (qx_link.h): the frames of each two groups go out alternately; the second
    // group of each pair has its repair planned for `second` (qx_link_settled.channel with
    // interleave 2) and closes before it holds more source frames than the first. Call once,
    // before the first batch, on a sender planned for the channel as it is.
    int32_t interleave(const qx_link_channel &second);
    // The sender of settled options (qx_link_settle) under a session: planned for the channel
    // when the settled repair is planned, interleaving when settle says so.
    static std::unique_ptr<Sender> make(const Key &key, const qx_link_settled &settled,
                                        const qx_link_channel &channel, uint64_t session, int32_t *status);
    ~Sender();
    // One batch's stream. Returns the frames the batch itself takes, or QX_LINK_E*.
    int32_t batch(Bytes stream, const OnFrame &on_frame);
    // Closes the group now (its repair goes out).
    int32_t flush(const OnFrame &on_frame);
    // End of input: closes the group and marks the end of the session.
    int32_t end(const OnFrame &on_frame);
    uint32_t next_seq() const { return qx_link_tx_seq(&tx_); }
    // Compact: the group a batch whose stream is len bytes opens (the current one when it is
    // empty, the next when the batch closes it, interleaving's early close included), or nullopt
    // when it goes into the current one.
    std::optional<uint32_t> opens_group(uint64_t len) const;
    uint64_t frames_out() const { return tx_.frames_out; }
    uint64_t bytes_out() const { return tx_.bytes_out; }

private:
    Sender() = default;
    int32_t drain(const OnFrame &on_frame);
    void group_opened();  // interleaving: the table and repair of the group now open
    bool closes_pair(uint64_t len) const;  // interleaving: the pair's second group closes first
    qx_link_tx tx_{};
    std::unique_ptr<Interleaver> interleaver_;  // only when interleaving
    std::array<uint8_t, QX_LINK_MAX_GROUP + 1> second_repair_{};
    uint32_t seen_group_ = 0;
    uint32_t first_sources_ = 0;  // source frames of the pair's first group
    std::vector<uint8_t> rows_;
    std::array<uint8_t, QX_LINK_MAX_FRAME> frame_{};
    std::array<uint8_t, QX_LINK_TX_TABLE> short_repair_{};  // the sender reads it while it runs
};

// ---- Sending primed on recent text ----

// The sender's side of priming: each batch compressed on its stream's context, or on the sample
// at a reset, then handed to the sender. Batches are cut in order (guess), may be compressed in
// parallel on the context guessed for them, and are sent in order (send), which compresses again
// where the guess was wrong (a reset changed the context) or a reset falls.
class PrimedSender {
public:
    // recent 0: every batch on the sample, as without priming.
    PrimedSender(const Codec &codec, Sender &sender, uint32_t recent, uint32_t every);
    uint32_t recent() const { return recent_; }
    // In cut order: the context the batch of `text` is likely primed on (as if nothing reset).
    Context guess(Bytes text);
    // A batch compressed on ctx (the sample when it is the sample).
    static int32_t compress(const Codec &codec, const Context &ctx, Bytes text, std::vector<uint8_t> &out,
                            CodecWork &work);
    // In order: the batch of `text`, whose stream (in out) was compressed on `used`, goes out.
    // Returns the frames the batch takes, or a negative status (engine or QX_LINK_E*).
    int32_t send(Bytes text, const Context &used, std::vector<uint8_t> &stream, CodecWork &work,
                 const Sender::OnFrame &on_frame);
    uint64_t resets() const { return resets_; }
    uint64_t again() const { return again_; }  // batches compressed a second time

private:
    const Codec &codec_;
    Sender &sender_;
    uint32_t recent_, every_;
    Context guess_, truth_;
    uint64_t resets_ = 0, again_ = 0;
};

// ---- Receiving ----

// The receiver with its arena (8-byte words). Batches and losses come out through the
// callbacks, in order, during add and finish.
class Receiver {
public:
    using OnBatch = std::function<void(const qx_link_batch &)>;
    using OnLoss = std::function<void(const qx_link_loss &)>;
    // Returns nullptr when the configuration is refused.
    static std::unique_ptr<Receiver> make(const Key &key, const qx_link_rx_config &cfg,
                                          OnBatch on_batch, OnLoss on_loss);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    int32_t add(Bytes frame) { return qx_link_rx_add(&rx_, frame.data(), frame.size()); }
    void add_malformed() { qx_link_rx_add_malformed(&rx_); }
    void finish() { qx_link_rx_finish(&rx_); }
    void set_time(uint64_t now_ms) { qx_link_rx_set_time(&rx_, now_ms); }
    int32_t expire(uint64_t max_wait_ms) { return qx_link_rx_expire(&rx_, max_wait_ms); }
    bool position(uint16_t id, uint64_t *session, uint32_t *next_seq) const {
        return qx_link_rx_position(&rx_, id, session, next_seq) == 1;
    }
    int32_t restore(uint16_t id, uint64_t session, uint32_t next_seq) {
        return qx_link_rx_restore(&rx_, id, session, next_seq);
    }
    const qx_link_rx_stats &stats() const { return rx_.stats; }
    uint64_t arena_bytes() const { return arena_.size() * sizeof(uint64_t); }

private:
    Receiver() = default;
    static void batch_cb(void *user, const qx_link_batch *b);
    static void loss_cb(void *user, const qx_link_loss *l);
    qx_link_rx rx_{};
    std::vector<uint64_t> arena_;
    OnBatch on_batch_;
    OnLoss on_loss_;
};


// ---- Decompressing what the receiver hands on ----

// Each rebuilt batch decompressed with the profile its session names (a Codec per profile, primed
// on the sample when first needed) and, when the session primes on recent text, with its stream's
// context: first the context held, then (none held, or it fails) the sample. A batch that passes
// neither is lost, and the stream holds no context until a batch primed on the sample decodes.
// A new session starts from the sample.
class PrimedReceiver {
public:
    // The sample's part the engine reads and the whole sample's CRC-32; `unnamed` is the profile
    // of batches whose frames name none (version 1, pieces).
    PrimedReceiver(std::vector<uint8_t> sample, uint32_t sample_crc, Profile unnamed);
    // Why a batch did not decode:
    //   kStream       damaged or foreign, though its context is known good (a batch of the
    //                 session decoded on it, or its frames name the sample alone);
    //   kContextLost  primed on text this receiver lost: its stream lost batches since the last
    //                 one that decoded (a loss reported, or one that did not decode);
    //   kUnsure       nothing of the session decoded yet: primed on text sent before the first
    //                 batch seen here, or another sample (only no batch ever decoding tells).
    enum class Failure { kNone, kStream, kContextLost, kUnsure };
    // The batch's text into out: its length, or the engine's negative status with *why set.
    int32_t decode(const qx_link_batch &b, std::vector<uint8_t> &out, Failure *why);
    // Batches of the loss's stream were lost: its context with them.
    void lost(const qx_link_loss &l);
    // A stream taken up where an earlier run left it (decode --state): the text that run wrote
    // last, up to QX_LINK_RECENT_MAX bytes, is the context of the session's next batch (right
    // when the text since the last reset covers the span; else that batch falls back as usual).
    void resume(uint16_t stream_id, uint64_t session, std::vector<uint8_t> tail);
    const Codec &codec(Profile p);
    static Profile profile_of(const qx_link_batch &b, Profile unnamed);

private:
    struct Stream {
        uint64_t session = 0;
        Context ctx;
        bool confirmed = false;  // a batch of the session decoded: the sample is good
        bool link_lost = false;  // the link lost batches of the session
        std::vector<uint8_t> resumed;  // text an earlier run wrote, until the span is known
    };
    std::vector<uint8_t> sample_;
    uint32_t sample_crc_;
    Profile unnamed_;
    std::array<std::unique_ptr<Codec>, 3> codecs_;
    CodecWorkPtr work_[3];
    std::map<uint16_t, Stream> streams_;
};

// ---- Words ----

// Why qx_link_settle refused the options, naming them with the front end's prefix ("--" for the
// tool's options, "" for Python's arguments); "" when they were accepted.
std::string settle_refusal(const qx_link_settled &s, const qx_link_options &o, std::string_view prefix);

// The receiver's settings a loss message names.
struct LossContext {
    bool compact = true;
    uint32_t window = 0;
    uint32_t max_streams = 0;
    uint64_t max_wait_ms = 0;
    bool wait_named = false;  // max_wait_ms is the latency bound the sender's session frames name
};
// A loss reason (QX_LINK_LOST_*) in the library's one word (qx_link_loss_name).
// Frame results whose tag checked out, whatever became of the frame afterwards, and their count
// in a receiver's statistics.
bool authentic_result(int32_t result);
uint64_t authentic_frames(const qx_link_rx_stats &stats);
std::string_view loss_reason_name(uint32_t reason);
// Why a batch primed on recent text was lost though its frames arrived.
std::string_view primed_lost_why();
// What a loss means, naming the receiver's settings with the front end's prefix.
std::string loss_why(const qx_link_loss &l, const LossContext &c, std::string_view prefix);
// One loss in the tool's words: the stream, its batches, then loss_why.
std::string loss_text(const qx_link_loss &l, const LossContext &c);

// ---- State across runs ----

// The session of a run: the clock in microseconds, or one above the stored counter when that is
// not behind it, so that each run's session is newer than the last.
uint64_t next_session(std::optional<uint64_t> stored, uint64_t clock_us);
// The session counter file: one decimal number and an optional line end; nullopt for anything else.
std::optional<uint64_t> parse_session_counter(std::string_view text);
std::string session_counter_text(uint64_t session);

// Where a stream stands for the next run: its newest session and the next batch to deliver, and
// the output's length after the stream's last batch written, when the output is appended to.
struct Position {
    uint64_t session = 0;
    uint32_t next_seq = 0;
    std::optional<uint64_t> out_len;
};
using Positions = std::map<uint16_t, Position>;
// Batch seq of session, written or given up, moves its stream's position past it (compact: never
// back to an older session or batch; pieces: batch numbers modulo 65536). A rebuilt batch whose
// number was lost (not `numbered`) moves nothing.
void advance_position(Positions &p, uint16_t id, uint64_t session, uint32_t seq, bool compact);
void advance_position(Positions &p, const qx_link_batch &b, bool compact);
// The receiver's own position of a stream seen (qx_link_rx_position) merged into p by the same rule.
void merge_position(Positions &p, uint16_t id, uint64_t session, uint32_t next, bool compact);
// The decoder's state file: one line per stream, "STREAM SESSION NEXT_SEQ [OUTPUT_BYTES]" in
// decimal (the output's length only where outputs are appended to).
std::string positions_text(const Positions &p);
// nullopt (with *bad_line the 1-based line at fault) for text that is no state file.
std::optional<Positions> parse_positions(std::string_view text, std::size_t *bad_line);

}  // namespace tessel::link
