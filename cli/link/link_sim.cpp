// link_sim.cpp: the simulate subcommand. The sender, a seeded lossy channel and the receiver
// run in one process; every rebuilt batch is decompressed and compared with the batch that was
// sent.
//
// Channel: the link library's channel model (qx_link_chain_of), the one the compact planner
// counts on: independent losses with probability P, or (with --burst LEN above 1 / (1 - P), the
// mean run of lost frames of independent losses) a two-state chain with a loss-free good state
// and an all-loss bad state, leaving the bad state with probability 1/LEN after each frame
// (bursts of mean length LEN) and entering it with probability P/(1-P)/LEN, so that the
// long-run loss rate is P. The random numbers come from SplitMix64, so a seed gives the same
// losses on every machine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "link_tool.h"

namespace tessel::link::tool {

namespace {

constexpr std::string_view kCmd = "simulate";

class Channel {
public:
    Channel(const qx_link_channel &ch, uint64_t seed) : state_(seed) {
        qx_link_chain c{};
        if (qx_link_chain_of(&ch, &c) != 0) return;  // the settings were checked: cannot happen
        constexpr double kScale = 1.0 / static_cast<double>(QX_LINK_CHAIN_ONE);
        loss_ = static_cast<double>(c.first_bad) * kScale;
        independent_ = c.independent != 0;
        p_gb_ = static_cast<double>(c.good_to_bad) * kScale;
        p_bg_ = static_cast<double>(c.bad_to_good) * kScale;
        if (!independent_ && loss_ > 0) bad_ = uniform() < loss_;
    }
    bool lose() {
        if (loss_ <= 0) return false;
        if (independent_) return uniform() < loss_;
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
    double loss_ = 0;
    bool independent_ = true;
    uint64_t state_;
    double p_gb_ = 0, p_bg_ = 1;
    bool bad_ = false;
};

struct Figures {
    uint64_t text_bytes = 0;
    uint64_t batches = 0;
    uint64_t frames_sent = 0;
    uint64_t air_bytes = 0;
    uint64_t frames_lost = 0;
    uint64_t rebuilt = 0;
    uint64_t mismatched = 0;
    uint64_t delivered = 0;
    uint64_t lost() const { return batches - rebuilt - mismatched; }
    double per_air_byte() const {
        return air_bytes == 0 ? 0.0 : static_cast<double>(text_bytes) / static_cast<double>(air_bytes);
    }
    double delivery() const {
        return text_bytes == 0 ? 0.0 : 100.0 * static_cast<double>(delivered) / static_cast<double>(text_bytes);
    }
    void add(const Figures &o) {
        text_bytes += o.text_bytes;
        batches += o.batches;
        frames_sent += o.frames_sent;
        air_bytes += o.air_bytes;
        frames_lost += o.frames_lost;
        rebuilt += o.rebuilt;
        mismatched += o.mismatched;
        delivered += o.delivered;
    }
};

// The input cut into batches of one size and compressed, kept for every run that uses the same
// settings. Primed on recent text, which batches reset depends on the groups, so the streams are
// those a sender of these settings makes (the channel does not change them); flush marks the
// batches after which the group closes (a latency bound's cut).
struct Batches {
    std::vector<std::vector<uint8_t>> text, stream;
    std::vector<bool> flush;
};
using BatchKey = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

// The pace of the input's lines and the bound that cuts them, as encode meets them live.
struct Pace {
    uint32_t bound_ms = 0;  // 0: the input cut as a file
    double rate = 0;        // lines a second
};

// Cuts input as encode cuts live input whose lines arrive at the pace's rate: a batch ends when
// the next line would not fit, and once the oldest text waiting (for its batch or its group's
// repair) has waited cut_after_ms of the bound, the text waiting goes as a batch and the group
// closes. Fills b.text and b.flush.
void cut_paced(Bytes input, uint32_t max_batch, const Pace &pace, Batches &b) {
    std::deque<std::pair<uint64_t, double>> lines;  // end offset in input, arrival (ms)
    uint64_t taken = 0, read = 0;
    std::optional<double> unflushed;
    const double wait = cut_after_ms(pace.bound_ms);
    const auto cut = [&](uint32_t mode, bool flush) {
        for (;;) {
            const Bytes rest = input.subspan(taken, read - taken);
            const uint64_t len = qx_link_batch_end(rest.data(), rest.size(), max_batch, mode);
            if (len == 0) break;
            if (!unflushed) unflushed = lines.front().second;
            b.text.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
            b.flush.push_back(false);
            taken += len;
            while (!lines.empty() && lines.front().first <= taken) lines.pop_front();
        }
        if (flush && unflushed) {
            b.flush.back() = true;
            unflushed.reset();
        }
    };
    const auto deadline = [&]() -> std::optional<double> {
        std::optional<double> t = unflushed;
        if (taken < read) t = t ? std::min(*t, lines.front().second) : lines.front().second;
        if (!t) return std::nullopt;
        return *t + wait;
    };
    for (uint64_t i = 0; read < input.size(); ++i) {
        const double now = static_cast<double>(i) * 1000.0 / pace.rate;
        for (auto d = deadline(); d && *d <= now; d = deadline()) cut(QX_LINK_TEXT_PAUSE, true);
        const auto *nl = static_cast<const uint8_t *>(std::memchr(input.data() + read, '\n', input.size() - read));
        read = nl == nullptr ? input.size() : static_cast<uint64_t>(nl - input.data()) + 1;
        lines.emplace_back(read, now);
        cut(QX_LINK_TEXT_MORE, false);
    }
    cut(QX_LINK_TEXT_END, false);
}

const Batches &batches_for(std::map<BatchKey, Batches> &cache, Codec &codec, const Key &key, const LinkSettings &ls,
                           Bytes input, const Pace &pace, bool *failed) {
    const uint64_t max_batch = ls.batch;
    const BatchKey k = ls.recent == 0 ? BatchKey{max_batch, 0, 0, 0, 0, 0}
                                      : BatchKey{max_batch, ls.recent, ls.reset_every, ls.tx.group_frames,
                                                 ls.payload, ls.tx.repair};
    auto it = cache.find(k);
    if (it != cache.end()) return it->second;
    Batches &b = cache[k];
    qx_link_tx_config tx = ls.tx;
    tx.session = 1;
    int32_t why = 0;
    auto dry = Sender::make(key, tx, &why, ls.planned ? &ls.channel : nullptr);  // frames dropped
    if (!dry) {
        *failed = true;
        return b;
    }
    PrimedSender primed(codec, *dry, ls.recent, ls.reset_every);
    const auto work = codec.new_work();
    if (pace.bound_ms > 0) {
        cut_paced(input, static_cast<uint32_t>(max_batch), pace, b);
    } else {
        for (uint64_t at = 0; at < input.size();) {
            const Bytes rest = input.subspan(at);
            const uint64_t len =
                qx_link_batch_end(rest.data(), rest.size(), static_cast<uint32_t>(max_batch), QX_LINK_TEXT_END);
            if (len == 0) break;
            b.text.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
            b.flush.push_back(false);
            at += len;
        }
    }
    for (std::size_t i = 0; i < b.text.size(); ++i) {
        std::vector<uint8_t> s;
        const Context ctx = primed.guess(b.text[i]);
        if (PrimedSender::compress(codec, ctx, b.text[i], s, *work) <= 0 ||
            primed.send(b.text[i], ctx, s, *work, [](Bytes) {}) < 0 || (b.flush[i] && dry->flush([](Bytes) {}) < 0))
            *failed = true;
        b.stream.push_back(std::move(s));
    }
    return b;
}

// One pass of the batches through the sender, the channel and the receiver.
Figures run_once(Codec &codec, const Key &key, const LinkSettings &ls, const Batches &b, uint32_t window,
                 uint64_t seed, bool verbose, bool *failed) {
    Figures fig;
    qx_link_tx_config tx = ls.tx;
    tx.session = 1;
    int32_t why = 0;
    auto sender = Sender::make(key, tx, &why, ls.planned ? &ls.channel : nullptr);
    if (sender && ls.interleave) why = sender->interleave(ls.group_channel);
    if (why != 0) sender.reset();
    if (!sender) {
        error(kCmd, "the link library refused the settings (status " + std::to_string(why) + ")");
        *failed = true;
        return fig;
    }
    qx_link_rx_config cfg{};
    cfg.wire = wire_code(ls.wire);
    cfg.tag_len = ls.tag_len;
    cfg.max_frame = ls.frame;
    cfg.window = window;
    cfg.max_streams = 1;
    cfg.slots = qx_link_rx_default_slots(cfg.wire, window);
    cfg.held = QX_LINK_DEFAULT_HELD;
    cfg.streams = ls.stream_id;
    cfg.has_first_seq = 1;
    cfg.first_seq = ls.first_seq;
    std::vector<uint8_t> plain;
    PrimedReceiver decoder(std::vector<uint8_t>(codec.sample().begin(), codec.sample().end()), codec.sample_crc(),
                           codec.profile());
    const uint32_t mask = ls.wire == Wire::kPieces ? 0xFFFFu : 0xFFFFFFFFu;
    int64_t last = -1;  // index of the last batch delivered: each must come after it
    auto rx = Receiver::make(
        key, cfg,
        [&](const qx_link_batch &got) {
            PrimedReceiver::Failure failure = PrimedReceiver::Failure::kNone;
            bool same = decoder.decode(got, plain, &failure) > 0;
            // Primed on text lost on the channel: lost with it, not a wrong batch.
            if (failure == PrimedReceiver::Failure::kContextLost) return;
            int64_t i = -1;
            if (got.numbered != 0 || ls.wire == Wire::kPieces) {
                i = static_cast<int64_t>((got.seq - ls.first_seq) & mask);
            } else {
                // A batch after a gap of unknown length has no number: it is the next sent
                // batch with its text.
                for (std::size_t j = static_cast<std::size_t>(last + 1); same && j < b.text.size() && i < 0; ++j)
                    if (b.text[j] == plain) i = static_cast<int64_t>(j);
            }
            same = same && i > last && i < static_cast<int64_t>(b.text.size()) &&
                   plain == b.text[static_cast<std::size_t>(i)];
            if (same) {
                ++fig.rebuilt;
                fig.delivered += plain.size();
                last = i;
            } else {
                ++fig.mismatched;
                error(kCmd, "batch " + std::to_string(got.seq) + " was rebuilt but differs from its input");
            }
        },
        [&](const qx_link_loss &l) {
            decoder.lost(l);
            if (verbose) report_loss(kCmd, l, LossContext{ls.wire == Wire::kCompact, window, 1, 0});
        });
    if (!rx) {
        error(kCmd, "the link library refused the receiver's settings");
        *failed = true;
        return fig;
    }
    Channel channel(ls.channel, seed);
    auto on_frame = [&](Bytes f) {
        ++fig.frames_sent;
        fig.air_bytes += f.size();
        if (channel.lose())
            ++fig.frames_lost;
        else
            rx->add(f);
    };
    for (std::size_t i = 0; i < b.text.size() && !*failed; ++i) {
        ++fig.batches;
        fig.text_bytes += b.text[i].size();
        if (sender->batch(b.stream[i], on_frame) < 0 || (b.flush[i] && sender->flush(on_frame) < 0)) {
            error(kCmd, "batch " + std::to_string(ls.first_seq + i) + " could not be encoded");
            *failed = true;
        }
    }
    if (sender->end(on_frame) < 0) *failed = true;
    rx->finish();
    return fig;
}

Figures run(Codec &codec, const Key &key, const LinkSettings &ls, std::map<BatchKey, Batches> &cache, Bytes input,
            const Pace &pace, uint32_t window, uint64_t seed, uint64_t trials, bool verbose, bool *failed) {
    const Batches &b = batches_for(cache, codec, key, ls, input, pace, failed);
    Figures all;
    for (uint64_t t = 0; t < trials && !*failed; ++t) all.add(run_once(codec, key, ls, b, window, seed + t, verbose, failed));
    return all;
}

void print_figures(const Figures &f) {
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("text bytes sent         %llu in %llu batches\n", u(f.text_bytes), u(f.batches));
    std::printf("frames sent             %llu (%llu air bytes)\n", u(f.frames_sent), u(f.air_bytes));
    std::printf("frames lost             %llu (%.1f %%)\n", u(f.frames_lost),
                f.frames_sent == 0 ? 0.0 : 100.0 * static_cast<double>(f.frames_lost) / static_cast<double>(f.frames_sent));
    std::printf("batches rebuilt         %llu\n", u(f.rebuilt));
    std::printf("batches lost            %llu\n", u(f.lost()));
    std::printf("text bytes delivered    %llu (%.3f %%)\n", u(f.delivered), f.delivery());
    std::printf("text per air byte       %.3f\n", f.per_air_byte());
}

const char kHelp[] =
    "Usage: tessel link simulate --sample FILE --key FILE [options] [IN]\n"
    "Encodes IN (default standard input), sends the frames through a seeded lossy\n"
    "channel, decodes them and checks every rebuilt batch against the input. Prints the\n"
    "text per air byte (text bytes sent / bytes of all frames sent) and the delivery\n"
    "(text bytes delivered exact and in order / text bytes sent).\n"
    "\n"
    "  --sample, --key, --profile, --wire, --batch, --repair, --frame, --tag-len,\n"
    "  --stream-id, --first-seq, --delivery, --window, --frame-version, --recent\n"
    "                 as for encode and decode (a batch lost with the text it was primed\n"
    "                 on counts as lost)\n"
    "  --loss P%      the channel's mean frame loss (default 10%); compact plans for it\n"
    "  --burst LEN    losses in bursts of mean length LEN frames (two-state channel);\n"
    "                 1 (default): independent losses\n"
    "  --seed N       channel seed (default 1)\n"
    "  --trials N     runs with seeds N, N+1, ..., figures pooled (default 1)\n"
    "  --latency S    with --rate: encode's latency bound (--latency S, seconds): the input's\n"
    "                 lines arrive at the pace --rate sets and are cut into batches and groups\n"
    "                 as encode cuts live input; prints the plan for the bound\n"
    "  --rate R       lines a second (decimals allowed), with --latency\n"
    "  --verbose      report each loss on standard error, as decode does\n"
    "  --sweep        a table over loss rates 0 to 40 %: the plan chosen at each rate\n"
    "                 (compact), the text per air byte and the delivery\n"
    "  --config FILE  settings file, as for encode (and the receiver's window); options\n"
    "                 given here override it\n"
    "\n"
    "Exit status: 0 every rebuilt batch matched its input (lost batches are part of\n"
    "the result, not a failure); 6 empty input; 7 a rebuilt batch differed.\n";

// The command line, accepted and settled, with the sample, the key and the whole input read.
struct SimOptions {
    Shared sh;
    LinkSettings ls;
    uint64_t seed = 1;
    uint64_t trials = 1;
    uint32_t window = 0;
    Pace pace;
    bool sweep = false;
    bool verbose = false;
    bool done = false;  // nothing to run: the help was printed
    std::vector<uint8_t> input;
};

const OptionSpecs kSimOwnOptions = {{"seed"},          {"trials"},  {"window"}, {"sweep", true},
                                    {"verbose", true}, {"latency"}, {"rate"}};

// Reads the options, the sample, the key and the input into o. Returns kOk or the status, with
// the message printed.
int read_options(int argc, char **argv, SimOptions &o) {
    Args args(kCmd, argc, argv, options_of({&kSharedOptions, &kLinkOptions, &kSimOwnOptions}), kHelp);
    if (args.done()) {
        o.done = true;  // help printed, or a usage error
        return args.status();
    }
    if (!parse_shared(args, o.sh) || !parse_link(args, o.ls, false, o.sh)) return kUsage;
    const auto seed = number(args, "seed", 0, UINT64_MAX / 2, 1);
    const auto trials = number(args, "trials", 1, 100000, 1);
    const auto window = number(args, "window", 1, kMaxWindow,
                               o.ls.wire == Wire::kPieces ? QX_LINK_DEFAULT_WINDOW : QX_LINK_DEFAULT_COMPACT_WINDOW);
    o.sweep = args.flag("sweep");
    o.verbose = args.flag("verbose");
    if (const auto l = args.value("latency")) {
        const auto ms = parse_latency(*l);
        if (!ms)
            args.fail("--latency must be a number of seconds above 0 and at most " +
                      std::to_string(QX_LINK_LATENCY_MAX) + " such as 30 or 2.5 (0 or none: no bound), not '" + *l +
                      "'");
        else
            o.pace.bound_ms = *ms;
    }
    if (const auto r = args.value("rate")) {
        const auto milli = parse_milli(*r, 1000000000u);
        if (!milli || *milli == 0)
            args.fail("--rate must be lines a second above 0 such as 10 or 0.5, not '" + *r + "'");
        else
            o.pace.rate = static_cast<double>(*milli) / 1000.0;
    }
    if (args.ok() && (o.pace.bound_ms > 0) != (o.pace.rate > 0))
        args.fail(o.pace.rate > 0 ? "--rate goes with --latency: the pace of lines a bound cuts"
                                  : "--latency needs --rate: the pace at which the input's lines arrive");
    o.ls.latency_s = o.ls.wire == Wire::kCompact ? (o.pace.bound_ms + 999) / 1000 : 0;
    o.ls.in_order = o.pace.bound_ms > 0;  // as encode sends text that must go out in time
    if (!args.finish(1) || !seed || !trials || !window) return kUsage;
    o.seed = *seed;
    o.trials = *trials;
    o.window = static_cast<uint32_t>(*window);
    if (const std::string why = settle_link(o.ls); !why.empty()) {
        args.fail(why);
        return kUsage;
    }
    // The simulated channel is the library's channel on either wire: its settings are held to
    // the compact wire's rule, which is where the library checks a channel.
    if (qx_link_chain c{}; o.ls.wire == Wire::kPieces && qx_link_chain_of(&o.ls.channel, &c) != 0) {
        LinkSettings compact = o.ls;
        compact.wire = Wire::kCompact;
        args.fail(settle_link(compact));
        return kUsage;
    }
    if (const int st = load_shared(kCmd, o.sh); st != kOk) return st;
    const auto &pos = args.positionals();
    auto input = read_whole(kCmd, pos.empty() ? "-" : pos[0]);
    if (!input) return kFileError;
    if (input->empty()) {
        error(kCmd, (pos.empty() || pos[0] == "-" ? std::string("standard input") : pos[0]) +
                        ": empty input, nothing to send");
        return kEmptyInput;
    }
    o.input = std::move(*input);
    return kOk;
}

// "seed N, T trial(s)", the end of the first line of both reports.
std::string seed_text(const SimOptions &o) {
    return "seed " + std::to_string(o.seed) + ", " + std::to_string(o.trials) + " trial" + (o.trials == 1 ? "" : "s");
}

// One run at the settings given: the plan, the channel and the pooled figures.
int plain_run(const SimOptions &o, Codec &codec) {
    std::printf("%s\n", plan_text(o.ls).c_str());
    if (o.pace.bound_ms > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", o.pace.rate);
        std::printf("%s\nlines of the input arrive at %s a second\n",
                    latency_plan_text(o.ls, o.pace.bound_ms, o.pace.bound_ms, false).c_str(), rate);
    }
    std::printf("channel: %s; %s\n", channel_text(o.ls.channel).c_str(), seed_text(o).c_str());
    std::map<BatchKey, Batches> cache;
    bool failed = false;
    const Figures f =
        run(codec, o.sh.key, o.ls, cache, o.input, o.pace, o.window, o.seed, o.trials, o.verbose, &failed);
    if (failed) return kInternal;
    print_figures(f);
    return f.mismatched > 0 ? kInternal : kOk;
}

// The settings of the sweep's row at pct % loss, not yet settled.
LinkSettings sweep_row(const LinkSettings &ls, uint32_t pct) {
    LinkSettings row = ls;
    row.channel.loss_ppm = pct * 10000;
    // A burst too short for the rate is lengthened to the shortest that can lose that share.
    if (row.channel.burst_milli > 1000 && pct > 0) {
        const uint64_t least = (uint64_t{row.channel.loss_ppm} * 1000 + (1000000 - row.channel.loss_ppm) - 1) /
                               (1000000 - row.channel.loss_ppm);
        row.channel.burst_milli = std::max<uint32_t>(row.channel.burst_milli, static_cast<uint32_t>(least));
    }
    return row;
}

// The table over loss rates 0 to 40 %, one row a rate.
int sweep_table(const SimOptions &o, Codec &codec) {
    const LinkSettings &ls = o.ls;
    std::string losses = "independent losses";
    if (ls.channel.burst_milli > 1000) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", ls.channel.burst_milli / 1000.0);
        losses = std::string("losses in bursts of mean ") + b + " frames";
    }
    std::printf("profile %s, wire %s, frame %u, tag %u; %s; delivery goal %s; %s\n",
                std::string(profile_name(o.sh.profile)).c_str(), std::string(wire_name(ls.wire)).c_str(), ls.frame,
                ls.tag_len, losses.c_str(), percent_text(ls.channel.delivery_ppm).c_str(), seed_text(o).c_str());
    std::printf("loss   group  repair  batch  planned fail  frames sent  frames lost  text/air byte  delivered\n");
    std::map<BatchKey, Batches> cache;
    bool failed = false;
    bool mismatch = false;
    for (uint32_t pct = 0; pct <= 40; pct += 5) {
        LinkSettings row = sweep_row(ls, pct);
        const std::string why = settle_link(row);
        if (!why.empty()) {
            std::printf("%3u %%  %s\n", pct, why.c_str());
            continue;
        }
        const Figures f =
            run(codec, o.sh.key, row, cache, o.input, o.pace, o.window, o.seed, o.trials, o.verbose, &failed);
        if (failed) return kInternal;
        mismatch = mismatch || f.mismatched > 0;
        char fail[24] = "-";
        std::string group = "-";
        if (ls.wire != Wire::kPieces) {
            std::snprintf(fail, sizeof fail, "%.4f %%", static_cast<double>(row.plan.fail_ppb) / 1e7);
            group = std::to_string(row.plan.group_frames);
        }
        std::printf("%3u %%  %5s  %6u  %5llu  %12s  %11llu  %11llu  %13.3f  %8.3f %%\n", pct, group.c_str(),
                    row.tx.repair, static_cast<unsigned long long>(row.batch), fail,
                    static_cast<unsigned long long>(f.frames_sent), static_cast<unsigned long long>(f.frames_lost),
                    f.per_air_byte(), f.delivery());
    }
    return mismatch ? kInternal : kOk;
}

}  // namespace

int cmd_simulate(int argc, char **argv) {
    SimOptions o;
    if (const int st = read_options(argc, argv, o); st != kOk || o.done) return st;
    const auto codec = make_codec(o.sh);
    return o.sweep ? sweep_table(o, *codec) : plain_run(o, *codec);
}

}  // namespace tessel::link::tool
