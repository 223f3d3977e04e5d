// tessel.gates: scene receipts of scrubbed frames, the DORA vendor route, the FuelEU meter
// checks and gap chain.
#include <vector>

#include "args.h"
#include "cvn_gates.h"

namespace tessel_py {

namespace {

// Both the receipt key and the receipt are exactly 32 bytes; key_arg is given these lengths for
// the key and receipt arguments.
constexpr std::size_t kReceiptKeyLen = 32;
constexpr std::size_t kReceiptLen = 32;

// Converts the Python rectangles into cvn_roi values, keeping their order, which the receipt
// depends on. Strings and bytes are refused first: both are sequences and would otherwise be read
// item by item. An empty sequence gives an empty vector.
std::vector<cvn_roi> rois_arg(py::handle obj) {
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) {
        raise_type_error("rois must be a sequence of (x0, y0, x1, y1)");
    }
    PyObject *seq = PySequence_Fast(obj.ptr(), "");
    if (seq == nullptr) {
        PyErr_Clear();
        raise_type_error("rois must be a sequence of (x0, y0, x1, y1)");
    }
    // Stealing the new reference into a py::object releases it even when a raise_* call below
    // throws.
    py::object owner = py::reinterpret_steal<py::object>(seq);
    std::vector<cvn_roi> rois;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        const std::string name = "rois[" + std::to_string(i) + "]";
        py::handle item = PySequence_Fast_GET_ITEM(seq, i);
        PyObject *four = PySequence_Fast(item.ptr(), "");
        // A null result (the item is not a sequence) and a sequence of the wrong length both end
        // here; Py_XDECREF handles the null case before the error is raised.
        if (four == nullptr || PySequence_Fast_GET_SIZE(four) != 4) {
            Py_XDECREF(four);
            PyErr_Clear();
            raise_value_error(name + " must be four integers (x0, y0, x1, y1)");
        }
        py::object four_owner = py::reinterpret_steal<py::object>(four);
        uint16_t v[4];
        for (Py_ssize_t j = 0; j < 4; ++j) {
            // The 0 to 65535 range makes the uint16_t cast exact; errors name the item as rois[i],
            // so a bad coordinate in the third rectangle reports rois[2].
            v[j] = static_cast<uint16_t>(int_arg(PySequence_Fast_GET_ITEM(four, j), name.c_str(), 0, 65535));
        }
        rois.push_back(cvn_roi{v[0], v[1], v[2], v[3]});
    }
    return rois;
}

struct frame_size {
    uint32_t width;
    uint32_t height;
};

// Both sides must be at least 1, and their product must equal the buffer length. The product is
// formed in 64 bits so that two large 32-bit sides cannot wrap around. For example, 640 by 480
// needs exactly 307200 bytes, and a 307199-byte frame is refused with both numbers in the message.
frame_size frame_size_arg(py::handle width_arg, py::handle height_arg, std::size_t frame_len) {
    const auto w = static_cast<uint32_t>(int_arg(width_arg, "width", 1, 0xFFFFFFFFll));
    const auto h = static_cast<uint32_t>(int_arg(height_arg, "height", 1, 0xFFFFFFFFll));
    if (static_cast<uint64_t>(w) * h != frame_len) {
        raise_value_error("frame must hold width * height = " +
                          std::to_string(static_cast<uint64_t>(w) * h) + " bytes, not " +
                          std::to_string(frame_len));
    }
    return {w, h};
}

