// tessel.beacon: sealed beacon messages. A Sender seals with its sequence window; a Receiver
// verifies under the shared key and keeps the replay state of every sender it has heard.
#include <cstring>
#include <map>

#include "args.h"
#include "qx_sos.h"

namespace tessel_py {

namespace {

// Key length in bytes, given to key_arg by both Sender and Receiver.
constexpr std::size_t kKeyLen = 16;
// Largest sealed message: header, the largest accepted payload and the tag. seal() sizes its stack
// buffer with this after refusing any longer payload.
constexpr std::size_t kMaxMessage = QX_SOS_HEADER_LEN + QX_SOS_MAX_PAYLOAD + QX_SOS_TAG_LEN;

// Wraps one qx_sos_ctx. The constructor loads the key and id into it, reserve() and seal() move
// its sequence fields, set_fix() stores the fix that later seals carry, and the read-only
// properties read its fields directly.
class sender {
public:
    // key_arg checks and holds the key. int_arg is given the full unsigned 32-bit range for both
    // numbers, so the casts to uint32_t keep the value unchanged.
    sender(buffer_arg key_obj, integer_arg sender_id_arg, integer_arg first_seq_arg) {
        const auto key = key_arg(key_obj, "key", kKeyLen, false, true);
        const auto id = static_cast<uint32_t>(int_arg(sender_id_arg, "sender_id", 0, 0xFFFFFFFFll));
        const auto first = static_cast<uint32_t>(int_arg(first_seq_arg, "first_seq", 0, 0xFFFFFFFFll));
        qx_sos_init(&ctx_, key->data(), id, first);
    }

    // Zeroes the context the key was loaded into when the Python object is freed.
    ~sender() { std::memset(&ctx_, 0, sizeof ctx_); }

    // Passes the library's result straight through. A result of 0 raises nothing here.
    uint32_t reserve() { return qx_sos_reserve(&ctx_); }

    // The ranges are ±90 and ±180 degrees in units of 1e-7 degree: for example 900000000 is 90.0
    // degrees. aux16 must fit int16 and aux32 must fit uint32.
    void set_fix(integer_arg lat_arg, integer_arg lon_arg, integer_arg aux16_arg,
                 integer_arg aux32_arg) {
        const auto lat = static_cast<int32_t>(int_arg(lat_arg, "lat", -900000000, 900000000));
        const auto lon = static_cast<int32_t>(int_arg(lon_arg, "lon", -1800000000, 1800000000));
        const auto aux16 = static_cast<int16_t>(int_arg(aux16_arg, "aux16", -32768, 32767));
        const auto aux32 = static_cast<uint32_t>(int_arg(aux32_arg, "aux32", 0, 0xFFFFFFFFll));
        // Only a result of 1 counts as stored. Every other result raises ValueError with the
        // no-fix message, the case lat=0, lon=0.
        if (qx_sos_set_fix(&ctx_, lat, lon, aux16, aux32) != 1) {
            raise_value_error("lat and lon must not both be 0 (that is no fix)");
        }
    }

    // Checks the arguments, packs into a stack buffer that advances the context, maps the
    // library's status codes to tessel errors, and copies the r sealed bytes out.
    py::bytes seal(buffer_arg payload_arg, integer_arg flags_arg, integer_arg aux32_arg,
                   bool fix_current) {
        byte_view payload(payload_arg, "payload");
        // The length is checked here, before the library is called, so an oversized payload raises
        // ValueError naming its length instead of a library status.
        if (payload.size() > QX_SOS_MAX_PAYLOAD) {
            raise_value_error("payload must hold at most 301 bytes, not " +
                              std::to_string(payload.size()));
        }
        // Only 0 or 1 is accepted, so flags is a single bit.
        const auto flags = static_cast<uint8_t>(int_arg(flags_arg, "flags", 0, 1));
        const auto aux32 = static_cast<uint32_t>(int_arg(aux32_arg, "aux32", 0, 0xFFFFFFFFll));
        uint8_t out[kMaxMessage];
        // An empty payload is passed as nullptr with length 0, not as a pointer into an empty
        // buffer.
        const int32_t r = qx_sos_pack(&ctx_, flags, aux32, fix_current ? 1 : 0,
                                      payload.size() ? payload.data() : nullptr, payload.size(),
                                      out);
        // The two specific statuses are tested first. Any other non-positive result then raises
        // the generic Error, and a positive r is the sealed length.
        if (r == QX_SOS_EWINDOW) {
            raise_error("WindowFull", "sequence window used up: call reserve() first", r);
        }
        if (r == QX_SOS_EEXHAUST) raise_error("SequenceExhausted", "sequence numbers used up", r);
        if (r <= 0) raise_error("Error", "message could not be sealed", r);
        // Copies exactly r bytes. By the bound docstring that is 39 + len(payload), so a 10-byte
        // payload yields 49 bytes.
        return py::bytes(reinterpret_cast<const char *>(out), static_cast<std::size_t>(r));
    }

