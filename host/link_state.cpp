// link_state.cpp: the files that carry a link's state from one run to the next, and the rules
// that move it. An encoder keeps its session counter (one decimal number), so that every run's
// session is newer than the last; a decoder keeps each stream's newest session and next batch,
// so that a later run refuses replays and does not deliver a batch twice, and the length its
// output had then, so that a run killed between the two is cut back to what the state names.
#include <charconv>
#include <string>

#include "link_host.h"

namespace tessel::link {

namespace {

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    return t;
}

// A whole decimal number of at most `digits` digits, nothing else.
std::optional<uint64_t> decimal(std::string_view t, std::size_t digits) {
    if (t.empty() || t.size() > digits) return std::nullopt;
    for (const char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<uint64_t> parse_session_counter(std::string_view text) { return decimal(trimmed(text), 19); }

std::string session_counter_text(uint64_t session) { return std::to_string(session) + "\n"; }

uint64_t next_session(std::optional<uint64_t> stored, uint64_t clock_us) {
    return stored && *stored + 1 > clock_us ? *stored + 1 : clock_us;
}

void advance_position(Positions &p, uint16_t id, uint64_t session, uint32_t seq, bool compact) {
    Position &q = p[id];
    if (!compact || session > q.session || (session == q.session && seq + 1 > q.next_seq)) {
        q.session = session;
        q.next_seq = compact ? seq + 1 : (seq + 1) & 0xFFFFu;
    }
}

void advance_position(Positions &p, const qx_link_batch &b, bool compact) {
    if (b.numbered == 0) return;  // a batch whose number was lost: nothing to move past
    advance_position(p, b.stream_id, b.session, b.seq, compact);
}

void merge_position(Positions &p, uint16_t id, uint64_t session, uint32_t next, bool compact) {
    auto it = p.find(id);
    if (it == p.end()) {
        if (next != UINT32_MAX) p[id] = Position{session, next, std::nullopt};
        else if (session != 0) p[id] = Position{session, 0, std::nullopt};
        return;
    }
    Position &q = it->second;
    if (!compact) {
        if (next != UINT32_MAX) q.next_seq = next;
    } else if (session > q.session) {
        q = Position{session, next != UINT32_MAX ? next : 0, q.out_len};
    } else if (session == q.session && next != UINT32_MAX && next > q.next_seq) {
        q.next_seq = next;
    }
}

std::string positions_text(const Positions &p) {
    std::string text;
    for (const auto &[id, pos] : p) {
        text.append(std::to_string(id)).append(" ").append(std::to_string(pos.session)).append(" ");
        text.append(std::to_string(pos.next_seq));
        if (pos.out_len) text.append(" ").append(std::to_string(*pos.out_len));
        text.append("\n");
    }
    return text;
}

std::optional<Positions> parse_positions(std::string_view text, std::size_t *bad_line) {
    Positions p;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_no;
        if (line.empty()) continue;
        // Three or four numbers between spaces (any number of them).
        std::optional<uint64_t> f[4];
        std::size_t fields = 0;
        bool good = true;
        for (std::size_t at = 0; at < line.size() && good;) {
            if (line[at] == ' ') {
                ++at;
                continue;
            }
            std::size_t stop = line.find(' ', at);
            if (stop == std::string_view::npos) stop = line.size();
            if (fields == 4) good = false;
            else f[fields++] = decimal(line.substr(at, stop - at), 20);
            at = stop;
        }
        if (!good || fields < 3 || !f[0] || !f[1] || !f[2] || (fields == 4 && !f[3]) || *f[0] > 65535 ||
            *f[2] > UINT32_MAX) {
            if (bad_line != nullptr) *bad_line = line_no;
            return std::nullopt;
        }
        p[static_cast<uint16_t>(*f[0])] = Position{*f[1], static_cast<uint32_t>(*f[2]), fields == 4 ? f[3] : std::nullopt};
    }
    return p;
}

}  // namespace tessel::link
