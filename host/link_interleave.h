// link_interleave.h: the frames of each two consecutive compact groups sent alternately, so that a
// burst of losses falls on both groups of a pair (qx_link.h describes the rule; qx_link_settle
// plans the repair for it when asked).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::link {

class Interleaver {
public:
    using Frame = std::vector<uint8_t>;
    // A compact frame, in the order the sender made it. Held until its pair of groups is complete
    // (the session frame of the group after the pair came).
    void take(std::span<const uint8_t> frame);
    // End of input: whatever is held is ready, interleaved as far as it goes.
    void finish();
    // The frames ready to go out, in order; they leave the interleaver.
    std::vector<Frame> ready();
    // Frames held now (not ready yet).
    std::size_t held() const { return groups_[0].size() + groups_[1].size(); }

private:
    void pair_done();
    std::vector<Frame> groups_[2];
    std::vector<Frame> ready_;
    int current_ = 0;  // the group of the pair that frames go to now
    bool has_group_ = false;
    uint32_t group_low_ = 0;  // low bits of the current group, from its session frame
};

}  // namespace tessel::link