    uint32_t sender_id() const { return ctx_.sender_id; }
    // Both values are read from the context at call time, so they reflect every seal() and
    // reserve() made so far.
    uint32_t seq() const { return ctx_.seq; }
    uint32_t seq_limit() const { return ctx_.seq_limit; }

private:
    qx_sos_ctx ctx_{};
};

// Reads 4 bytes little-endian: 01 00 00 00 gives 1, and 00 01 00 00 gives 256. The caller must
// have 4 readable bytes at p.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Verifies with one key-only context and keeps the replay state itself in next_seq_, one entry per
// sender heard. verify() reads and stores that map, state() copies it out, and set_state()
// replaces it.
class receiver {
public:
    receiver(buffer_arg key_obj, state_arg state) {
        const auto key = key_arg(key_obj, "key", kKeyLen, false, true);
        // The sender id and first sequence are 0 here because per-sender sequence state lives in
        // next_seq_, not in the context.
        qx_sos_init(&ctx_, key->data(), 0, 0);
        // With None the map stays empty, so every sender starts at next 0.
        if (!state.is_none()) set_state(state);
    }

    // Zeroes the keyed context when the object is freed.
    ~receiver() { std::memset(&ctx_, 0, sizeof ctx_); }

    py::object verify(buffer_arg message_arg) {
        byte_view msg(message_arg, "message");
        // The sender field is read unverified only to pick its replay counter; the counter is
        // stored back only after the tag has proved the field.
        const uint32_t id = msg.size() >= 9 ? le32(msg.data() + 5) : 0;
        // A message under 9 bytes gets id 0. A sender never heard starts at next 0, so any
        // sequence number passes the replay test for it.
        const auto it = next_seq_.find(id);
        uint32_t next = it == next_seq_.end() ? 0 : it->second;
        qx_sos_msg out{};
        // next goes in by pointer. Whatever it holds after a successful call is the value stored
        // back below.
        const int32_t r = qx_sos_verify_and_unpack(&ctx_, msg.data(), msg.size(), &out, &next);
        if (r == QX_SOS_ETAG) raise_error("Forged", "beacon tag does not match the key", r);
        if (r == QX_SOS_EREPLAY) {
            // The rejected number shown in the message is read from bytes 9 to 12.
            raise_error("Replay", "beacon sequence number " + std::to_string(le32(msg.data() + 9)) +
                                      " is below " + std::to_string(next) + " for sender " +
                                      std::to_string(id),
                        r);
        }
        if (r == QX_SOS_EMALFORMED) raise_error("Malformed", "beacon is malformed", r);
        if (r <= 0) raise_error("Error", "beacon could not be verified", r);
        // Reached only after every raising check, so a refused beacon leaves the map unchanged.
        // The key is the verified out.sender_id, and the first verified beacon from a sender adds
        // its entry.
        next_seq_[out.sender_id] = next;
        // A null payload forces the length to 0, so an empty payload becomes b"".
        const py::bytes payload(reinterpret_cast<const char *>(out.payload),
                                out.payload ? static_cast<std::size_t>(out.payload_len) : 0);
        // The Beacon fields are, in order: flags, sender_id, seq, msg_aux32, fix_aux32, lat, lon,
        // fix_aux16, payload.
        return make_result("Beacon", py::make_tuple(out.flags, out.sender_id, out.seq,
                                                    out.msg_aux32, out.fix_aux32, out.lat,
                                                    out.lon, out.fix_aux16, payload));
    }

