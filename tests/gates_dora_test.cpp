// DORA vendor gate: the ISO 17442 identifier check, the routing of a vendor and of a register
// line. (How lines are cut and scanned is checked with the dora-check command's tests.)
#include "cvn_gates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Real identifiers from the public LEI records; each was checked with ISO 7064 MOD 97-10
// (letters as 10..35, the 20-character number mod 97 is 1) outside this code.
constexpr const char *kBloomberg = "5493001KJTIIGC8Y1R12";
constexpr const char *kDeutscheBoerse = "529900T8BM49AURSDO55";
constexpr const char *kApple = "HWUPKR0MPOU8FGXBT394";
constexpr const char *kMicrosoft = "INR2EJN1ERAN0W5ZP974";

struct LeiCase {
    const char *lei;
    int32_t expected;
    const char *why;
};
const LeiCase kLeiCases[] = {
    {kBloomberg, 1, "real LEI"},
    {kDeutscheBoerse, 1, "real LEI"},
    {kApple, 1, "real LEI"},
    {kMicrosoft, 1, "real LEI"},
    {"5493001KJTIIGC8Y1R13", 0, "last check digit raised by one"},
    {"HWUPKR0MPOU8FGXBT349", 0, "check digits swapped"},
    {"HWUPKR0MPOU8FGXBT384", 0, "one check digit changed"},
    {"ABCDEFGHIJKLMNOPQR30", 1, "worked example"},
    {"ABCDEFGHIJKLMNOPQR31", 0, "worked example, check digit changed"},
    {"abcdefghijklmnopqr30", 0, "lower case"},
    {"hwupkr0mpou8fgxbt394", 0, "real LEI in lower case"},
    {"00000000000000000001", 1, "remainder 1 without letters"},
    {"00000000000000000002", 0, "remainder 2"},
    {"00000000000000000098", 1, "98 mod 97 = 1"},
    {"0000000000000000001", 0, "19 characters"},
    {"000000000000000000001", 0, "21 characters"},
    {"HWUPKR0MPOU8FGXBT394 ", 0, "trailing blank"},
    {"HWUPKR0MPOU8FGXBT394\n", 0, "trailing newline"},
    {"HWUPKR0MPOU8FGXBT39\n", 0, "20 characters ending in a newline"},
    {"HWUPKR0MPOU8 GXBT394", 0, "embedded space"},
    {"HWUPKR0MPOU8-FGXBT39", 0, "punctuation"},
    {"HWUPKR0MPOU8\xC3\x84GXBT39", 0, "bytes above 127"},
    {"", 0, "empty"},
    {nullptr, 0, "null"},
};

TEST(DoraLei, Iso17442Check) {
    for (const LeiCase &c : kLeiCases)
        EXPECT_EQ(cvn_dora_verify_lei_iso17442(c.lei), c.expected) << c.why << ": "
                                                                   << (c.lei ? c.lei : "(null)");
}

TEST(DoraLei, ReadsNoFurtherThanOnePastTwentyCharacters) {
    // An unterminated buffer of 21 characters: the check stops at the 21st, inside it.
    std::vector<char> buf(21, '0');
    EXPECT_EQ(cvn_dora_verify_lei_iso17442(buf.data()), 0);
}

TEST(DoraLei, EveryCheckDigitPairButOneFails) {
    // For a fixed 18-character base exactly one of the 100 check-digit pairs passes.
    const std::string base = std::string(kApple).substr(0, 18);
    int passing = 0;
    std::string found;
    for (int cd = 0; cd < 100; ++cd) {
        const std::string lei = base + static_cast<char>('0' + cd / 10) +
                                static_cast<char>('0' + cd % 10);
        if (cvn_dora_verify_lei_iso17442(lei.c_str()) == 1) {
            ++passing;
            found = lei;
        }
    }
    EXPECT_EQ(passing, 1);
    EXPECT_EQ(found, kApple);
}