// Every argument is converted while the GIL is held, because each conversion touches Python
// objects. The library's status then maps three ways: 0 is a match, CVN_GDPR_MISMATCH is a clean
// False, and any other status raises an Error that carries the code.
bool verify_receipt(buffer_arg key_obj, buffer_arg frame_arg, integer_arg width_arg,
                    integer_arg height_arg, rois_seq_arg rois_obj, buffer_arg receipt_obj) {
    const auto key = key_arg(key_obj, "key", kReceiptKeyLen, false, false);
    byte_view frame(frame_arg, "frame");
    const frame_size size = frame_size_arg(width_arg, height_arg, frame.size());
    const std::vector<cvn_roi> rois = rois_arg(rois_obj);
    const auto receipt = key_arg(receipt_obj, "receipt", kReceiptLen, false, false);
    int32_t r;
    {
        py::gil_scoped_release unlocked;
        // An empty rectangle list is passed as a null pointer with a count of 0, not as the data
        // pointer of an empty vector.
        r = cvn_gdpr_verify_receipt_u8(key->data(), frame.data(), size.width, size.height,
                                       rois.empty() ? nullptr : rois.data(), rois.size(),
                                       receipt->data());
    }
    if (r == 0) return true;
    if (r == CVN_GDPR_MISMATCH) return false;
    raise_error("Error", "receipt could not be checked", r);
}

py::object scrub_and_seal(buffer_arg key_obj, buffer_arg frame_arg, integer_arg width_arg,
                          integer_arg height_arg, rois_seq_arg rois_obj) {
    const auto key = key_arg(key_obj, "key", kReceiptKeyLen, false, false);
    // A writable frame is scrubbed from, and wiped, in place of a copy; bytes cannot be wiped.
    const bool writable = is_writable_buffer(frame_arg);
    byte_view frame(frame_arg, "frame", writable);
    const frame_size size = frame_size_arg(width_arg, height_arg, frame.size());
    const std::vector<cvn_roi> rois = rois_arg(rois_obj);
    // The library writes through src, so a read-only frame (bytes) gets a private copy for it to
    // alter, and the caller's object is left untouched.
    std::vector<uint8_t> copy;
    uint8_t *src = frame.mutable_data();
    if (!writable) {
        copy.assign(frame.data(), frame.data() + frame.size());
        src = copy.data();
    }
    // The output bytes object is allocated at the frame's size before the GIL is released, and the
    // library fills it in place.
    py::bytes scrubbed = new_bytes(frame.size());
    uint8_t receipt[kReceiptLen];
    int32_t r;
    {
        py::gil_scoped_release unlocked;
        r = cvn_gdpr_scrub_and_seal_u8(key->data(), src, bytes_data(scrubbed), size.width,
                                       size.height, rois.empty() ? nullptr : rois.data(),
                                       rois.size(), receipt);
    }
    // Any nonzero status raises, so a Scrubbed result is only built from a fully written frame and
    // receipt.
    if (r != 0) raise_error("Error", "frame could not be scrubbed", r);
    // Returns Scrubbed(scrubbed, receipt); the receipt is copied from the stack array into a
    // 32-byte bytes object.
    return make_result("Scrubbed",
                       py::make_tuple(scrubbed, py::bytes(reinterpret_cast<const char *>(receipt),
                                                          kReceiptLen)));
}

bool verify_lei(text_or_bytes_arg lei_obj) {
    const std::string lei = text_arg(lei_obj, "lei");
    // Only a result of exactly 1 counts as passing; every other value the library returns gives
    // False.
    return cvn_dora_verify_lei_iso17442(lei.c_str()) == 1;
}

py::object route_vendor(text_or_bytes_arg lei_obj, bool active, bool issued, bool veto1, bool veto2) {
    const std::string lei = text_arg(lei_obj, "lei");
    // The library's verdict integer is wrapped, unchanged, into a one-field Verdict result.
    return make_result("Verdict", py::make_tuple(cvn_dora_route_vendor(
                                      lei.c_str(), active, issued, veto1, veto2)));
}

