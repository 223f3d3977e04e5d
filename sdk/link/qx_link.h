/* qx_link.h: public interface of the link format: frames on a narrow, lossy link, frame files,
 * the sender's frame encoder with group repair, the receiver's reassembler and the repair
 * planner. C99 and C++20.
 *
 * The link carries the engine's compressed streams (one per batch of text) as frames of at most
 * a configured length. Two wire formats:
 *   compact  (the default) a 3-byte header (5 with a stream id), repair coded across the batches
 *            of a group of up to 255 frames, sessions, short session frames (docs/formats.md);
 *   pieces   one erasure-code piece per frame (qx_fec.h), repair per batch.
 * Nothing here compresses: the caller compresses each batch and hands over its stream, and gets
 * rebuilt streams back to decompress. No heap: every record and work area is the caller's. No
 * clock: the caller passes times where timing matters. Nothing prints.
 *
 * Threads: no global state. A record serves one thread at a time; distinct records may run in
 * parallel. */
#ifndef QX_LINK_H
#define QX_LINK_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---- */

#define QX_LINK_VERSION_MAJOR 0
#define QX_LINK_VERSION_MINOR 1
#define QX_LINK_VERSION_PATCH 0
#define QX_LINK_VERSION_STRING "0.1.0"
#define QX_LINK_VERSION \
    (QX_LINK_VERSION_MAJOR * 1000000u + QX_LINK_VERSION_MINOR * 1000u + QX_LINK_VERSION_PATCH)

/* QX_LINK_VERSION of the library linked in. Cannot fail. */
uint32_t qx_link_version(void);

/* Versions of the compact frame format. Session frames carry it; this library writes either and
 * reads both, and refuses session frames of any other version. Version 2 (the default) names in
 * each session frame the engine profile, the tag length, the frame size, the span of recent text
 * a batch may be primed on and the latency bound; version 1 names none of them (8k profile, the
 * sample alone). */
#define QX_LINK_FORMAT_VERSION 2u
#define QX_LINK_FORMAT_VERSION_1 1u

/* Engine profiles as a version 2 session frame names them (the zero value is the 8k profile,
 * the one version 1 and the pieces format assume). */
typedef enum qx_link_profile {
    QX_LINK_PROFILE_8K = 0,
    QX_LINK_PROFILE_16K = 1,
    QX_LINK_PROFILE_FULL = 2
} qx_link_profile;

/* Recent text a batch may be primed on (version 2): 0 (the sample alone) or a power of two from
 * QX_LINK_RECENT_MIN to QX_LINK_RECENT_MAX bytes. */
#define QX_LINK_RECENT_MIN 512u
#define QX_LINK_RECENT_MAX 32768u
/* Latency bounds a session frame can name, in seconds (rounded up to the next one it can:
 * qx_link_latency_named). */
#define QX_LINK_LATENCY_MAX 3600u

/* The latency bound a version 2 session frame names for a bound of `seconds` (1 to
 * QX_LINK_LATENCY_MAX): the smallest it can name that is at least `seconds`; 0 for 0 (no bound)
 * and for a value out of range. */
uint32_t qx_link_latency_named(uint32_t seconds);

/* ---- Statuses ---- */

/* Negative results of the calls below; a call that returns a length or a count keeps its
 * int32_t result and gives one of these when it fails. */
typedef enum qx_link_status {
    QX_LINK_OK = 0,
    QX_LINK_EINVAL = -1,   /* bad argument: null record, value out of range, overlap */
    QX_LINK_ENOSPACE = -2, /* output or work area too small */
    QX_LINK_ETOOBIG = -3,  /* a batch's stream does not fit one group (or 255 pieces) */
    QX_LINK_EBUSY = -4,    /* tx: frames of the previous call are still to be taken */
    QX_LINK_EKEYLEN = -5,  /* key text: not 32 characters before the optional line end */
    QX_LINK_EKEYHEX = -6   /* key text: a character that is no hex digit */
} qx_link_status;

/* ---- Link settings ---- */

#define QX_LINK_WIRE_COMPACT 0u
#define QX_LINK_WIRE_PIECES 1u

#define QX_LINK_MAX_FRAME 255u   /* largest frame (one length byte in bin frame files) */
#define QX_LINK_MAX_GROUP 255u   /* frames of one repair group, source and repair */
#define QX_LINK_HEADER 3u        /* compact header on a link of stream 0 */
#define QX_LINK_HEADER_SID 5u    /* compact header with a stream id */
#define QX_LINK_SESSION_BODY 19u /* compact session frame body */
#define QX_LINK_BATCH_PREFIX 2u  /* compact: stream length in front of each batch's stream */

