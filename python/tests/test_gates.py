"""tessel.gates: scene receipts, the DORA route of register lines, FuelEU meter checks."""

import pytest

import tessel
from conftest import ROOT
from tessel import gates

KEY = bytes(range(32))


def ramp(width=64, height=64):
    return bytes((37 * i) % 256 for i in range(width * height))


def test_scrubbed_frame_and_receipt():
    frame = ramp()
    rois = [(16, 16, 48, 48)]
    out = gates.scrub_and_seal(KEY, frame, 64, 64, rois)
    # The rectangle becomes four 16 x 16 tiles of their means; every other pixel is kept.
    for y in range(64):
        for x in range(64):
            inside = 16 <= x < 48 and 16 <= y < 48
            want = (129 if x < 32 else 125) if inside else frame[y * 64 + x]
            assert out.frame[y * 64 + x] == want, (x, y)
    assert gates.verify_receipt(KEY, out.frame, 64, 64, rois, out.receipt)
    assert frame == ramp()  # bytes cannot be wiped and are left alone
    raw = bytearray(frame)
    assert gates.scrub_and_seal(KEY, raw, 64, 64, rois) == out
    assert raw == bytearray(len(raw))  # a writable frame is wiped


def test_receipt_refuses_any_change_outside_the_rectangles():
    rois = [(16, 16, 48, 48), (0, 0, 8, 4)]
    out = gates.scrub_and_seal(KEY, ramp(), 64, 64, rois)
    inside = bytearray(out.frame)
    inside[20 * 64 + 20] ^= 0xFF
    assert gates.verify_receipt(KEY, bytes(inside), 64, 64, rois, out.receipt)
    outside = bytearray(out.frame)
    outside[10 * 64 + 10] ^= 1
    changed = [
        (bytes(outside), 64, 64, rois, KEY),
        (out.frame, 32, 128, rois, KEY),
        (out.frame, 64, 64, [(16, 16, 48, 49), (0, 0, 8, 4)], KEY),
        (out.frame, 64, 64, list(reversed(rois)), KEY),
        (out.frame, 64, 64, rois, bytes(32)),
    ]
    for frame, w, h, r, key in changed:
        assert not gates.verify_receipt(key, frame, w, h, r, out.receipt)


def test_register_lines_route_as_dora_check_routes_them():
    lines = (ROOT / "examples" / "vendor_register.tsv").read_text().splitlines(keepends=True)
    verdicts = [gates.route_line(line) for line in lines]
    counted = [v for v in verdicts if v is not None]
    # dora-check prints total=9 | APPROVE=3 | DENY=3 | ABSTAIN=3 for this register.
    assert len(counted) == 9
    assert sorted(v.name for v in counted) == ["ABSTAIN"] * 3 + ["APPROVE"] * 3 + ["DENY"] * 3
    assert gates.route_line("ABCDEFGHIJKLMNOPQR30\tACTIVE\tISSUED\r\n") is gates.Verdict.APPROVE
    assert gates.route_line(b"ABCDEFGHIJKLMNOPQR30\t\tACTIVE\tLAPSED\textra") is gates.Verdict.DENY
    assert gates.route_line("ABCDEFGHIJKLMNOPQR31\tACTIVE\tISSUED") is gates.Verdict.ABSTAIN
    assert gates.route_line("only\ttwo") is None
    assert gates.route_line("") is None
    with pytest.raises(ValueError, match="line"):
        gates.route_line("a\tb\tc\nd\te\tf")


def test_lei_check_and_vendor_route():
    assert gates.verify_lei("ABCDEFGHIJKLMNOPQR30")
    assert gates.verify_lei(b"00000000000000000098")
    for bad in ("ABCDEFGHIJKLMNOPQR31", "abcdefghijklmnopqr30", "0000000000000000001", "ABCDEFGHIJKLMNOPQR30\n"):
        assert not gates.verify_lei(bad)
    lei = "ABCDEFGHIJKLMNOPQR30"
    assert gates.route_vendor(lei, True, True) == gates.Verdict.APPROVE
    assert gates.route_vendor(lei, True, False) == gates.Verdict.DENY
    assert gates.route_vendor(lei, True, True, veto2=True) == gates.Verdict.DENY
    assert gates.route_vendor("ABCDEFGHIJKLMNOPQR31", True, True) == gates.Verdict.ABSTAIN


