// link_cmds.cpp: the subcommands of tessel_link. encode and decode stream their input through
// the link library one read at a time, so memory stays bounded whatever the input size.
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>

#include "link_pool.h"
#include "qxpk_lite.h"
#include "link_tool.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0"
#endif

namespace tessel::link::tool {

namespace {

// Prints text and returns true when the arguments ask for help.
bool show_help(int argc, char **argv, const char *text) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(text, stdout);
            return true;
        }
    }
    return false;
}

constexpr const char *kEncodeHelp =
    "Usage: tessel link encode --sample FILE --key FILE [options] [IN [OUT]]\n"
    "Cuts telemetry text into batches at line ends, compresses each batch and writes it as\n"
    "tagged erasure-code frames. IN and OUT default to standard input and output ('-').\n"
    "Each batch's frames are written as soon as the batch is complete.\n"
    "\n"
    "  --sample FILE       sample text both ends prime the compressor with (required)\n"
    "  --key FILE          16-byte key as 32 hex digits (required; never printed)\n"
    "  --profile P         8k (default), 16k or full\n"
    "  --batch BYTES       largest batch, 1 to 65535 (default 600)\n"
    "  --repair N          repair frames per batch (default 4)\n"
    "  --frame BYTES       largest frame, up to 255 (default 32)\n"
    "  --tag-len 4|8       tag bytes per frame (default 4)\n"
    "  --stream-id N       stream id, 0 to 65535 (default 0)\n"
    "  --first-seq N       sequence number of the first batch, 0 to 65535 (default 0)\n"
    "  --format hex|bin    hex: one frame per line (default); bin: a length byte per frame\n"
    "  --idle MS           also end a batch when no input arrives for MS milliseconds after a\n"
    "                      line end (a live instrument that pauses); default 0: never\n"
    "  --threads N         batches compressed at once (default: the machine's cores, at most 4);\n"
    "                      the output is the same for any N\n";

constexpr const char *kDecodeHelp =
    "Usage: tessel link decode --sample FILE --key FILE [options] [IN [OUT]]\n"
    "Reads frames in any order, with losses, duplicates and forgeries, rebuilds each batch and\n"
    "writes the batches of each stream in sequence order. Losses and a summary go to standard\n"
    "error. IN and OUT default to standard input and output ('-').\n"
    "\n"
    "  --sample FILE       the sender's sample (required)\n"
    "  --key FILE          the sender's key file (required)\n"
    "  --profile P         the sender's profile: 8k (default), 16k or full\n"
    "  --format hex|bin    frame file format (default hex)\n"
    "  --window N          give a batch up once frames N or more batches later arrive,\n"
    "                      1 to 1024 (default 16)\n"
    "  --stream-id N       decode only this stream; frames of others are skipped\n"
    "  --first-seq N       the sender's first sequence number, when known: the first batch is\n"
    "                      written as soon as it is complete (otherwise it waits until frames\n"
    "                      --window - 1 batches later arrive, or the input ends)\n"
    "  --frame BYTES       largest frame accepted, 10 to 255 (default 255)\n"
    "  --threads N         batches decompressed at once (default: the machine's cores, at\n"
    "                      most 4); the output is the same for any N\n"
    "\n"
    "Exit status: 0 every batch seen rebuilt and no frame forged; 1 batches lost;\n"
    "4 frames refused as forged or damaged; 5 both; 6 no well-formed frame in the input\n"
    "(or none of the --stream-id chosen).\n";

constexpr const char *kSampleHelp =
    "Usage: tessel link sample FILE\n"
    "Prints the sample's length and CRC-32, the identity both ends of a link must share, and how\n"
    "many of its bytes each profile trains on.\n";

