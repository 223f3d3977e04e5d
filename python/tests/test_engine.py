"""tessel.Model and tessel.crc32 against the engine's known-answer streams."""

import concurrent.futures
import functools

import pytest

import tessel
from conftest import ROOT, SHARED, read_tsv

VECTOR_FILES = [
    ROOT / "tests" / "vectors" / "lite_streams.tsv",
    SHARED / "vectors" / "engine_streams.tsv",
]


def vector_rows():
    for path in VECTOR_FILES:
        if not path.is_file():
            yield pytest.param(None, marks=pytest.mark.skip(reason=f"{path} is absent"), id=path.name)
            continue
        for i, row in enumerate(read_tsv(path)):
            yield pytest.param(row, id=f"{path.name}:{i + 2}")


@functools.lru_cache(maxsize=None)
def primed(profile: str, sample_hex: str) -> tessel.Model:
    return tessel.Model(profile, None if sample_hex == "-" else bytes.fromhex(sample_hex))


@pytest.mark.parametrize("row", vector_rows())
def test_streams_equal_the_known_answers_both_ways(row):
    sample = row.get("sample_hex", row.get("sample"))
    message = bytes.fromhex(row.get("message_hex", row.get("message")))
    stream = bytes.fromhex(row.get("stream_hex", row.get("stream")))
    model = primed(row["profile"], sample)
    assert model.compress(message, tag=int(row["tag"])) == stream
    assert model.decompress(stream) == message


def test_model_keeps_the_sample_it_needs():
    big = bytes(range(256)) * 400  # 102400 bytes: the model trains on the last 65536
    model = tessel.Model("16k", big)
    assert model.sample_crc == tessel.crc32(big)
    assert model.sample_len == 65536
    assert tessel.Model("8k").sample_crc == 0
    assert tessel.Model("8k", b"").sample_len == 0
    # The caller's buffer may change after priming: the model holds its own copy.
    buf = bytearray(b"$SDDPT,12.2,0.5,*4F\n" * 20)
    model = tessel.Model("full", buf)
    stream = model.compress(b"$SDDPT,12.3,0.5,*4E\n")
    buf[:] = b"x" * len(buf)
    assert model.decompress(stream) == b"$SDDPT,12.3,0.5,*4E\n"


def test_crc32_known_value_and_continuation():
    assert tessel.crc32(b"123456789") == 0xCBF43926
    assert tessel.crc32(b"56789", tessel.crc32(b"1234")) == 0xCBF43926
    assert tessel.crc32(b"", 0x1234) == 0x1234
    assert tessel.crc32(memoryview(b"123456789")) == 0xCBF43926


def _stored_abc() -> bytes:
    return bytes.fromhex("d003ae470957616263")


@pytest.fixture(scope="module")
def link(ctd_text):
    sample, batch = ctd_text[:2048], ctd_text[2048:2648]
    model = tessel.Model("8k", sample)
    return model, batch, model.compress(batch)


def flip(data: bytes, pos: int) -> bytes:
    return data[:pos] + bytes([data[pos] ^ 0x10]) + data[pos + 1:]


@pytest.mark.parametrize(
    "make, error, status",
    [
        (lambda m, s, b: b"", tessel.NotAStream, -1),
        (lambda m, s, b: s[:5], tessel.Truncated, -1),
        (lambda m, s, b: b"\x50" + s[1:], tessel.NotAStream, -2),
        (lambda m, s, b: tessel.Model("full", b"x" * 2048).compress(b), tessel.WrongProfile, -2),
        (lambda m, s, b: tessel.Model("16k").compress(b), tessel.WrongProfile, -2),
        (lambda m, s, b: s[:2] + b"\xff\xff\xff" + s[5:], tessel.Damaged, -3),
        (lambda m, s, b: s[:6], tessel.Truncated, -3),  # check field cut short
        (lambda m, s, b: s[:8], tessel.Truncated, None),  # coded header without payload
        # A coded payload carries no length of its own: cut inside it, the stream fails its check.
        (lambda m, s, b: s[:9], tessel.WrongSample, -4),
        (lambda m, s, b: flip(s, 20), tessel.WrongSample, -4),
        (lambda m, s, b: tessel.Model("8k", b"y" * 2048).compress(b), tessel.WrongSample, -4),
        (lambda m, s, b: _stored_abc()[:-1], tessel.Truncated, -4),  # stored payload cut short
        (lambda m, s, b: _stored_abc() + b"d", tessel.Damaged, None),  # longer than its length
        (lambda m, s, b: flip(_stored_abc(), 8), tessel.WrongSample, -4),
    ],
    ids=["empty", "5 bytes", "kind", "full profile", "16k profile", "length field",
         "check cut", "coded header only", "coded cut", "coded bit", "other sample", "stored cut",
         "stored too long", "stored bit"],
)
def test_refused_streams_raise_their_error_with_the_status(link, make, error, status):
    model, batch, stream = link
    bad = make(model, stream, batch)
    with pytest.raises(error) as info:
        model.decompress(bad)
    if status is not None:
        assert info.value.status == status
    assert isinstance(info.value, tessel.CorruptStream)
    # Each refusal is exactly one of the kinds; a failed check is also a kind of damage.
    kinds = [tessel.NotAStream, tessel.Truncated, tessel.WrongProfile, tessel.WrongSample]
    assert sum(type(info.value) is k for k in kinds + [tessel.Damaged]) == 1
    assert isinstance(info.value, tessel.Damaged) == (error in (tessel.Damaged, tessel.WrongSample))