#define QX_LINK_PIECE_HEADER 9u   /* pieces: header of each frame (qx_fec.h's piece header) */
#define QX_LINK_MAX_BATCH 65535u  /* largest batch: the engine's longest message */
#define QX_LINK_STREAM_SLACK 9u   /* a batch of n bytes is sized as a stream of at most n + 9 bytes
                                     (the engine's bound, QXPK_LITE_COMPRESS_BOUND, is n + 8) */
#define QX_LINK_MAX_WINDOW 1024u  /* largest reordering window of a receiver */

/* Defaults shared by the tool, the Python package and the firmware. */
#define QX_LINK_DEFAULT_FRAME 32u
#define QX_LINK_DEFAULT_TAG_LEN 4u
#define QX_LINK_DEFAULT_BATCH 2048u        /* compact; the pieces format keeps 600 */
#define QX_LINK_DEFAULT_PIECES_BATCH 600u
#define QX_LINK_DEFAULT_PIECES_REPAIR 4u
#define QX_LINK_DEFAULT_WINDOW 16u         /* pieces: batches; compact: groups (2) */
#define QX_LINK_DEFAULT_COMPACT_WINDOW 2u
#define QX_LINK_DEFAULT_MAX_STREAMS 64u
#define QX_LINK_DEFAULT_LOSS_PPM 100000u     /* 10 % */
#define QX_LINK_DEFAULT_BURST_MILLI 1000u    /* mean burst 1 frame: independent losses */
#define QX_LINK_DEFAULT_DELIVERY_PPM 999000u /* 99.9 % */

/* Payload bytes of a full frame: compact frame - header - tag_len; pieces frame - 9 - tag_len.
 * 0 when the frame is too short for any payload. */
uint32_t qx_link_payload(uint32_t wire, uint32_t frame, uint32_t tag_len, uint32_t with_stream_id);

/* ---- Repair plan ---- */

/* The channel and the goal. Probabilities in parts per million; the mean burst length in
 * thousandths of a frame (1000: independent losses). */
typedef struct qx_link_channel {
    uint32_t loss_ppm;      /* mean fraction of frames lost, 0 to 900000 */
    uint32_t burst_milli;   /* mean length of a run of lost frames, 1000 to 1000000 */
    uint32_t delivery_ppm;  /* fraction of groups that must rebuild, 0 to 999999 */
} qx_link_channel;

/* The channel model, one for the planner and for the link's simulator: a two-state chain whose
 * good state loses nothing and whose bad state loses every frame. With mean loss p and mean
 * burst b frames, a lost frame is followed by a delivered one with chance 1 / b, a delivered
 * frame by a lost one with chance p / ((1 - p) b), and the first frame is lost with chance p.
 * A burst of at most 1 / (1 - p) frames, the mean run of lost frames of independent losses,
 * counts as independent losses: every frame is then lost with chance p whatever came before
 * (the chain's two rows are equal there, so the model is continuous). Chances are fractions of
 * QX_LINK_CHAIN_ONE (2^62), rounded down. */
#define QX_LINK_CHAIN_ONE (UINT64_C(1) << 62)
typedef struct qx_link_chain {
    uint64_t first_bad;    /* chance that the first frame is lost: p */
    uint64_t good_to_bad;  /* chance that a frame after a delivered one is lost */
    uint64_t bad_to_good;  /* chance that a frame after a lost one is delivered */
    uint32_t independent;  /* 1 when every frame is lost with chance p, whatever came before */
    uint32_t reserved;
} qx_link_chain;

/* The chain of ch's loss_ppm (0 to 1000000 here) and burst_milli (1000 to 1000000); its
 * delivery_ppm is not read. Returns 0 with *out set, or QX_LINK_EINVAL. */
int32_t qx_link_chain_of(const qx_link_channel *ch, qx_link_chain *out);

typedef struct qx_link_plan {
    uint32_t group_frames;  /* source frames per group, 1 to 255 - repair */
    uint32_t repair;        /* repair frames per group */
    uint32_t fail_ppb;      /* planned chance that a group does not rebuild, parts per 10^9 */
} qx_link_plan;

/* Chance, in parts per 10^9, that more than `repair` of n frames are lost on the channel (a
 * two-state channel: a good state that loses nothing, a bad state that loses every frame, with
 * the given mean loss and mean burst; with burst 1000 independent losses). Integer arithmetic.
 * Returns QX_LINK_EINVAL for n 0 or above 255 or a channel out of range, else 0 with *out set. */
int32_t qx_link_fail_ppb(const qx_link_channel *ch, uint32_t n, uint32_t repair, uint32_t *out);

/* The plan with the most source frames per frame sent, among groups of at most max_frames
 * frames (1 to 255), whose failure chance is at most 1 - delivery; on a channel that loses
 * nothing, no repair. With fixed_repair >= 0 the repair count is that value and only the group
 * size is chosen. Returns 0, or QX_LINK_EINVAL (channel out of range, max_frames out of range,
 * fixed_repair >= max_frames). */
int32_t qx_link_plan_for(const qx_link_channel *ch, uint32_t max_frames, int32_t fixed_repair,
                         qx_link_plan *out);

/* Repair frames for a group of `sources` source frames (a short group: the end of the input, or
 * text that could not wait): the fewest, at most max_repair, whose failure chance is at most
 * 1 - delivery; max_repair when none is enough. Returns 0 with *out set, or QX_LINK_EINVAL. */
int32_t qx_link_repair_for(const qx_link_channel *ch, uint32_t sources, uint32_t max_repair,
                           uint32_t *out);

/* qx_link_repair_for for every short group at once, from one pass over the loss distribution:
 * out[s] is the repair of a group of s source frames, s from 1 to group_frames (1 to 255), at
 * most max_repair (group_frames + max_repair at most 255); out[0] is 0. out: group_frames + 1
 * bytes at least. Returns 0, or QX_LINK_EINVAL with out unchanged. */
int32_t qx_link_short_repair(const qx_link_channel *ch, uint32_t group_frames, uint32_t max_repair,
                             uint8_t *out, uint64_t out_len);

/* ---- Settling a sender's options ---- */

/* What a front end asks of a sender: the options as given. The one rule that turns them into a
 * sender's configuration is qx_link_settle; the tool, the Python package and the firmware all
 * call it, so the same options give the same frames and the same refusals everywhere. */
typedef struct qx_link_options {
    uint32_t wire;           /* QX_LINK_WIRE_COMPACT or _PIECES */
    uint32_t frame;          /* largest frame in bytes */
    uint32_t tag_len;        /* 4 or 8 */
    uint16_t stream_id;
    uint16_t reserved;       /* 0 */
    uint32_t first_seq;      /* first batch number (pieces: at most 65535) */
    uint32_t batch;          /* largest batch, 1 to QX_LINK_MAX_BATCH; 0: the wire's default
                                (compact: lowered to fit the planned group) */
    int32_t repair;          /* repair frames per group (pieces: per batch), 0 to 254;
                                -1: compact planned for the channel, pieces the default */
    qx_link_channel channel; /* compact: what the repair is planned for */
    uint32_t version;        /* compact: format version written, 1 or 2; 0: QX_LINK_FORMAT_VERSION */
    uint32_t profile;        /* compact version 2: the engine profile named (qx_link_profile) */
    uint32_t recent;         /* compact version 2: bytes of recent text a batch may be primed on
                                (0, or a power of two, QX_LINK_RECENT_MIN to _MAX) */
    uint32_t latency;        /* compact: the latency bound in seconds, 0 to QX_LINK_LATENCY_MAX
                                (0: none); version 2 names it, rounded up */
    uint32_t interleave;     /* compact: 2 when the caller can send the frames of each two
                                consecutive groups interleaved (see Interleaving below), holding a
                                pair's frames; settle decides whether it helps (bursts of losses
                                and a planned repair) and says so (QX_LINK_SETTLED_INTERLEAVED);
                                0 or 1: frames go out in order */
} qx_link_options;

/* Which rule refused the options (qx_link_settled.refused); each names the option at fault and
 * the range in `least` and `most` where one applies. */
typedef enum qx_link_limit {
    QX_LINK_LIMIT_NONE = 0,       /* accepted */
    QX_LINK_LIMIT_WIRE = 1,       /* wire is neither format */
    QX_LINK_LIMIT_TAG_LEN = 2,    /* tag_len is neither 4 nor 8 */
    QX_LINK_LIMIT_FIRST_SEQ = 3,  /* pieces: first_seq above `most` (65535) */
    QX_LINK_LIMIT_FRAME = 4,      /* frame outside least..most: the shortest holds a compact
                                     session frame (header, 19 bytes, tag) or a piece's header,
                                     tag and one payload byte */
    QX_LINK_LIMIT_REPAIR = 5,     /* repair above `most` (254), or (compact) leaving no room for
                                     a source frame in a group */
    QX_LINK_LIMIT_LOSS = 6,       /* channel loss above `most` (900000 ppm) */
    QX_LINK_LIMIT_BURST = 7,      /* burst outside least..most; least above 1000: bursts that
                                     short cannot lose the loss's share of frames */
    QX_LINK_LIMIT_DELIVERY = 8,   /* delivery above `most` (999999 ppm) */
    QX_LINK_LIMIT_BATCH = 9,      /* batch above `most` (QX_LINK_MAX_BATCH, or compact: the
                                     largest that fits the group; 0 when none fits) */
    QX_LINK_LIMIT_PIECES = 10,    /* pieces: a batch may need `least` pieces, above `most` (255) */
    QX_LINK_LIMIT_VERSION = 11,   /* version neither 1 nor 2 (compact), or not 0 (pieces) */
    QX_LINK_LIMIT_PROFILE = 12,   /* profile out of range, or not the 8k profile in version 1 */
    QX_LINK_LIMIT_RECENT = 13,    /* recent not 0 or a power of two in least..most, or not 0 in
                                     version 1 and pieces */
    QX_LINK_LIMIT_LATENCY = 14,   /* latency above `most` (QX_LINK_LATENCY_MAX), or not 0 for pieces */
    QX_LINK_LIMIT_INTERLEAVE = 15 /* interleave above `most` (2), or not 0 or 1 for pieces */
} qx_link_limit;

/* What the settled options give (flags). */
#define QX_LINK_SETTLED_PLANNED 1u      /* compact: the repair is planned for the channel: give
                                           the sender the channel (qx_link_tx_channel) */
#define QX_LINK_SETTLED_BATCH_LOWERED 2u /* compact: the default batch was lowered to fit */
#define QX_LINK_SETTLED_GROUP_GROWN 4u  /* compact: the group grew past the planner's choice to
                                           hold a whole batch (a repair count given) */
#define QX_LINK_SETTLED_GOAL_MISSED 8u  /* compact: no plan meets the delivery goal */
#define QX_LINK_SETTLED_INTERLEAVED 16u /* compact: send each two groups' frames interleaved, the
                                           second group of a pair planned for `channel` */

/* ---- Sender ---- */

typedef struct qx_link_tx_config {
    uint32_t wire;           /* QX_LINK_WIRE_COMPACT or _PIECES */
    uint32_t frame;          /* largest frame, QX_LINK_MAX_FRAME at most */
    uint32_t tag_len;        /* 4 or 8 */
    uint16_t stream_id;      /* compact: 0 gives the 3-byte header, others the 5-byte one */
    uint16_t reserved;
    uint32_t group_frames;   /* compact: source frames per group, 1 to 255 - repair */
    uint32_t repair;         /* compact: repair frames per group; pieces: per batch */
    uint64_t session;        /* compact: this run's session, newer than any earlier run's */
    uint32_t first_seq;      /* first batch number (pieces: modulo 65536) */
    uint8_t version;         /* compact: format version written, 1 or 2 (0: 2) */
    uint8_t profile;         /* compact version 2: qx_link_profile named */
    uint8_t recent_log2;     /* compact version 2: recent text named, 2^recent_log2 bytes (9 to
                                15), or 0 for the sample alone */
    uint8_t latency;         /* compact version 2: the latency bound named, as a code
                                (qx_link_latency_code; 0: none) */
    uint32_t session_copies; /* compact: copies of the session's identity a session of one group
                                sends (1 to 4; 0 as 1) */
} qx_link_tx_config;

/* The code a version 2 session frame gives the latency bound qx_link_latency_named(seconds)
 * names (0 for none), and the seconds of a code (0 for 0 and codes above 31). */
uint32_t qx_link_latency_code(uint32_t seconds);
uint32_t qx_link_latency_of_code(uint32_t code);

/* The settled options: the sender's configuration and what it comes from. */
typedef struct qx_link_settled {
    uint32_t refused;        /* qx_link_limit: QX_LINK_LIMIT_NONE when accepted */
    uint32_t least, most;    /* the range the refused option must keep to (see qx_link_limit) */
    uint32_t flags;          /* QX_LINK_SETTLED_* */
    uint32_t batch;          /* largest batch, 1 to QX_LINK_MAX_BATCH */
    uint32_t payload;        /* payload bytes of a full frame */
    qx_link_plan plan;       /* compact: group size, repair and its failure chance */
    qx_link_tx_config tx;    /* the sender's configuration but for the session (0) */
    qx_link_channel channel; /* compact, interleaved: the channel the second group of each pair
                                sees (every other frame), what its repair is planned for; else
                                the options' channel */
} qx_link_settled;

/* Settles a sender's options: checks each option where it takes effect and, for the compact
 * format, plans the repair for the channel (qx_link_plan_for over groups of up to 255 frames;
 * a repair count given fixes it), grows a group with a given repair count to hold a whole batch
 * when the plan misses the goal or the batch does not fit, and lowers the default batch to fit
 * the group, and (compact) sets how often a one-group session repeats its identity: the fewest
 * copies, up to 4, that the channel loses all of within half of 1 - delivery, so that a device
 * waking for one batch is delivered with margin. Version, profile, recent text and the latency
 * bound pass into the configuration as the session frames name them. Pieces: the batch (default
 * 600) and its repair (default 4) must fit 255 pieces. Returns 0 with *out set and out->refused QX_LINK_LIMIT_NONE; QX_LINK_EINVAL with
 * out->refused, out->least and out->most naming the rule that refused the options (the rest of
 * *out zero, but for a compact batch that does not fit its group: payload and plan name the
 * group); QX_LINK_EINVAL with nothing written for a null opt or out. Needs about 4 KiB of
 * stack for the planner (compact). */
int32_t qx_link_settle(const qx_link_options *opt, qx_link_settled *out);

/* Sender record. Its fields are the library's; read them through the functions. */
typedef struct qx_link_tx {
    qx_link_tx_config cfg;
    uint8_t key[16];
    uint8_t *rows;           /* compact: running repair rows, repair * payload bytes */
    const uint8_t *stream;   /* the batch whose frames are being taken */
    uint64_t stream_len;
    uint64_t stream_pos;     /* compact: bytes of prefix + stream sent */
    uint32_t payload;        /* bytes per full frame */
    uint32_t group;          /* compact: group number in the session */
    uint32_t group_used;     /* compact: source frames of the group so far */
    uint32_t batch_seq;      /* number of the batch being sent, or the next */
    uint32_t batch_k;        /* pieces: k of the batch being sent */
    uint32_t next_piece;     /* pieces: next piece number */
    uint32_t repair_left;    /* compact: repair frames still to send */
    uint32_t session_due;    /* compact: a session frame goes out before the next source frame */
    uint32_t batches_in_group;
    uint32_t closing;        /* compact: the group is closed once its repair frames are out */
    uint32_t session_sent;   /* compact: the current group's session frame is out */
    uint32_t ending;         /* compact: the next session frame marks the session's end */
    uint32_t group_repair;   /* compact: repair frames of the current group */
    uint64_t frames_out;     /* frames made, session frames included */
    uint64_t bytes_out;      /* bytes of those frames */
    const uint8_t *short_repair; /* compact: repair per short group size (qx_link_tx_channel) */
    const uint8_t *first_repair; /* compact: repair per size of the session's first group, with
                                margin (qx_link_tx_channel with a table of twice the size) */
    uint32_t identity_sent;  /* compact: session frames sent in this session */
    uint32_t pre_repair;     /* compact: a copy of the session frame goes before the repair */
} qx_link_tx;

/* Bytes of running repair rows a compact sender needs: repair * payload. */
uint64_t qx_link_tx_rows_size(const qx_link_tx_config *cfg);

/* Sets the sender up. key: 16 bytes. rows: qx_link_tx_rows_size bytes (compact; may be null
 * when repair is 0 or for pieces). Returns 0, QX_LINK_EINVAL (null tx/key/cfg, a setting out of
 * range, frame too short for a session frame) or QX_LINK_ENOSPACE (rows too small). */
int32_t qx_link_tx_init(qx_link_tx *tx, const uint8_t *key, const qx_link_tx_config *cfg,
                        uint8_t *rows, uint64_t rows_len);

/* Hands over the stream of the next batch (1 to 65535 bytes). The stream must stay unchanged
 * until qx_link_tx_next returns 0. Compact: when the batch does not fit the group's remaining
 * source frames, the group is closed first (its repair frames come out before the batch).
 * Returns the number of frames the batch itself takes, or QX_LINK_EINVAL, QX_LINK_EBUSY (frames
 * still to take), QX_LINK_ETOOBIG (more than one group / 255 pieces). */
int32_t qx_link_tx_batch(qx_link_tx *tx, const uint8_t *stream, uint64_t len);

/* Compact: repair frames of the current group when it closes, at most the configured count
 * (their rows are the first ones of the running rows); a short group may need fewer than a full
 * one (qx_link_repair_for). Back to the configured count for the next group. Returns 0,
 * QX_LINK_EINVAL (more than configured, or the pieces format) or QX_LINK_EBUSY (closing). */
int32_t qx_link_tx_set_repair(qx_link_tx *tx, uint32_t repair);

/* Compact: gives the sender the channel its plan was made for, so that a group closing short of
 * group_frames source frames (the end of the input, text that could not wait, a batch that does
 * not fit) sends the repair its own size needs (qx_link_repair_for) without planning anything
 * then: the answer for every size is worked out here once (qx_link_short_repair) into table,
 * QX_LINK_MAX_GROUP + 1 bytes the caller keeps, unchanged, while the sender runs. With a table
 * of twice that (QX_LINK_TX_TABLE bytes), the session's first group, when short, takes the
 * repair for a quarter of the failure budget: a session of one short group (a device that wakes
 * for one batch) is delivered with margin, its identity repeated as settled. A null ch
 * goes back to the configured repair for every group. qx_link_tx_set_repair may still lower a
 * group's count. Returns 0, or QX_LINK_EINVAL (null tx, the pieces format, ch out of range,
 * table null, too small or overlapping the record) with the sender unchanged. */
int32_t qx_link_tx_channel(qx_link_tx *tx, const qx_link_channel *ch, uint8_t *table,
                           uint64_t table_len);
#define QX_LINK_TX_TABLE (2u * (QX_LINK_MAX_GROUP + 1u))

/* Interleaving, the sender's choice against bursts of losses (compact, no latency bound): the
 * frames of each two consecutive groups (0 and 1, 2 and 3, ...) go out alternately, one of the
 * first group, one of the second, so that a burst of losses falls on both groups. A group's
 * frames are those from its session frame to its last repair frame; a session frame naming
 * another group starts the next one. The second group of a pair is never longer than the first
 * (both hold at most group_frames source frames, and the first closes only when a batch does
 * not fit), so each of its frames has one of the first group between it and the next: its
 * repair is planned for the channel seen every other frame (qx_link_settled.channel). The
 * first group's frames may run on alone when the second is short (the end of the input), so its
 * repair is planned for the channel as it is. The receiver needs nothing: every frame names its
 * group, and a window of 2 (the default) holds both groups of a pair. */

/* Compact: the short-group repair table the sender reads from now on, one that
 * qx_link_short_repair made for this sender's group_frames and repair on another channel (an
 * interleaving sender plans the second group of each pair for the channel it sees); the caller
 * keeps it unchanged while the sender reads it. A null table goes back to the configured repair.
 * Returns 0, or QX_LINK_EINVAL (null tx, the pieces format, table shorter than
 * QX_LINK_MAX_GROUP + 1 bytes or overlapping the record). */
int32_t qx_link_tx_use_table(qx_link_tx *tx, const uint8_t *table, uint64_t table_len);

/* Compact: number of the current group in the session (0 for a null tx). */
uint32_t qx_link_tx_group(const qx_link_tx *tx);

/* Compact: source frames of the current group so far (0 for an empty group or the pieces
 * format, or a null tx). */
uint32_t qx_link_tx_group_used(const qx_link_tx *tx);

/* Compact: 1 when a batch whose stream is len bytes would close the current group (it does not
 * fit the group's remaining source frames), so the caller may first size the group's repair to
 * the frames it holds; else 0. */
int32_t qx_link_tx_closes(const qx_link_tx *tx, uint64_t len);

/* Compact: closes the current group now (end of input, or text that must not wait); its repair
 * frames come out of the next qx_link_tx_next calls. Does nothing for an empty group or the
 * pieces format. Returns 0, QX_LINK_EINVAL or QX_LINK_EBUSY. */
int32_t qx_link_tx_flush(qx_link_tx *tx);

/* End of input: closes the current group like qx_link_tx_flush, then (compact) sends a session
 * frame that marks the end of the session, so the receiver knows no batch follows. Returns 0,
 * QX_LINK_EINVAL or QX_LINK_EBUSY. */
int32_t qx_link_tx_end(qx_link_tx *tx);

/* Writes the next frame into out and returns its length; 0 when nothing is left to send;
 * QX_LINK_EINVAL or QX_LINK_ENOSPACE (out_cap below the frame). */
int32_t qx_link_tx_next(qx_link_tx *tx, uint8_t *out, uint64_t out_cap);

/* Batch number the next qx_link_tx_batch will get. */
uint32_t qx_link_tx_seq(const qx_link_tx *tx);

/* ---- Batches ---- */

#define QX_LINK_TEXT_MORE 0u  /* more text may follow */
#define QX_LINK_TEXT_END 1u   /* the end of the input: everything goes */
#define QX_LINK_TEXT_PAUSE 2u /* a live source paused: cut at the last complete line */

/* Length of the next batch at the front of text (len bytes waiting), for batches of at most
 * max_batch bytes (1 to 65535): a batch ends after a line end ("\n", kept) when the next line
 * would not fit, at once when a line end fills it exactly, and where `mode` says; a line longer
 * than a batch is cut every max_batch bytes. Returns 0 when the batch is not settled yet (wait
 * for more text), or for len 0. */
uint64_t qx_link_batch_end(const uint8_t *text, uint64_t len, uint32_t max_batch, uint32_t mode);

/* ---- Key files ---- */

/* Reads a key file's text: exactly 32 hex digits (either case), then optionally "\n" or "\r\n".
 * Returns 0 with key (16 bytes) written; QX_LINK_EINVAL (null text or key), QX_LINK_EKEYLEN or
 * QX_LINK_EKEYHEX, with key untouched. */
int32_t qx_link_key_from_hex(const uint8_t *text, uint64_t len, uint8_t *key);

/* ---- Frame files ---- */

#define QX_LINK_FILE_HEX 0u
#define QX_LINK_FILE_BIN 1u

/* Writes one frame (1 to 255 bytes) in a frame file format: hex, lower-case digits and "\n"
 * (2 * len + 1 bytes); bin, a length byte and the frame (len + 1 bytes). Returns the bytes
 * written, QX_LINK_EINVAL or QX_LINK_ENOSPACE. */
int32_t qx_link_file_put(uint32_t format, const uint8_t *frame, uint64_t len, uint8_t *out,
                         uint64_t out_cap);

/* Why a record of a frame file was refused. */
typedef enum qx_link_record {
    QX_LINK_REC_FRAME = 0,    /* not refused: a frame */
    QX_LINK_REC_ODD = 1,      /* hex line with an odd number of digits */
    QX_LINK_REC_NOT_HEX = 2,  /* hex line with a character that is no hex digit */
    QX_LINK_REC_TOO_LONG = 3, /* frame above the largest accepted size */
    QX_LINK_REC_ZERO = 4,     /* bin length byte 0 */
    QX_LINK_REC_TRUNCATED = 5 /* bin frame cut short by the end of the input */
} qx_link_record;

/* Frame file reader: takes the file in chunks of any size. */
typedef struct qx_link_reader {
    uint32_t format;
    uint32_t max_frame;
    uint8_t frame[QX_LINK_MAX_FRAME];
    uint32_t len;        /* bytes of frame so far */
    uint32_t want;       /* bin: length of the frame being read, 0 = expecting a length byte */
    uint32_t skip;       /* bin: bytes of a refused record still to skip */
    uint32_t digits;     /* hex: digits of the line so far */
    uint8_t nibble;      /* hex: pending high nibble */
    uint8_t have_nibble;
    uint8_t fault;       /* hex: first fault of the line, a qx_link_record value */
    uint8_t pending_cr;
} qx_link_reader;

/* max_frame: 1 to 255. Returns 0 or QX_LINK_EINVAL. */
int32_t qx_link_reader_init(qx_link_reader *r, uint32_t format, uint32_t max_frame);

/* Reads from data (len bytes) up to the end of the next record. Returns the bytes consumed
 * (0 to len) and sets *rec: QX_LINK_REC_FRAME with *frame, *frame_len set (valid until the next
 * call), a refusal QX_LINK_REC_*, or -1 when data ran out before a record ended. Hex lines end
 * in "\n" (a "\r" before it is dropped), empty lines are skipped, either case is read. */
uint64_t qx_link_reader_take(qx_link_reader *r, const uint8_t *data, uint64_t len, int32_t *rec,
                             const uint8_t **frame, uint32_t *frame_len);

/* End of input: a partial last record is a frame (hex) or QX_LINK_REC_TRUNCATED (bin); -1 when
 * nothing was pending. */
int32_t qx_link_reader_end(qx_link_reader *r, const uint8_t **frame, uint32_t *frame_len);

/* ---- Receiver ---- */

/* What became of a frame (results of qx_link_rx_add; each has a counter in qx_link_rx_stats). */
typedef enum qx_link_frame_result {
    QX_LINK_F_ACCEPTED = 0,     /* authentic and new */
    QX_LINK_F_MALFORMED = 1,    /* not a frame of the wire format */
    QX_LINK_F_FORGED = 2,       /* fails its tag: forged, damaged, or another key */
    QX_LINK_F_DUPLICATE = 3,    /* authentic, a frame already held or taken (the same position
                                   of the same group twice) */
    QX_LINK_F_LATE = 4,         /* authentic, of a batch already written or given up */
    QX_LINK_F_REPLAYED = 5,     /* authentic, of an older session of its stream */
    QX_LINK_F_OTHER_STREAM = 6, /* authentic (or not checked), of a stream not decoded */
    QX_LINK_F_CONFLICTING = 7,  /* authentic, disagrees with its group (k, length) */
    QX_LINK_F_VERSION = 8,      /* compact session frame of another format version */
    QX_LINK_F_NO_SESSION = 9,   /* compact: of a session whose session frame never arrived (or
                                   held frames pushed out by newer ones) */
    QX_LINK_F_HELD = 10,        /* compact: held until its session frame arrives (or until
                                   another authentic frame confirms a far jump); counted here
                                   while held, then under what became of it */
    QX_LINK_F_SURPLUS = 11      /* authentic and new, of a group (pieces: batch) already
                                   complete or written: a repair frame it did not need */
} qx_link_frame_result;
/* Number of frame results: the length of qx_link_rx_stats.frames (not a result itself). */
#define QX_LINK_F_COUNT 12

/* Which streams are decoded. */
#define QX_LINK_STREAMS_ALL (-1)   /* every stream, each on its own */
#define QX_LINK_STREAMS_FIRST (-2) /* the first stream authenticated; others counted */

typedef struct qx_link_rx_config {
    uint32_t wire;
    uint32_t tag_len;        /* 4 or 8: both ends' setting, like the key; 0: each stream's own, as
                                its frames give it (pieces: the piece type; compact: the length
                                of its first authentic session frame, which version 2 also names),
                                a frame with the other length then refused as forged */
    uint32_t max_frame;      /* longer frames are malformed; also sizes the group slots */
    uint32_t window;         /* pieces: batches; compact: groups (reordering tolerated) */
    uint32_t max_streams;    /* streams tracked at once, 1 to 65536; least recent dropped */
    uint32_t slots;          /* group slots shared by the streams, 1 to 65536 */
    int32_t streams;         /* QX_LINK_STREAMS_ALL, _FIRST, or one stream id */
    uint32_t has_first_seq;  /* first_seq is known: delivery starts at that batch */
    uint32_t first_seq;
    uint32_t held;           /* compact: frames held while their session frame is missing,
                                0 to 4096 (0: refused at once) */
} qx_link_rx_config;

/* Group slots a receiver needs for a window with the default reordering margin, and the frames
 * it holds for a session frame that comes late. */
uint32_t qx_link_rx_default_slots(uint32_t wire, uint32_t window);
#define QX_LINK_DEFAULT_HELD 255u

/* A rebuilt batch: its stream is handed to the caller to decompress. */
typedef struct qx_link_batch {
    uint16_t stream_id;
    uint16_t numbered;       /* 1 when seq is the batch's number; 0 when the number was lost
                                (compact: a group whose first batch number never arrived) */
    uint32_t seq;            /* batch number (pieces: 0 to 65535); UINT32_MAX when not numbered,
                                which is also a batch number: read `numbered` */
    uint64_t session;        /* compact: the sender's session; pieces: 0 */
    const uint8_t *stream;   /* valid during the callback only */
    uint64_t len;
    /* What the batch's session frames name (compact version 2); version 1 and pieces give the
     * link's fixed choices: the 8k profile, the sample alone, no bound, frame 0 (not named). */
    uint16_t version;        /* compact: the session's format version, 1 or 2; pieces: 0 */
    uint16_t profile;        /* qx_link_profile the stream was compressed with */
    uint32_t recent;         /* bytes of recent text the batch may be primed on; 0: the sample */
    uint32_t latency;        /* the sender's latency bound in seconds; 0: none */
    uint32_t frame;          /* the sender's frame size; 0: not named */
} qx_link_batch;

/* Why batches were given up. */
typedef enum qx_link_lost {
    QX_LINK_LOST_INCOMPLETE = 0, /* too few frames before the window moved on or input ended */
    QX_LINK_LOST_MISSING = 1,    /* no frame of these batches arrived, though later ones did */
    QX_LINK_LOST_SESSION = 2,    /* a newer session of the sender began before they completed */
    QX_LINK_LOST_STREAM = 3,     /* the stream was dropped for a more recent one */
    QX_LINK_LOST_SLOTS = 4,      /* no group slot was free for them */
    QX_LINK_LOST_WAIT = 5,       /* given up after the caller's waiting time */
    QX_LINK_LOST_STRAY = 6       /* pieces: a batch far from the stream's position that nothing
                                    confirmed (a replay, or the last batch after a long outage) */
} qx_link_lost;

/* A loss report. Its reason keeps a 16-bit field, so the record's layout is the same for every
 * compiler and enum size; qx_link_loss_reason reads it as a qx_link_lost. */
typedef struct qx_link_loss {
    uint16_t stream_id;
    uint16_t reason;         /* a qx_link_lost value */
    uint32_t known;          /* 1 when first_seq and last_seq are batch numbers; 0 when the
                                batches of the lost frames are unknown (compact) */
    uint32_t first_seq;
    uint32_t last_seq;
    uint64_t session;
    uint32_t group;          /* compact: group of the loss */
    uint32_t held;           /* frames held for the loss */
    uint32_t needed;         /* frames needed (0 when unknown) */
    uint32_t ends;           /* which of first_seq and last_seq are batch numbers, QX_LINK_LOSS_FIRST
                                and QX_LINK_LOSS_LAST (both when known); an end that is none
                                holds UINT32_MAX, which is also a batch number: read `ends` */
} qx_link_loss;

#define QX_LINK_LOSS_FIRST 1u /* first_seq is the first lost batch's number */
#define QX_LINK_LOSS_LAST 2u  /* last_seq is the last lost batch's number */

/* The reason of a loss report (not null), typed, so that a switch over it without a case for
 * every reason draws the compiler's warning. */
static inline qx_link_lost qx_link_loss_reason(const qx_link_loss *loss) {
    return (qx_link_lost)loss->reason;
}

/* A short, stable word for a loss reason: "incomplete", "missing", "session", "stream",
 * "slots", "wait" or "stray"; "unknown" for a value that is none of them. Never null. */
const char *qx_link_loss_name(qx_link_lost reason);

typedef void (*qx_link_on_batch)(void *user, const qx_link_batch *batch);
typedef void (*qx_link_on_loss)(void *user, const qx_link_loss *loss);

typedef struct qx_link_rx_stats {
    uint64_t frames[QX_LINK_F_COUNT]; /* frames by result */
    uint64_t session_frames;          /* compact: authentic session frames among the accepted */
    uint64_t batches;                 /* handed on */
    uint64_t batches_lost;            /* given up (ranges count each batch when known) */
    uint64_t losses;                  /* loss reports */
    uint64_t repaired_groups;         /* groups (pieces: batches) that needed repair */
    uint64_t streams_seen;            /* distinct streams authenticated */
    uint64_t streams_dropped;         /* dropped for a more recent stream */
    uint64_t older_sessions;          /* compact: authentic sessions older than their stream's
                                         current one and the one before it (the sender's clock
                                         went back, or a recording): refused as replayed,
                                         counted once each */
} qx_link_rx_stats;

struct qx_link_rx_stream;
struct qx_link_rx_slot;

/* Receiver record; its fields are the library's. The arena holds the streams, the group slots
 * and the repair solver's work area. */
typedef struct qx_link_rx {
    qx_link_rx_config cfg;
    uint8_t key[16];
    qx_link_on_batch on_batch;
    qx_link_on_loss on_loss;
    void *user;
    uint8_t *index_base;     /* stream id -> entry */
    struct qx_link_rx_stream *streams;
    struct qx_link_rx_slot *slots;
    uint8_t *symbols;        /* slots * 255 * symbol bytes */
    uint8_t *solve;          /* solver work area */
    uint8_t *out;            /* a rebuilt stream */
    uint8_t *held;           /* frames waiting for their session frame: a ring */
    uint32_t held_head, held_count;
    uint32_t release_due;    /* a session began: the held frames are tried again */
    uint32_t held_suspects;  /* held frames that failed under their stream's current session */
    uint32_t symbol;         /* bytes of one symbol (max_frame - header - tag_len) */
    uint32_t stream_count;
    uint64_t clock;          /* activity counter, for least-recent choices */
    uint64_t now_ms;         /* caller's time, qx_link_rx_set_time */
    int32_t locked_stream;   /* QX_LINK_STREAMS_FIRST: the stream chosen, -1 before */
    qx_link_rx_stats stats;
} qx_link_rx;

/* Arena bytes for a configuration (0 for a configuration out of range). */
uint64_t qx_link_rx_arena_size(const qx_link_rx_config *cfg);

/* Sets the receiver up. key: 16 bytes. on_batch, on_loss: callbacks with user (on_loss may be
 * null). arena: qx_link_rx_arena_size bytes, aligned to 8. Returns 0, QX_LINK_EINVAL or
 * QX_LINK_ENOSPACE. */
int32_t qx_link_rx_init(qx_link_rx *rx, const uint8_t *key, const qx_link_rx_config *cfg,
                        void *arena, uint64_t arena_len, qx_link_on_batch on_batch,
                        qx_link_on_loss on_loss, void *user);

/* Offers one frame. Batches that become ready are handed to on_batch, in order per stream,
 * before the call returns; losses go to on_loss. Returns QX_LINK_F_* or QX_LINK_EINVAL. */
int32_t qx_link_rx_add(qx_link_rx *rx, const uint8_t *frame, uint64_t len);

/* Stream id a frame names (without checking it): 1 with *stream_id set, or 0 when the frame is
 * too short to name one. */
int32_t qx_link_frame_stream(uint32_t wire, const uint8_t *frame, uint64_t len, uint16_t *stream_id);

/* Counts a frame-file record the reader refused as a malformed frame. */
void qx_link_rx_add_malformed(qx_link_rx *rx);

/* The caller's time in milliseconds (any monotonic origin), for qx_link_rx_expire. */
void qx_link_rx_set_time(qx_link_rx *rx, uint64_t now_ms);

/* Gives up every incomplete batch that has waited max_wait_ms or longer since a later group
 * (pieces: batch) of its stream completed, and hands on the later batches. Returns the number
 * of batches given up (or QX_LINK_EINVAL). */
int32_t qx_link_rx_expire(qx_link_rx *rx, uint64_t max_wait_ms);

/* End of input: hands on what is complete and gives up the rest, in order. */
void qx_link_rx_finish(qx_link_rx *rx);

/* Where a stream stands: the newest session seen and the next batch number to deliver. Returns
 * 1 when the stream is tracked, else 0. */
int32_t qx_link_rx_position(const qx_link_rx *rx, uint16_t stream_id, uint64_t *session,
                            uint32_t *next_seq);

/* Copies the receiver's counts into *out. Returns 0 or QX_LINK_EINVAL (a null argument). */
int32_t qx_link_rx_get_stats(const qx_link_rx *rx, qx_link_rx_stats *out);

/* Restores a stream's position (from an earlier run): frames of older sessions are replayed,
 * batches before next_seq of that session are late. With the stream table full it takes the place
 * of another restored position no frame has used yet, never of a stream authentic frames made.
 * Returns 0, QX_LINK_EINVAL (null record, the stream already tracked) or QX_LINK_ENOSPACE. */
int32_t qx_link_rx_restore(qx_link_rx *rx, uint16_t stream_id, uint64_t session, uint32_t next_seq);

#ifdef __cplusplus
}
#endif
#endif /* QX_LINK_H */