constexpr const char *kMainHelp =
    "Usage: tessel link COMMAND [options]\n"
    "Carries telemetry text over a narrow, lossy link as small tagged frames.\n"
    "\n"
    "Commands:\n"
    "  encode     text in, frames out\n"
    "  decode     frames in, text out\n"
    "  simulate   encode, a lossy channel and decode in one run, with figures\n"
    "  sample     identity of a sample file\n"
    "\n"
    "'tessel link COMMAND --help' describes a command; 'tessel link --version' prints the version.\n"
    "Exit statuses: 0 success; 1 batches lost; 2 usage error; 3 file error; 4 frames forged;\n"
    "5 batches lost and frames forged; 6 empty input; 7 internal failure.\n";

}  // namespace

// ---- encode ----

int cmd_encode(int argc, char **argv) {
    if (show_help(argc, argv, kEncodeHelp)) return kOk;
    constexpr std::string_view cmd = "encode";
    EncodeSettings es;
    Shared sh;
    Args args(cmd, argc, argv);
    if (!parse_shared(args, sh) || !parse_encode(args, es, true)) return kUsage;
    const auto idle_ms = number(args, "idle", 0, 3600000, 0);
    const auto threads_opt = number(args, "threads", 1, 64, default_threads());
    if (!idle_ms || !threads_opt) return kUsage;
    const auto threads = static_cast<unsigned>(*threads_opt);
    Input in;
    Output out;
    if (const int st = start_io(cmd, args, sh, in, out); st != kOk) return st;

    Codec codec(sh.profile, std::move(sh.sample));
    // Batches compress on worker threads, one encoder each; their frames are written in order.
    std::vector<std::unique_ptr<BatchEncoder>> encoders;
    for (unsigned i = 0; i < threads; ++i)
        encoders.push_back(std::make_unique<BatchEncoder>(codec, sh.key, es.enc));
    BatchCutter cutter(es.batch);
    uint16_t seq = es.first_seq;
    std::atomic<bool> failed = false;
    std::atomic<bool> write_failed = false;
    OrderedPool pool(
        threads,
        [&](unsigned worker, Job &job) {
            job.status = encoders[worker]->encode(job.in, job.seq,
                                                  [&](Bytes f) { append_frame(es.format, f, job.frames); });
        },
        [&](Job &job) {
            if (failed || write_failed) return;
            if (job.status < 0) {
                error(cmd, in.name() + ": batch " + std::to_string(job.seq) +
                               " could not be encoded (status " + std::to_string(job.status) + ")");
                failed = true;
            } else if (!out.write(cmd, job.frames.data(), job.frames.size())) {
                write_failed = true;
            }
        });
    auto emit = [&](Bytes batch) {
        if (failed || write_failed) return;
        Job job;
        job.seq = seq++;
        job.in.assign(batch.begin(), batch.end());
        pool.submit(std::move(job));
    };
    uint64_t total = 0;
    const bool read = pump(
        cmd, in,
        [&](Bytes chunk) {
            total += chunk.size();
            cutter.push(chunk, emit);
            return !failed && !write_failed;
        },
        static_cast<int>(*idle_ms), [&] { cutter.end_batch(emit); });
    if (read && !failed && !write_failed) cutter.finish(emit);
    pool.finish();
    if (!read) return kFileError;
    if (!out.close(cmd) || write_failed) return kFileError;
    if (failed) return kInternal;
    if (total == 0) {
        error(cmd, in.name() + ": empty input, no frames written");
        return kEmptyInput;
    }
    return kOk;
}

// ---- decode ----

namespace {

std::string plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void report_loss(std::string_view cmd, const LostBatches &l, uint32_t window) {
    std::string what = "stream " + std::to_string(l.stream_id) + " ";
    if (l.first_seq != l.last_seq)
        what += "batches " + std::to_string(l.first_seq) + " to " + std::to_string(l.last_seq);
    else
        what += "batch " + std::to_string(l.first_seq);
    what += " lost: ";
    switch (l.reason) {
    case LossReason::kIncomplete:
        what += std::to_string(l.held) + " of " + std::to_string(l.needed) + " pieces held, " +
                std::string(loss_hint(l.reason));
        break;
    case LossReason::kLate:
        what += std::string(loss_hint(l.reason)) + " (--window " + std::to_string(window) + ")";
        break;
    default:
        what += loss_hint(l.reason);
        break;
    }
    error(cmd, what);
}

}  // namespace

