// link_sim.cpp: the simulate subcommand. Encoder, a seeded lossy channel and the reassembler
// run in one process; every rebuilt batch is compared with the batch that was sent.
//
// Channel: independent losses with probability P, or (with --burst LEN) the two-state
// Gilbert-Elliott model with a loss-free good state and an all-loss bad state, leaving the bad
// state with probability 1/LEN after each frame (bursts of mean length LEN) and entering it with
// probability P/(1-P)/LEN, so that the long-run loss rate is P. The random numbers come from
// SplitMix64, so a seed gives the same losses on every machine.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "link_tool.h"

namespace tessel::link::tool {

namespace {

constexpr std::string_view kCmd = "simulate";

class Channel {
public:
    Channel(double loss, double burst, uint64_t seed) : loss_(loss), bursty_(burst > 0), state_(seed) {
        if (bursty_ && loss_ > 0 && loss_ < 1) {
            p_bg_ = 1.0 / burst;
            p_gb_ = std::min(1.0, loss_ / (1.0 - loss_) * p_bg_);
            bad_ = uniform() < loss_;
        }
    }
    bool lose() {
        if (loss_ <= 0) return false;
        if (loss_ >= 1) return true;
        if (!bursty_) return uniform() < loss_;
        const bool lost = bad_;
        bad_ = bad_ ? !(uniform() < p_bg_) : uniform() < p_gb_;
        return lost;
    }

private:
    double uniform() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1p-53;
    }
    double loss_;
    bool bursty_;
    uint64_t state_;
    double p_gb_ = 0, p_bg_ = 1;
    bool bad_ = false;
};

struct Figures {
    uint64_t plain_bytes = 0;
    uint64_t batches = 0;
    uint64_t frames_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t frames_lost = 0;
    uint64_t rebuilt = 0;
    uint64_t mismatched = 0;
    uint64_t delivered = 0;
    uint64_t lost() const { return batches - rebuilt - mismatched; }
    double per_frame() const {
        return frames_sent == 0 ? 0.0 : static_cast<double>(delivered) / static_cast<double>(frames_sent);
    }
};

using FrameList = std::vector<std::vector<uint8_t>>;

// Sends batches through the channel into a reassembler and checks what comes out. Keeps the
// sent batches until they are written or given up: at most the reassembler's window of them.
class Sim {
public:
    Sim(Codec &codec, const Key &key, const DecodeOptions &opt, Channel channel)
        : channel_(channel),
          re_(codec, key, opt, [this](const BatchOut &b) { written(b); },
              [this](const LostBatches &l) { given_up(l); }) {}