    // Builds a new dict on each call, so editing it does not touch the receiver.
    py::dict state() const {
        py::dict d;
        for (const auto &[id, next] : next_seq_) d[py::int_(id)] = py::int_(next);
        return d;
    }

    // Entries are gathered into fresh and swapped in only at the end. A bad key or value therefore
    // raises with the old state still in place.
    void set_state(state_arg state) {
        // Only a real dict passes; any other mapping type raises TypeError.
        if (!PyDict_Check(state.ptr())) raise_type_error("state must be a dict of sender_id: next_seq");
        std::map<uint32_t, uint32_t> fresh;
        for (const auto &[k, v] : py::reinterpret_borrow<py::dict>(state)) {
            fresh[static_cast<uint32_t>(int_arg(k, "state key (sender_id)", 0, 0xFFFFFFFFll))] =
                static_cast<uint32_t>(int_arg(v, "state value (next_seq)", 0, 0xFFFFFFFFll));
        }
        next_seq_ = std::move(fresh);
    }

private:
    qx_sos_ctx ctx_{};
    // Maps sender id to the lowest sequence number still accepted. Being a std::map, state() lists
    // the ids in ascending order.
    std::map<uint32_t, uint32_t> next_seq_;
};

}  // namespace

// Adds the beacon submodule. The Sender's first_seq defaults to 0 and its seal() arguments all
// have defaults, so seal() alone seals an empty beacon with the stored fix marked current.
void register_beacon(py::module_ &parent) {
    py::module_ m = parent.def_submodule("beacon", "Sealed beacon messages.");
    py::class_<sender>(m, "Sender", R"doc(The sealing side of a beacon link.

Sender(key, sender_id, first_seq=0)

key is the 16-byte SipHash-2-4 key shared with the receivers (not all zero).
Sequence numbers are handed out in windows of 64 from first_seq; when a window
is used up, seal() raises tessel.WindowFull until reserve() opens the next.)doc")
        .def(py::init<buffer_arg, integer_arg, integer_arg>(), py::arg("key"),
             py::arg("sender_id"), py::arg("first_seq") = 0)
        .def("reserve", &sender::reserve,
             "Opens the next window of 64 numbers from seq; returns the new limit (0 when the "
             "sequence space is used up).")
        .def("set_fix", &sender::set_fix, py::arg("lat"), py::arg("lon"), py::arg("aux16") = 0,
             py::arg("aux32") = 0,
             "Stores a position fix (lat, lon in 1e-7 degree) that every later beacon carries.")
        .def("seal", &sender::seal, py::arg("payload") = py::bytes(), py::arg("flags") = 0,
             py::arg("aux32") = 0, py::arg("fix_current") = true,
             R"doc(Seals one beacon (39 + len(payload) bytes) and advances seq.

payload holds at most 301 bytes; flags is the sender's own bit (0 or 1); aux32 a
32-bit value of the message; fix_current=False marks the stored fix as stale.
Raises tessel.WindowFull or tessel.SequenceExhausted when no number is free.)doc")
        .def_property_readonly("sender_id", &sender::sender_id, "The sender's identifier.")
        .def_property_readonly("seq", &sender::seq, "Sequence number of the next beacon.")
        .def_property_readonly("seq_limit", &sender::seq_limit,
                               "Beacons can be sealed while seq < seq_limit.");

    // state is bound as both getter and setter: assigning a dict calls set_state and replaces the
    // whole replay state.
    py::class_<receiver>(m, "Receiver", R"doc(The verifying side: the shared key and, per sender,
the lowest sequence number still accepted (its replay state).

Receiver(key, state=None)

state restores a saved Receiver.state (a dict of sender_id: next_seq).)doc")
        .def(py::init<buffer_arg, state_arg>(), py::arg("key"), py::arg("state") = py::none())
        .def("verify", &receiver::verify, py::arg("message"),
             R"doc(Verifies one beacon and returns it as a tessel.beacon.Beacon.

Raises tessel.Forged (tag mismatch), tessel.Malformed (layout, ranges, fix rule)
or tessel.Replay (a sequence number already passed for that sender). Only a
verified beacon moves its sender's replay state.)doc")
        .def_property("state", &receiver::state, &receiver::set_state,
                      "Replay state: a dict of sender_id: next_seq (a copy).");
}

}  // namespace tessel_py