int cmd_decode(int argc, char **argv) {
    constexpr std::string_view cmd = "decode";
    if (show_help(argc, argv, kDecodeHelp)) return kOk;
    Args args(cmd, argc, argv);
    Shared sh;
    DecodeOptions opt;
    FrameFormat format = FrameFormat::kHex;
    if (!parse_shared(args, sh)) return kUsage;
    parse_format_option(args, format);
    if (const auto w = number(args, "window", 1, kMaxWindow, 16)) opt.window = static_cast<uint32_t>(*w);
    if (const auto id = optional_number(args, "stream-id", 0, 65535)) opt.only_stream = static_cast<uint16_t>(*id);
    if (const auto q = optional_number(args, "first-seq", 0, 65535)) opt.first_seq = static_cast<uint16_t>(*q);
    if (const auto fr = number(args, "frame", kPieceHeader + 1, kMaxFrame, kMaxFrame))
        opt.max_frame = static_cast<std::size_t>(*fr);
    const auto threads_opt = number(args, "threads", 1, 64, default_threads());
    if (!threads_opt) return kUsage;
    const auto threads = static_cast<unsigned>(*threads_opt);
    Input in;
    Output out;
    if (const int st = start_io(cmd, args, sh, in, out); st != kOk) return st;

    Codec codec(sh.profile, std::move(sh.sample));
    // The reassembler hands on rebuilt streams in order; worker threads decompress them and the
    // batches are written (or reported as failing their check) in that order.
    opt.streams_only = true;
    std::vector<CodecWorkPtr> works;
    for (unsigned i = 0; i < threads; ++i) works.push_back(codec.new_work());
    std::atomic<bool> write_failed = false;
    uint64_t rebuilt = 0, failed_check = 0, plain_bytes = 0;  // touched by commits only
    OrderedPool pool(
        threads,
        [&](unsigned worker, Job &job) { job.status = codec.decompress(job.in, job.plain, *works[worker]); },
        [&](Job &job) {
            if (job.status <= 0) {
                ++failed_check;
                report_loss(cmd,
                            LostBatches{job.stream_id, job.seq, job.seq, 0, 0,
                                        job.status == QXPK_LITE_EFOREIGN ? LossReason::kWrongProfile
                                                                         : LossReason::kCheckFailed},
                            opt.window);
                return;
            }
            ++rebuilt;
            plain_bytes += job.plain.size();
            if (!write_failed && !out.write(cmd, job.plain.data(), job.plain.size())) write_failed = true;
        });
    Reassembler re(
        codec, sh.key, opt,
        [&](const BatchOut &b) {
            Job job;
            job.stream_id = b.stream_id;
            job.seq = b.seq;
            job.in.assign(b.data.begin(), b.data.end());
            pool.submit(std::move(job));
        },
        [&](const LostBatches &l) { report_loss(cmd, l, opt.window); });
    uint64_t refused_by_kind[5] = {};
    FrameReader reader(
        format, opt.max_frame, [&](Bytes f) { re.add_frame(f); },
        [&](Malformed m) {
            ++refused_by_kind[static_cast<int>(m)];
            re.add_malformed();
        });
    if (!pump(cmd, in, [&](Bytes chunk) {
            reader.push(chunk);
            return !write_failed;
        }))
        return kFileError;
    reader.finish();
    if (!write_failed) re.finish();
    pool.finish();
    if (!out.close(cmd) || write_failed) return kFileError;

    DecodeStats s = re.stats();
    s.batches_rebuilt = rebuilt;
    s.batches_lost += failed_check;
    s.plain_bytes = plain_bytes;
    std::string summary = plural(s.batches_rebuilt, "batch", "batches") + " rebuilt (" +
                          plural(s.plain_bytes, "byte", "bytes") + "), " +
                          std::to_string(s.batches_lost) + " lost; frames: " +
                          std::to_string(s.frames_read) + " read, " + std::to_string(s.authentic) +
                          " authentic, " + std::to_string(s.forged) + " forged, " +
                          std::to_string(s.duplicate) + " duplicate, " +
                          std::to_string(s.malformed) + " malformed";
    if (s.late > 0) summary += ", " + std::to_string(s.late) + " late";
    if (s.conflicting > 0) summary += ", " + std::to_string(s.conflicting) + " conflicting";
    if (opt.only_stream) summary += ", " + std::to_string(s.other_stream) + " of other streams";
    error(cmd, summary);
    std::string kinds;
    for (int m = 0; m < 5; ++m)
        if (refused_by_kind[m] > 0)
            kinds += std::string(kinds.empty() ? "" : ", ") + std::to_string(refused_by_kind[m]) +
                     " " + std::string(malformed_name(static_cast<Malformed>(m)));
    if (!kinds.empty()) error(cmd, in.name() + ": malformed records: " + kinds);

    if (s.frames_read == s.malformed) {
        error(cmd, in.name() + (s.frames_read == 0 ? ": empty input, no frames"
                                                   : ": no well-formed frame (is --format right?)"));
        return kEmptyInput;
    }
    if (opt.only_stream && s.other_stream + s.malformed == s.frames_read) {
        error(cmd, in.name() + ": no frame of stream " + std::to_string(*opt.only_stream));
        return kEmptyInput;
    }
    if (s.forged > 0 && s.authentic == 0)
        error(cmd, "no frame passed the tag check: is the key the sender's?");
    else if (s.forged > 0)
        error(cmd, plural(s.forged, "frame was", "frames were") + " refused as forged or damaged");
    if (s.batches_lost > 0) return s.forged > 0 ? kLostAndForged : kBatchesLost;
    return s.forged > 0 ? kForged : kOk;
}