struct RouteCase {
    const char *lei;
    int32_t active, issued, veto1, veto2;
    int32_t expected;
};
const RouteCase kRouteCases[] = {
    {kMicrosoft, 1, 1, 0, 0, CVN_DORA_APPROVE},
    {kMicrosoft, 1, 0, 0, 0, CVN_DORA_DENY},   // registration lapsed
    {kMicrosoft, 0, 1, 0, 0, CVN_DORA_DENY},   // entity inactive
    {kMicrosoft, 0, 0, 0, 0, CVN_DORA_DENY},
    {kMicrosoft, 1, 1, 1, 0, CVN_DORA_DENY},   // veto 1
    {kMicrosoft, 1, 1, 0, 7, CVN_DORA_DENY},   // veto 2, any non-zero value
    {kMicrosoft, -1, INT32_MIN, 0, 0, CVN_DORA_APPROVE},  // any non-zero flag is true
    {kMicrosoft, 0, 0, 1, 1, CVN_DORA_DENY},
    {"INR2EJN1ERAN0W5ZP975", 1, 1, 0, 0, CVN_DORA_ABSTAIN},
    {"INR2EJN1ERAN0W5ZP975", 0, 0, 1, 1, CVN_DORA_ABSTAIN},
    {"LEI", 1, 1, 0, 0, CVN_DORA_ABSTAIN},  // a header line's first column
    {nullptr, 1, 1, 0, 0, CVN_DORA_ABSTAIN},
};

TEST(DoraRoute, Outcomes) {
    for (const RouteCase &c : kRouteCases)
        EXPECT_EQ(cvn_dora_route_vendor(c.lei, c.active, c.issued, c.veto1, c.veto2), c.expected)
            << (c.lei ? c.lei : "(null)") << " " << c.active << c.issued << c.veto1 << c.veto2;
}

// A line routes like its three fields would; each call refuses what it cannot read or write.
TEST(DoraRegister, LinesAndRefusals) {
    cvn_dora_tally tally{};
    EXPECT_EQ(cvn_dora_tally_line("5493001KJTIIGC8Y1R12\tACTIVE\tISSUED\tEU", &tally), CVN_DORA_APPROVE);
    EXPECT_EQ(cvn_dora_tally_line("5493001KJTIIGC8Y1R12\tACTIVE\tLAPSED", &tally), CVN_DORA_DENY);
    EXPECT_EQ(cvn_dora_tally_line("LEI\tEntity\tRegistration", &tally), CVN_DORA_ABSTAIN);
    EXPECT_EQ(cvn_dora_tally_line("5493001KJTIIGC8Y1R12\tACTIVE", &tally), CVN_DORA_NOT_VENDOR);
    EXPECT_EQ(tally.total, 3u);
    EXPECT_EQ(tally.approve + 10 * tally.deny + 100 * tally.abstain, 111u);

    cvn_dora_reader reader;
    cvn_dora_fields fields;
    const cvn_dora_tally before = tally;
    const struct {
        const char *what;
        int32_t status;
    } refused[] = {
        {"reader init", cvn_dora_reader_init(nullptr)},
        {"push", cvn_dora_reader_push(nullptr, 'x')},
        {"finish", cvn_dora_reader_finish(nullptr)},
        {"scan without line", cvn_dora_scan_line(nullptr, &fields)},
        {"scan without fields", cvn_dora_scan_line("a\tb\tc", nullptr)},
        {"route without line", cvn_dora_route_line(nullptr)},
        {"tally without line", cvn_dora_tally_line(nullptr, &tally)},
        {"tally without tally", cvn_dora_tally_line("a\tb\tc", nullptr)},
        {"buffer without tally", cvn_dora_tally_buffer(reinterpret_cast<const uint8_t *>("a"), 1, nullptr)},
        {"buffer without data", cvn_dora_tally_buffer(nullptr, 1, &tally)},
    };
    for (const auto &c : refused) EXPECT_EQ(c.status, CVN_EINVAL) << c.what;
    EXPECT_EQ(tally.total, before.total);
    EXPECT_EQ(cvn_dora_tally_buffer(nullptr, 0, &tally), 0);
    ASSERT_EQ(cvn_dora_reader_init(&reader), 0);
    EXPECT_EQ(cvn_dora_reader_finish(&reader), 0);
}

}  // namespace