@pytest.mark.parametrize(
    "meter, reference, flags",
    [
        ([4000 + 80 * i for i in range(32)], [3990 + 80 * i for i in range(32)], 0),
        ([82 * (3990 + 80 * i) // 100 for i in range(32)], [3990 + 80 * i for i in range(32)], gates.MeterFlags.LOW),
        ([500] * 32, [400 + 10 * i for i in range(32)], 7),
        ([100, 200, 300, 150] * 8, [100 + i for i in range(32)], gates.MeterFlags.HIGH | gates.MeterFlags.LOOP),
    ],
)
def test_meter_check_flags(meter, reference, flags):
    assert gates.meter_check(meter, reference) == flags
    assert isinstance(gates.meter_check(meter, reference), gates.MeterFlags)


def test_meter_checks_accept_numpy_arrays():
    np = pytest.importorskip("numpy")
    meter = np.array([500] * 32, dtype=np.int64)
    reference = np.arange(400, 720, 10, dtype=np.int32)
    assert gates.meter_check(meter, reference) == 7
    assert gates.meter_guard(meter, reference) & gates.GuardFlags.FLAT
    with pytest.raises(TypeError, match="meter"):
        gates.meter_check(meter.astype(float), reference)


def test_gap_chain_tells_records_apart():
    start = bytes(32)
    a = gates.chain_gap_record(start, "GAP_START=2026-11-13T10:00:00Z|DUR_S=180|SURROGATE=SFOC_MAX")
    b = gates.chain_gap_record(start, "GAP_START=2026-11-13T10:00:00Z|DUR_S=060|SURROGATE=SFOC_MAX")
    assert len(a) == 32 and a != b
    assert gates.chain_gap_record(start, "") not in (start, a)
    assert gates.chain_gap_record(a, b"x") == gates.chain_gap_record(a, "x")


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: gates.verify_receipt(KEY, ramp(), 64, 63, [], bytes(32)), ValueError, "frame"),
        (lambda: gates.verify_receipt(KEY, ramp(), 0, 64, [], bytes(32)), ValueError, "width"),
        (lambda: gates.verify_receipt(KEY, ramp(), 64, 64, [(1, 2, 3)], bytes(32)), ValueError, "rois"),
        (lambda: gates.verify_receipt(KEY, ramp(), 64, 64, [(1, 2, 3, 70000)], bytes(32)), ValueError, "rois"),
        (lambda: gates.verify_receipt(KEY, ramp(), 64, 64, "rois", bytes(32)), TypeError, "rois"),
        (lambda: gates.verify_receipt(KEY, ramp(), 64, 64, [], bytes(31)), ValueError, "receipt"),
        (lambda: gates.verify_receipt(KEY[:16], ramp(), 64, 64, [], bytes(32)), ValueError, "key"),
        (lambda: gates.scrub_and_seal(KEY, "pixels", 2, 3, []), TypeError, "frame"),
        (lambda: gates.verify_lei(20), TypeError, "lei"),
        (lambda: gates.meter_check([1] * 15, [1] * 15), ValueError, "meter"),
        (lambda: gates.meter_check([1] * 16, [1] * 17), ValueError, "reference"),
        (lambda: gates.meter_check([1] * 15 + [-1], [1] * 16), ValueError, "meter"),
        (lambda: gates.meter_check([1] * 16, [1] * 16, tolerance=501), ValueError, "tolerance"),
        (lambda: gates.meter_check([1] * 16, [1] * 16, tolerance=9), ValueError, "tolerance"),
        (lambda: gates.meter_check([1] * 16, [2**31] * 16), ValueError, "reference"),
        (lambda: gates.meter_check("1" * 16, [1] * 16), TypeError, "meter"),
        (lambda: gates.meter_guard([1] * 600, [1] * 600), ValueError, "meter"),
        (lambda: gates.chain_gap_record(bytes(31), "x"), ValueError, "chain"),
        (lambda: gates.chain_gap_record(bytes(32), "a\0b"), ValueError, "text"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()
