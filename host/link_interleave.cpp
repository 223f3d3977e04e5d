// link_interleave.cpp: pairs of compact groups sent alternately. A group's frames run from its
// session frame to its last repair frame; a session frame naming another group than the current
// one starts the next group (copies of a group's own session frame stay with it).
#include "link_interleave.h"

#include <algorithm>

namespace tessel::link {

namespace {

constexpr uint8_t kSessionKind = 3;

// The low 9 bits of the group a session frame names (header bits 16-8).
uint32_t session_group_low(std::span<const uint8_t> f) { return (static_cast<uint32_t>(f[0] & 1u) << 8) | f[1]; }

}  // namespace

void Interleaver::take(std::span<const uint8_t> frame) {
    if (frame.size() >= 3 && (frame[0] >> 6) == kSessionKind) {
        const uint32_t low = session_group_low(frame);
        if (has_group_ && low != group_low_) {
            if (current_ == 1) pair_done();
            else current_ = 1;
        }
        has_group_ = true;
        group_low_ = low;
    }
    groups_[current_].emplace_back(frame.begin(), frame.end());
}

void Interleaver::pair_done() {
    const std::size_t n = std::max(groups_[0].size(), groups_[1].size());
    for (std::size_t i = 0; i < n; ++i)
        for (auto &g : groups_)
            if (i < g.size()) ready_.push_back(std::move(g[i]));
    groups_[0].clear();
    groups_[1].clear();
    current_ = 0;
}

void Interleaver::finish() { pair_done(); }

std::vector<Interleaver::Frame> Interleaver::ready() {
    std::vector<Frame> out;
    out.swap(ready_);
    return out;
}

}  // namespace tessel::link
