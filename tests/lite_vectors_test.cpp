// Conformance vectors: the on-link stream format, checked in both directions.
//
// - ../shared/vectors/engine_streams.tsv: streams from two independent implementations (skipped
//   when absent).
// - tests/vectors/lite_streams.tsv: this repository's own vectors, generated from this
//   implementation once the worked examples of docs/formats.md passed (QXPK_REGEN_VECTORS=1
//   rewrites it; changing it needs a stated reason). It holds the known answer of a marker field
//   followed by a number and the stored stream of "abc", both checked by hand against the format
//   description.
//
// Row format (tab-separated): profile (full, 16k, 8k), tag, priming sample in hex ("-" = none),
// message in hex, expected stream in hex, note. Compress with a destination of message length +
// 64 bytes must give exactly the stream; decompress into a destination of message length must
// give the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace lite_test;

// One parsed row. with_sample records whether the sample column was '-', so that Primed primes
// with no sample rather than an empty one.
struct Row {
    std::string profile;
    int32_t tag = 0;
    bool with_sample = false;
    std::vector<uint8_t> sample, msg, stream;
    std::string note;
};

// Splits each line on tabs. Rows with fewer than 5 columns, and the header (first column
// "profile"), are skipped. A missing file yields no rows, which check_file's minimum count then
// catches. A non-numeric tag makes std::stoi throw.
std::vector<Row> read_rows(const std::string &path) {
    std::vector<Row> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::vector<std::string> c;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, '\t')) c.push_back(x);
        if (c.size() < 5 || c[0] == "profile") continue;
        Row r;
        r.profile = c[0];
        r.tag = std::stoi(c[1]);
        r.with_sample = c[2] != "-";
        if (r.with_sample) r.sample = unhex(c[2]);
        r.msg = unhex(c[3]);
        r.stream = unhex(c[4]);
        r.note = c.size() > 5 ? c[5] : "";
        rows.push_back(std::move(r));
    }
    return rows;
}