// Feeds the text one character at a time to the same line reader the register file is read with. A
// push returning 1 marks a complete line, and any character after that point is refused. So
// "LEI\tA\tB\n" is accepted, since the break is the last character, but "a\nb" raises.
py::object route_line(text_or_bytes_arg line_obj) {
    const std::string text = text_arg(line_obj, "line");
    cvn_dora_reader reader;
    cvn_dora_reader_init(&reader);
    bool complete = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (complete) raise_value_error("line must be one line (it holds a line break)");
        complete = cvn_dora_reader_push(&reader, text[i]) == 1;
    }
    // A text with no line break is completed by finish. When finish does not report a line (for
    // example, too few fields), None is returned without routing.
    if (!complete && cvn_dora_reader_finish(&reader) != 1) return py::none();
    const int32_t verdict = cvn_dora_route_line(reader.line);
    // Lines the router classes as not a vendor give None, like lines that never formed.
    if (verdict == CVN_DORA_NOT_VENDOR) return py::none();
    return make_result("Verdict", py::make_tuple(verdict));
}

// Checks everything the library call relies on before calling it: equal lengths, 16 to 4096
// readings, a tolerance of 0 or 10 to 500, and no negative reading. A negative library result
// raises; any other result is wrapped as MeterFlags.
py::object meter_check(ints_arg meter_obj, ints_arg reference_obj, integer_arg tol_obj) {
    const std::vector<int32_t> meter = int32_series_arg(meter_obj, "meter");
    const std::vector<int32_t> reference = int32_series_arg(reference_obj, "reference");
    // int_arg limits the tolerance to 0 to 500 here; the next checks then narrow it further.
    const auto tol = static_cast<int32_t>(int_arg(tol_obj, "tolerance", 0, 500));
    if (meter.size() != reference.size()) {
        raise_value_error("meter and reference must have the same length");
    }
    if (meter.size() < 16 || meter.size() > 4096) {
        raise_value_error("meter must hold 16 to 4096 readings, not " + std::to_string(meter.size()));
    }
    // The range 1 to 9 is refused, so a tolerance of 5 raises while 0 is passed on unchanged, as
    // the message states.
    if (tol != 0 && tol < 10) raise_value_error("tolerance must be 0 (50) or 10 to 500");
    // The first negative value found is reported by series and index, for example meter[3], with
    // meter checked before reference at each index.
    for (std::size_t i = 0; i < meter.size(); ++i) {
        if (meter[i] < 0) raise_value_error("meter[" + std::to_string(i) + "] must not be negative");
        if (reference[i] < 0) {
            raise_value_error("reference[" + std::to_string(i) + "] must not be negative");
        }
    }
    const int32_t r = cvn_fueleu_meter_guard_ex(meter.data(), reference.data(), meter.size(), tol);
    if (r < 0) raise_error("Error", "meter check failed", r);
    return make_result("MeterFlags", py::make_tuple(r));
}

// Unlike meter_check, this only checks the lengths (equal, 16 to 512). Negative readings are
// passed on to the library as they are.
py::object meter_guard(ints_arg meter_obj, ints_arg reference_obj) {
    const std::vector<int32_t> meter = int32_series_arg(meter_obj, "meter");
    const std::vector<int32_t> reference = int32_series_arg(reference_obj, "reference");
    if (meter.size() != reference.size()) {
        raise_value_error("meter and reference must have the same length");
    }
    if (meter.size() < 16 || meter.size() > 512) {
        raise_value_error("meter must hold 16 to 512 readings, not " + std::to_string(meter.size()));
    }
    const int32_t r = cvn_fueleu_meter_guard(meter.data(), reference.data(), meter.size());
    if (r < 0) raise_error("Error", "meter guard failed", r);
    return make_result("GuardFlags", py::make_tuple(r));
}

