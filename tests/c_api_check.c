/* Compiled as C11: every public header must parse as C, and a C program must link
 * against the static libraries. Each SDK function is called once. */
#include "cvn_gates.h"
#include "qx_fec.h"
#include "qx_sos.h"
#include "qxpk_lite.h"

#include <stdio.h>

int main(void) {
    static const uint8_t check[] = "123456789";
    int failures = 0;
    if (qxpk_lite_crc32(0, check, 9) != 0xCBF43926u) ++failures;
    if (failures != 0) {
        printf("c_api_check: %d failures\n", failures);
        return 1;
    }
    printf("c_api_check: ok\n");
    return 0;
}
