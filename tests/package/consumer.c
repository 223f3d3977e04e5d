/* A program outside the SDK's tree, built against an installed SDK by scripts/package-check.sh:
 * through find_package(CorvaneTessel CONFIG) with CMakeLists.txt here, and through pkg-config.
 * It needs EXPECT_VERSION, the release it was promised, and CONSUMER_GATES when it uses the gates.
 * Each library is called the way a link would exercise it: the erasure code's tagged piece needs
 * SipHash from qx_sos, a link frame needs the erasure code's field and SipHash, the FuelEU gap chain needs BLAKE2b from libsodium. */
#include <stdio.h>
#include <string.h>

#include <qx_fec.h>
#include <qx_link.h>
#include <qx_sos.h>
#include <qxpk_lite.h>
#ifdef CONSUMER_GATES
#include <cvn_gates.h>
#endif

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("consumer: FAILED %s\n", what);
        ++failures;
    }
}

int main(void) {
    static const uint8_t sample[] = "t=12.5,p=1013\nt=12.6,p=1013\n";
    static const uint8_t text[] = "t=12.7,p=1014\nt=12.8,p=1014\n";
    static const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static qxpk_lite_model_8k primed, work;
    static uint8_t stream[64], back[64], piece[64], fec_work[64];
    static qx_fec_dec dec;
    const uint64_t sn = sizeof sample - 1, tn = sizeof text - 1;
    int32_t n;

    check(strcmp(QXPK_LITE_VERSION_STRING, EXPECT_VERSION) == 0 &&
              qxpk_lite_version() == QXPK_LITE_VERSION,
          "qxpk_lite version");
    check(strcmp(QX_FEC_VERSION_STRING, EXPECT_VERSION) == 0 && qx_fec_version() == QX_FEC_VERSION,
          "qx_fec version");
    check(strcmp(QX_SOS_VERSION_STRING, EXPECT_VERSION) == 0 && qx_sos_version() == QX_SOS_VERSION,
          "qx_sos version");

    /* Engine: a primed 8k round trip. */
    qxpk_lite_prime_8k(&primed, sample, sn);
    n = qxpk_lite_compress_8k(&primed, &work, sample, sn, 1, text, tn, stream, sizeof stream);
    check(n > 0 && qxpk_lite_decompress_8k(&primed, &work, sample, sn, stream, (uint64_t)n, back,
                                           sizeof back) == (int32_t)tn &&
              memcmp(back, text, tn) == 0,
          "engine round trip");

    /* SipHash-2-4's published vector for the empty message under key 00..0f. */
    check(qx_sos_siphash24(key, NULL, 0, NULL) == 0x726fdb47dd0e0e31ull, "SipHash-2-4 vector");

    /* Erasure code: one tagged piece rebuilds a one-block message. */
    n = qx_fec_piece(key, 1, 1, text, tn, 1, 0, piece, sizeof piece);
    qx_fec_dec_init(&dec, fec_work, sizeof fec_work);
    check(n > 0 && qx_fec_dec_add(&dec, key, piece, (uint64_t)n) == 1 &&
              qx_fec_dec_output(&dec, back, sizeof back) == (int32_t)tn &&
              memcmp(back, text, tn) == 0,
          "erasure code round trip");

    /* Link: a compact sender's first frame, a session frame of 3 + 19 + 4 bytes. */
    {
        static qx_link_tx tx;
        static qx_link_tx_config cfg;
        static uint8_t rows[32], frame[32];
        check(strcmp(QX_LINK_VERSION_STRING, EXPECT_VERSION) == 0 &&
                  qx_link_version() == QX_LINK_VERSION,
              "qx_link version");
        cfg.wire = QX_LINK_WIRE_COMPACT;
        cfg.frame = 32;
        cfg.tag_len = 4;
        cfg.group_frames = 8;
        cfg.repair = 1;
        cfg.session = 1;
        check(qx_link_tx_init(&tx, key, &cfg, rows, sizeof rows) == 0 &&
                  qx_link_tx_batch(&tx, text, tn) == 2 &&
                  qx_link_tx_next(&tx, frame, sizeof frame) == 26 && frame[0] == 0xC2,
              "link frames");
    }

#ifdef CONSUMER_GATES
    {
        static uint8_t chain[32];
        check(strcmp(CVN_GATES_VERSION_STRING, EXPECT_VERSION) == 0 &&
                  cvn_gates_version() == CVN_GATES_VERSION,
              "cvn_gates version");
        check(cvn_dora_route_vendor("HWUPKR0MPOU8FGXBT394", 1, 1, 0, 0) == CVN_DORA_APPROVE,
              "DORA route");
        check(cvn_fueleu_chain_gap_record(chain, "GAP") == 0 && chain[0] != 0, "FuelEU gap chain");
    }
#endif

    if (failures != 0) return 1;
    printf("consumer: Corvane Tessel %s, %s\n", QXPK_LITE_VERSION_STRING,
#ifdef CONSUMER_GATES
           "with the gates"
#else
           "without the gates"
#endif
    );
    return 0;
}