// The chain argument is 32 bytes. The library writes the next link into that same buffer, and the
// buffer is then returned as new bytes.
py::bytes chain_gap_record(buffer_arg chain_obj, text_or_bytes_arg text_obj) {
    auto chain = key_arg(chain_obj, "chain", 32, false, false);
    const std::string text = text_arg(text_obj, "text");
    // The text reaches the library as a C string, which would end at an embedded NUL, so such text
    // is refused instead of being silently cut short.
    if (text.find('\0') != std::string::npos) raise_value_error("text must not hold a NUL character");
    if (cvn_fueleu_chain_gap_record(chain->data(), text.c_str()) != 0) {
        // A failure raises with the fixed code -2, not a status taken from the library.
        raise_error("Error", "gap record could not be chained", -2);
    }
    return py::bytes(reinterpret_cast<const char *>(chain->data()), chain->size());
}

}  // namespace

// Adds the gates submodule to parent, binding each function above with keyword names and its
// docstring.
void register_gates(py::module_ &parent) {
    py::module_ m = parent.def_submodule("gates", "Application gates: GDPR, DORA, FuelEU.");
    m.def("verify_receipt", &verify_receipt, py::arg("key"), py::arg("frame"), py::arg("width"),
          py::arg("height"), py::arg("rois"), py::arg("receipt"),
          R"doc(True when receipt (32 bytes) is the scene receipt of the scrubbed frame.

key is the 32-byte receipt key; frame holds width * height grey pixels, rows top
to bottom; rois the rectangles (x0, y0, x1, y1), half-open, in the order they
were sealed. False when any pixel outside the rectangles, a rectangle, or a
dimension differs from what was sealed. Compares in constant time.)doc");
    m.def("scrub_and_seal", &scrub_and_seal, py::arg("key"), py::arg("frame"), py::arg("width"),
          py::arg("height"), py::arg("rois"),
          R"doc(Pixelates each rectangle of frame into 16 x 16 tiles of their mean and seals it.

Returns tessel.gates.Scrubbed(frame, receipt). A writable frame (bytearray,
numpy array) is wiped to zeros, as the gate wipes a raw frame; a bytes frame
cannot be wiped and is left as it is.)doc");
    m.def("verify_lei", &verify_lei, py::arg("lei"),
          "True when lei is 20 characters of 0-9 and A-Z passing the ISO 17442 check digits.");
    m.def("route_vendor", &route_vendor, py::arg("lei"), py::arg("active"), py::arg("issued"),
          py::arg("veto1") = false, py::arg("veto2") = false,
          "The DORA verdict of one vendor: ABSTAIN for a failing LEI, else APPROVE when active "
          "and issued and not vetoed, else DENY.");
    m.def("route_line", &route_line, py::arg("line"),
          R"doc(The DORA verdict of one register line, read as dora-check reads it.

The line is tab-separated: LEI, entity status, registration status; further
columns are ignored, a run of tabs counts as one, a trailing line break is
dropped, and only its first 1023 characters are read. Returns a
tessel.gates.Verdict, or None for a line of fewer than three fields.)doc");
    m.def("meter_check", &meter_check, py::arg("meter"), py::arg("reference"),
          py::arg("tolerance") = 0,
          R"doc(FuelEU check of a fuel meter against a reference series.

meter and reference are equal-length sequences (16 to 4096) of readings of 0 to
2**31 - 1 (lists or numpy integer arrays). tolerance in per mille: 0 means 50
(5 %), else 10 to 500. Returns tessel.gates.MeterFlags: FROZEN, LOW, HIGH, LOOP.)doc");
    m.def("meter_guard", &meter_guard, py::arg("meter"), py::arg("reference"),
          R"doc(Pair guard of a fuel meter against a reference (16 to 512 readings).

Returns tessel.gates.GuardFlags: DRIFT when meter - reference - 15 drifts (CUSUM,
slack 12, limit 800), FLAT when either series changes fewer than 8 times.)doc");
    m.def("chain_gap_record", &chain_gap_record, py::arg("chain"), py::arg("text"),
          R"doc(The gap chain after one more record: BLAKE2b-256(chain || text).

Start a chain with 32 zero bytes; a receiver replaying the same records gets the
same value, so any edited record shows.)doc");
}

}  // namespace tessel_py