@pytest.mark.parametrize(
    "function, parameter, shown",
    [
        (lambda: tessel.Model.compress, "data", "bytes | bytearray | memoryview"),
        (lambda: tessel.Model.compress, "tag", "int"),
        (lambda: tessel.Model.decompress, "stream", "bytes | bytearray | memoryview"),
        (lambda: tessel.crc32, "crc", "int"),
        (lambda: tessel.fec.pieces, "key", "bytes | bytearray | memoryview | None"),
        (lambda: tessel.fec.Decoder.add, "piece", "bytes | bytearray | memoryview"),
        (lambda: tessel.beacon.Sender.seal, "payload", "bytes | bytearray | memoryview"),
        (lambda: tessel.gates.route_line, "line", "str | bytes | bytearray | memoryview"),
        (lambda: tessel.gates.meter_check, "meter", "collections.abc.Sequence[int]"),
    ],
)
def test_signatures_show_the_types_taken(function, parameter, shown):
    parameters = function().__doc__.splitlines()[0].split(" -> ")[0]
    assert f"{parameter}: {shown}" in parameters
    assert "handle" not in parameters and "object" not in parameters


def test_stored_streams_decode_in_every_profile_without_a_sample():
    for profile in ("8k", "16k", "full"):
        assert tessel.Model(profile).decompress(_stored_abc()) == b"abc"


def test_stream_length_limits(link):
    model, _, _ = link
    longest = b"7" * 65535
    assert model.decompress(model.compress(longest)) == longest
    assert model.compress(b"A", tag=15)[0] == 0xDF  # a 1-byte message is stored; tag in the low nibble


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda m: m.compress("text"), TypeError, "data"),
        (lambda m: m.compress(None), TypeError, "data"),
        (lambda m: m.compress(12), TypeError, "data"),
        (lambda m: m.compress(b""), ValueError, "data"),
        (lambda m: m.compress(b"x" * 65536), ValueError, "data"),
        (lambda m: m.compress(b"x", tag=16), ValueError, "tag"),
        (lambda m: m.compress(b"x", tag=-1), ValueError, "tag"),
        (lambda m: m.compress(b"x", tag="1"), TypeError, "tag"),
        (lambda m: m.decompress("e0 00"), TypeError, "stream"),
        (lambda m: tessel.Model("9k"), ValueError, "profile"),
        (lambda m: tessel.Model(8), TypeError, "profile"),
        (lambda m: tessel.Model("8k", "sample text"), TypeError, "sample"),
        (lambda m: tessel.crc32("abc"), TypeError, "data"),
        (lambda m: tessel.crc32(b"abc", -1), ValueError, "crc"),
    ],
)
def test_bad_arguments_name_the_argument(link, call, error, name):
    with pytest.raises(error, match=name):
        call(link[0])


def test_one_model_shared_by_threads_gives_the_serial_results(ctd_text):
    model = tessel.Model("full", ctd_text[:2048])
    batches = [ctd_text[2048 + 37 * i: 2048 + 37 * i + 300 + i] for i in range(64)]
    streams = [model.compress(b, tag=i % 16) for i, b in enumerate(batches)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        again = list(pool.map(model.compress, batches, [i % 16 for i in range(64)]))
        decoded = list(pool.map(model.decompress, streams * 4))
    assert again == streams
    assert decoded == batches * 4