// Primes and compresses the way Primed::compress does, into a destination of message plus 64
// bytes, but checks nothing; Regenerate uses it for rows whose stream is not yet known.
template <class P>
int32_t compress_row(const Row &r, std::vector<uint8_t> &out) {
    Primed<P> m(r.with_sample ? &r.sample : nullptr);
    out.assign(r.msg.size() + 64, 0);
    const int32_t n = P::compress(m.primed.get(), m.work.get(), m.sp(), m.sn(), r.tag, r.msg.data(), r.msg.size(),
                                  out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

// Both directions: the stream must equal the row byte for byte, and decompression into exactly
// message-length room must return the message, so an implementation that needs slack in the
// destination fails here.
template <class P>
void check_row(const Row &r, std::size_t index) {
    Primed<P> m(r.with_sample ? &r.sample : nullptr);
    std::vector<uint8_t> out;
    const int32_t n = m.compress(r.msg, out, r.tag);
    EXPECT_EQ(n, static_cast<int32_t>(r.stream.size())) << "row " << index << " " << r.profile << " " << r.note;
    EXPECT_TRUE(out == r.stream) << "row " << index << " " << r.profile << " " << r.note;
    std::vector<uint8_t> back;
    EXPECT_EQ(m.decompress(r.stream, back, r.msg.size()), static_cast<int32_t>(r.msg.size()))
        << "row " << index << " " << r.note;
    EXPECT_TRUE(back == r.msg) << "row " << index << " " << r.note;
}

// Picks the profile type for each row; a profile other than full or 16k must be 8k or the test
// stops. min_rows keeps a truncated or empty file from passing.
void check_file(const std::string &path, std::size_t min_rows) {
    const std::vector<Row> rows = read_rows(path);
    ASSERT_GE(rows.size(), min_rows) << path;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        if (r.profile == "full") {
            check_row<Full>(r, i);
        } else if (r.profile == "16k") {
            check_row<P16k>(r, i);
        } else {
            ASSERT_EQ(r.profile, "8k") << i;
            check_row<P8k>(r, i);
        }
    }
}

// The checking tests and Regenerate share this path, so regeneration rewrites the very file
// OwnStreams reads.
const std::string kOwn = std::string(TESSEL_SOURCE_DIR) + "/tests/vectors/lite_streams.tsv";

TEST(Vectors, SharedEngineStreams) {
    const std::string path = std::string(TESSEL_SHARED_DIR) + "/vectors/engine_streams.tsv";
    if (!std::ifstream(path)) GTEST_SKIP() << path << " absent";
    check_file(path, 100);
}

TEST(Vectors, OwnStreams) {
    // Regenerate rewrites the file in the same run, so its rows may not yet match the fresh
    // output.
    if (std::getenv("QXPK_REGEN_VECTORS") != nullptr) GTEST_SKIP() << "being regenerated";
    check_file(kOwn, 50);
}

// Finds the two hand-checked rows by their content. They stay present only while own_cases still
// lists them and the implementation still gives the same streams.
TEST(Vectors, KnownAnswersAreAmongTheOwnVectors) {
    const std::vector<Row> rows = read_rows(kOwn);
    bool marker_number = false;
    bool abc = false;
    for (const Row &r : rows) {
        marker_number = marker_number || (r.profile == "full" && !r.with_sample && r.tag == 0 &&
                                  str(r.msg) == "a,N/A,b\na,007,b" &&
                                  tohex(r.stream) == "e00f6cad6cfd4f69c8cf16eb685e8f0fa6");
        abc = abc || (str(r.msg) == "abc" && tohex(r.stream) == "d003ae470957616263");
    }
    EXPECT_TRUE(marker_number);
    EXPECT_TRUE(abc);
}

// ---- Generation (QXPK_REGEN_VECTORS=1) ----

std::vector<Row> own_cases() {
    // Builds rows without streams; Regenerate fills each stream in by compressing. The first two
    // rows are the known answers checked above.
    std::vector<Row> cases;
    auto add = [&](const std::string &profile, int32_t tag, const std::vector<uint8_t> *sample, std::vector<uint8_t> msg,
                   const std::string &note) {
        Row r;
        r.profile = profile;
        r.tag = tag;
        r.with_sample = sample != nullptr;
        if (sample != nullptr) r.sample = *sample;
        r.msg = std::move(msg);
        r.note = note;
        cases.push_back(std::move(r));
    };
    add("full", 0, nullptr, vec("a,N/A,b\na,007,b"), "marker field then number, known answer");
    add("full", 0, nullptr, vec("abc"), "stored stream of abc");
    const std::string dir = std::string(TESSEL_SOURCE_DIR) + "/tests/vectors/";
    const char *profiles[] = {"full", "16k", "8k"};
    int32_t tag = 0;
    for (const char *file : {"nmea-mixed.txt", "ctd-csv.txt"}) {
        const std::vector<uint8_t> text = read_file(dir + file);
        // The largest slice ends at byte 5000, so a file needs at least 6000 bytes. Shorter or
        // unreadable files are skipped, which lowers the row count.
        if (text.size() < 6000) continue;
        for (const char *p : profiles) {
            // The sample is the first pre bytes and the message the next batch bytes, so the
            // message carries on where the priming text stopped; pre 0 means no sample at all.
            for (std::size_t pre : {0u, 300u, 2048u}) {
                for (std::size_t batch : {148u, 600u}) {
                    const std::vector<uint8_t> sample(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pre));
                    std::vector<uint8_t> msg(text.begin() + static_cast<std::ptrdiff_t>(pre),
                                             text.begin() + static_cast<std::ptrdiff_t>(pre + batch));
                    // tag++ % 16 cycles the tag through 0..15 across the file rows.
                    add(p, tag++ % 16, pre != 0 ? &sample : nullptr, std::move(msg),
                        std::string(file) + " sample=" + std::to_string(pre) + " batch=" + std::to_string(batch));
                }
            }
            // One larger row per file and profile: 4000 bytes after a 1000-byte sample, with tag
            // 7.
            const std::vector<uint8_t> sample(text.begin(), text.begin() + 1000);
            add(p, 7, &sample, std::vector<uint8_t>(text.begin() + 1000, text.begin() + 5000),
                std::string(file) + " sample=1000 batch=4000");
        }
    }
    // A short priming sample for the edge messages; each edge is added once unprimed with a
    // cycling tag, and once primed with this sample at tag 0.
    const std::vector<uint8_t> small = vec("x=1,y=2\nT=12.5C\n");
    std::string many;
    // 25 numbers on one line pass the 24-token limit; wide builds a 172-byte line.
    for (int k = 0; k < 25; ++k) many += std::to_string(k * 3) + ";";
    std::string wide = "a" + std::string(170, '_') + "1";
    // The edges reuse the tokenizer's cases: signs and negative zero, changing widths and
    // decimals, markers in a number column, the 19- and 18-digit limits, and keys repeated across
    // lines.
    const std::string edges[] = {
        "A", "A\n", "\n", "7\n7\n", "x=5\nx=+5\nx=+6\nx=-0\nx=+0",
        "v=10\nv=20\nv=30\nv=40\nv=41", "a,11.4\na,11.42\na,11.4", "x   12.5\nx  123.5\nx 1234.5",
        "x,5\nx,N/A\nx,6\nx,---\nx,?\nx,**", many + "\n" + many, wide + "\n" + wide,
        "0012.50,-0.0,+7,1234567890123456789,123456789012345678\n0012.51,-0.0,+8,1,123456789012345679",
        "A=1\nB=1\nC=1\nA=2\nB=2\nC=2\nD=1\nA=3", "T=12.5C 5-3 --5 12. 12.a NA N/A null None\nT=12.6C 5-4 --5 12. 12.a NA N/A null None",
    };
    for (const char *p : profiles) {
        // Edge tags start at 3 and run on across the edges, taken modulo 16.
        int32_t t = 3;
        for (const std::string &e : edges) {
            add(p, t % 16, nullptr, vec(e), "edge");
            add(p, 0, &small, vec(e), "edge, small sample");
            ++t;
        }
    }
    return cases;
}

// Runs only with QXPK_REGEN_VECTORS set. std::ofstream truncates kOwn, and each row is then
// compressed with its profile and written as hex, under the header line that read_rows skips.
TEST(Vectors, Regenerate) {
    if (std::getenv("QXPK_REGEN_VECTORS") == nullptr) GTEST_SKIP() << "set QXPK_REGEN_VECTORS=1 to rewrite " << kOwn;
    std::ofstream f(kOwn);
    f << "profile\ttag\tsample\tmessage\tstream\tnote\n";
    for (const Row &r : own_cases()) {
        std::vector<uint8_t> out;
        int32_t n = 0;
        if (r.profile == "full") n = compress_row<Full>(r, out);
        if (r.profile == "16k") n = compress_row<P16k>(r, out);
        if (r.profile == "8k") n = compress_row<P8k>(r, out);
        // A failed compression stops generation instead of writing a row with an empty stream.
        ASSERT_GT(n, 0) << r.note;
        f << r.profile << '\t' << r.tag << '\t' << (r.with_sample ? tohex(r.sample) : "-") << '\t' << tohex(r.msg)
          << '\t' << tohex(out) << '\t' << r.note << '\n';
    }
}

}  // namespace