// ---- sample ----

int cmd_sample(int argc, char **argv) {
    constexpr std::string_view cmd = "sample";
    if (show_help(argc, argv, kSampleHelp)) return kOk;
    Args args(cmd, argc, argv);
    if (!args.finish(1)) return kUsage;
    if (args.positionals().empty()) {
        args.fail("a sample FILE is required");
        return kUsage;
    }
    const std::string path = args.positionals()[0];
    const auto sample = read_whole(cmd, path);
    if (!sample) return kFileError;
    const uint64_t n = sample->size();
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x",
                  static_cast<unsigned>(Codec(Profile::k8k, *sample).sample_crc()));
    std::printf("sample %s\nlength %llu bytes\ncrc32 %s\n", path == "-" ? "(standard input)" : path.c_str(),
                static_cast<unsigned long long>(n), crc);
    for (Profile p : {Profile::k8k, Profile::k16k, Profile::kFull})
        std::printf("%s profile trains on the last %llu bytes\n", std::string(profile_name(p)).c_str(),
                    static_cast<unsigned long long>(trained_bytes(n)));
    if (n == 0) error(cmd, path + ": empty sample: the compressor starts untrained");
    return kOk;
}

// ---- program ----

int link_main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kUsage;
    }
    const std::string_view sub = argv[1];
    if (sub == "--help" || sub == "-h") {
        std::fputs(kMainHelp, stdout);
        return kOk;
    }
    if (sub == "--version") {
        std::printf("tessel link %s\n", TESSEL_VERSION);
        return kOk;
    }
    if (sub == "encode") return cmd_encode(argc - 2, argv + 2);
    if (sub == "decode") return cmd_decode(argc - 2, argv + 2);
    if (sub == "simulate") return cmd_simulate(argc - 2, argv + 2);
    if (sub == "sample") return cmd_sample(argc - 2, argv + 2);
    std::fprintf(stderr, "tessel link: unknown command '%s'\nTry 'tessel link --help'.\n", argv[1]);
    return kUsage;
}

}  // namespace tessel::link::tool
