// The link settings of the link-path firmware, shared with the host program that decodes its
// frames (embedded/host/link_decode.cpp): both ends of a link know the key, the frame size, the
// tag length, the stream and the plan; the session travels in the frames.
#pragma once

#include <cstdint>

#include "qx_link.h"

namespace link_setup {

inline constexpr uint8_t kKey[16] = {0x3c, 0x91, 0x0e, 0x57, 0xa2, 0x6b, 0xd4, 0x18,
                                     0x7f, 0xc3, 0x25, 0xe9, 0x40, 0x8d, 0xb6, 0x12};

inline constexpr uint32_t kFrame = QX_LINK_DEFAULT_FRAME;      // 32-byte modem frames
inline constexpr uint32_t kTagLen = QX_LINK_DEFAULT_TAG_LEN;   // 4
inline constexpr uint16_t kStreamId = 0;                       // the 3-byte header
inline constexpr uint32_t kPayload = kFrame - QX_LINK_HEADER - kTagLen;  // 25 bytes per symbol
inline constexpr uint64_t kSession = 0x0000000100000001u;     // this image's (only) run

// The channel the plan is made for: 10 % of frames lost, independently, and 99.9 % of groups
// rebuilt.
inline constexpr qx_link_channel kChannel = {QX_LINK_DEFAULT_LOSS_PPM, QX_LINK_DEFAULT_BURST_MILLI,
                                             QX_LINK_DEFAULT_DELIVERY_PPM};

// The plan: qx_link_settle settles these options (kFrame, kTagLen, kBatchBytes, kChannel, the
// repair planned) to 214 source and 41 repair frames per group. The planner needs about 4 KiB of
// stack, more than the Cortex-M0's region, so the firmware carries the answer, and the host
// decoder settles the same options and refuses a firmware whose plan differs. A sender keeps one running row per repair frame: 41 * 25 = 1025 bytes, which
// the 16 KiB of the Cortex-M0 hold beside the 8k model object, so the groups may take the most
// efficient size (84 % of the frames carry source data; groups of at most 64 frames would need
// 350 bytes of rows at 77 %).
inline constexpr uint32_t kMaxGroup = QX_LINK_MAX_GROUP;
inline constexpr uint32_t kGroupFrames = 214;
inline constexpr uint32_t kRepair = 41;
inline constexpr uint32_t kRowsBytes = kRepair * kPayload;
// A run that is one short group (a device that wakes for one batch) repeats its session frame
// until its identity went out this often: what the same rule settles for the channel.
inline constexpr uint32_t kSessionCopies = 4;

// Text: each telemetry file is primed on its first whole lines up to 1 KiB and the rest is cut
// into batches of whole lines of at most 512 bytes.
inline constexpr uint32_t kSampleBytes = 1024;
inline constexpr uint32_t kBatchBytes = 512;

// Line prefixes of the firmware's output that the host decoder reads.
//   "[PLAN] max_group group_frames repair"
//   "[BATCH] seq text sample_len offset len crc32": a batch of telemetry file `text` (0, 1), its
//       bytes [offset, offset + len) primed on the file's first sample_len bytes; crc32 of them
//   "[FRAME] hex": one frame as it goes on air, in order
//   "[AIR] plain_bytes frames frame_bytes": the totals
inline constexpr const char *kPlanLine = "[PLAN] ";
inline constexpr const char *kBatchLine = "[BATCH] ";
inline constexpr const char *kFrameLine = "[FRAME] ";
inline constexpr const char *kAirLine = "[AIR] ";

}  // namespace link_setup