    void send(uint16_t seq, Bytes plain, const FrameList &frames) {
        ++fig.batches;
        fig.plain_bytes += plain.size();
        pending_[seq].assign(plain.begin(), plain.end());
        for (const auto &f : frames) {
            ++fig.frames_sent;
            fig.bytes_sent += f.size();
            if (channel_.lose())
                ++fig.frames_lost;
            else
                re_.add_frame(f);
        }
    }
    void finish() { re_.finish(); }
    Figures fig;

private:
    void written(const BatchOut &b) {
        auto it = pending_.find(b.seq);
        if (it != pending_.end() && std::equal(it->second.begin(), it->second.end(), b.data.begin(), b.data.end())) {
            ++fig.rebuilt;
            fig.delivered += b.data.size();
        } else {
            ++fig.mismatched;
            error(kCmd, "batch " + std::to_string(b.seq) + " was rebuilt but differs from its input");
        }
        if (it != pending_.end()) pending_.erase(it);
    }
    void given_up(const LostBatches &l) {
        for (uint16_t s = l.first_seq;; ++s) {
            pending_.erase(s);
            if (s == l.last_seq) break;
        }
    }
    Channel channel_;
    Reassembler re_;
    std::map<uint16_t, std::vector<uint8_t>> pending_;
};

std::optional<double> parse_loss(Args &args) {
    const auto v = args.value("loss");
    if (!v) return args.ok() ? std::optional<double>(0.0) : std::nullopt;
    std::string t = *v;
    const bool percent = !t.empty() && t.back() == '%';
    if (percent) t.pop_back();
    char *end = nullptr;
    double p = t.empty() ? -1 : std::strtod(t.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(p)) p = -1;
    if (percent) p /= 100;
    if (!(p >= 0 && p <= 1)) {
        args.fail("--loss must be a probability from 0 to 1 or a percentage such as 10%, not '" + *v + "'");
        return std::nullopt;
    }
    return p;
}

std::optional<double> parse_burst(Args &args) {
    const auto v = args.value("burst");
    if (!v) return args.ok() ? std::optional<double>(0.0) : std::nullopt;
    char *end = nullptr;
    const double b = std::strtod(v->c_str(), &end);
    if (v->empty() || end == nullptr || *end != '\0' || !std::isfinite(b) || b < 1 || b > 1e6) {
        args.fail("--burst must be a mean burst length of at least 1 frame, not '" + *v + "'");
        return std::nullopt;
    }
    return b;
}

// Smallest repair count with which at least 99 % of batches get k of their k + repair frames
// through the channel. Any k distinct pieces rebuild a batch, so this needs only the channel:
// for each batch, frames are drawn until k arrive. The batches are passed several times over
// (about 2000 batches in all) so that a short input still gives a steady figure. -1 when not
// even 255 pieces would do.
int repair_for_99(const std::vector<uint32_t> &ks, double loss, double burst, uint64_t seed) {
    if (ks.empty()) return 0;
    Channel ch(loss, burst, seed ^ 0x5DEECE66Du);
    const std::size_t passes = std::max<std::size_t>(1, (2000 + ks.size() - 1) / ks.size());
    std::vector<uint32_t> need;
    need.reserve(passes * ks.size());
    for (std::size_t p = 0; p < passes; ++p)
        for (uint32_t k : ks) {
            uint32_t drawn = 0, got = 0;
            while (got < k && drawn < kMaxPieces) {
                ++drawn;
                if (!ch.lose()) ++got;
            }
            need.push_back(got == k ? drawn - k : UINT32_MAX);
        }
    std::sort(need.begin(), need.end());
    const std::size_t at = (need.size() * 99 + 99) / 100 - 1;
    return need[at] == UINT32_MAX ? -1 : static_cast<int>(need[at]);
}

void print_figures(const Figures &f) {
    std::printf("plain bytes                          %llu\n", static_cast<unsigned long long>(f.plain_bytes));
    std::printf("batches sent                         %llu\n", static_cast<unsigned long long>(f.batches));
    std::printf("frames sent                          %llu (%llu bytes)\n",
                static_cast<unsigned long long>(f.frames_sent), static_cast<unsigned long long>(f.bytes_sent));
    std::printf("frames lost                          %llu (%.1f %%)\n", static_cast<unsigned long long>(f.frames_lost),
                f.frames_sent == 0 ? 0.0 : 100.0 * static_cast<double>(f.frames_lost) / static_cast<double>(f.frames_sent));
    std::printf("batches rebuilt                      %llu\n", static_cast<unsigned long long>(f.rebuilt));
    std::printf("batches lost                         %llu\n", static_cast<unsigned long long>(f.lost()));
    std::printf("delivered plain bytes per frame sent %.2f\n", f.per_frame());
}

}  // namespace

int cmd_simulate(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            std::fputs("Usage: tessel link simulate --sample FILE --key FILE [options] [IN]\n"
                       "Encodes IN (default standard input), sends the frames through a seeded lossy\n"
                       "channel, decodes them and checks every rebuilt batch against the input.\n"
                       "\n"
                       "  --sample, --key, --profile, --batch, --repair, --frame, --tag-len,\n"
                       "  --stream-id, --first-seq, --window   as for encode and decode\n"
                       "  --loss P       frame loss probability, 0 to 1 or a percentage such as 10%\n"
                       "                 (default 0)\n"
                       "  --burst LEN    losses in bursts of mean length LEN frames (two-state\n"
                       "                 Gilbert-Elliott channel); without it losses are independent\n"
                       "  --seed N       channel seed (default 1)\n"
                       "  --sweep        a table over loss rates 0 to 40 % and, for each, the smallest\n"
                       "                 --repair that rebuilds at least 99 % of batches (reads IN whole)\n"
                       "\n"
                       "Exit status: 0 every rebuilt batch matched its input (lost batches are part of\n"
                       "the result, not a failure); 6 empty input; 7 a rebuilt batch differed.\n",
                       stdout);
            return kOk;
        }
    }
    Args args(kCmd, argc, argv);
    Shared sh;
    EncodeSettings es;
    DecodeOptions dopt;
    if (!parse_shared(args, sh) || !parse_encode(args, es, false)) return kUsage;
    const auto loss = parse_loss(args);
    const auto burst = parse_burst(args);
    const auto seed = number(args, "seed", 0, UINT64_MAX / 2, 1);
    const auto window = number(args, "window", 1, kMaxWindow, 16);
    const bool sweep = args.flag("sweep");
    if (!args.finish(1) || !loss || !burst || !seed || !window) return kUsage;
    if (*burst > 0 && *loss < 1 && *loss / (1 - *loss) > *burst) {
        args.fail("--loss with --burst: bursts of mean length " + std::to_string(*burst) +
                  " frames cannot lose that share of frames; use a longer --burst");
        return kUsage;
    }
    dopt.window = static_cast<uint32_t>(*window);
    dopt.first_seq = es.first_seq;  // the decoder knows where the stream starts
    if (const int st = load_shared(kCmd, sh); st != kOk) return st;
    Input in;
    const auto &pos = args.positionals();
    if (!in.open(kCmd, pos.empty() ? "-" : pos[0])) return kFileError;

    Codec codec(sh.profile, std::move(sh.sample));
    BatchEncoder enc(codec, sh.key, es.enc);
    BatchCutter cutter(es.batch);
    bool failed = false;
    FrameList frames;
    auto encode = [&](Bytes batch, uint16_t seq) {
        frames.clear();
        if (enc.encode(batch, seq, [&](Bytes f) { frames.emplace_back(f.begin(), f.end()); }) < 0) {
            error(kCmd, "batch " + std::to_string(seq) + " could not be encoded");
            failed = true;
        }
    };

    if (!sweep) {
        Sim sim(codec, sh.key, dopt, Channel(*loss, *burst, *seed));
        uint16_t seq = es.first_seq;
        auto emit = [&](Bytes b) {
            if (failed) return;
            encode(b, seq);
            if (!failed) sim.send(seq++, b, frames);
        };
        if (!pump(kCmd, in, [&](Bytes chunk) {
                cutter.push(chunk, emit);
                return !failed;
            }))
            return kFileError;
        cutter.finish(emit);
        sim.finish();
        if (failed) return kInternal;
        if (sim.fig.plain_bytes == 0) {
            error(kCmd, in.name() + ": empty input, nothing to send");
            return kEmptyInput;
        }
        print_figures(sim.fig);
        return sim.fig.mismatched > 0 ? kInternal : kOk;
    }

    // Sweep: every batch is encoded once; each loss rate replays the same frames.
    std::vector<std::vector<uint8_t>> batches;
    std::vector<FrameList> all_frames;
    std::vector<uint32_t> ks;
    auto keep = [&](Bytes b) {
        if (failed) return;
        encode(b, static_cast<uint16_t>(es.first_seq + batches.size()));
        batches.emplace_back(b.begin(), b.end());
        all_frames.push_back(frames);
        ks.push_back(enc.last_k());
    };
    if (!pump(kCmd, in, [&](Bytes chunk) {
            cutter.push(chunk, keep);
            return !failed;
        }))
        return kFileError;
    cutter.finish(keep);
    if (failed) return kInternal;
    if (batches.empty()) {
        error(kCmd, in.name() + ": empty input, nothing to send");
        return kEmptyInput;
    }
    uint64_t plain = 0;
    for (const auto &b : batches) plain += b.size();
    std::printf("%llu plain bytes in %zu batches; profile %s, batch %zu, frame %u, tag %u, repair %u;\n",
                static_cast<unsigned long long>(plain), batches.size(),
                std::string(profile_name(sh.profile)).c_str(), es.batch, es.enc.frame, es.enc.tag_len,
                es.enc.repair);
    if (*burst > 0)
        std::printf("losses in bursts of mean length %g frames; seed %llu\n", *burst,
                    static_cast<unsigned long long>(*seed));
    else
        std::printf("independent losses; seed %llu\n", static_cast<unsigned long long>(*seed));
    std::printf("loss  frames sent  frames lost  batches rebuilt  batches lost  plain B/frame  repair for 99 %%\n");
    bool mismatch = false;
    for (int pct = 0; pct <= 40; pct += 5) {
        const double p = pct / 100.0;
        Sim sim(codec, sh.key, dopt, Channel(p, *burst, *seed));
        for (std::size_t i = 0; i < batches.size(); ++i)
            sim.send(static_cast<uint16_t>(es.first_seq + i), batches[i], all_frames[i]);
        sim.finish();
        mismatch = mismatch || sim.fig.mismatched > 0;
        const int r = repair_for_99(ks, p, *burst, *seed);
        const std::string need = r < 0 ? "none" : std::to_string(r);
        std::printf("%3d %%  %11llu  %11llu  %15llu  %12llu  %13.2f  %15s\n", pct,
                    static_cast<unsigned long long>(sim.fig.frames_sent),
                    static_cast<unsigned long long>(sim.fig.frames_lost),
                    static_cast<unsigned long long>(sim.fig.rebuilt),
                    static_cast<unsigned long long>(sim.fig.lost()), sim.fig.per_frame(), need.c_str());
    }
    return mismatch ? kInternal : kOk;
}

}  // namespace tessel::link::tool
