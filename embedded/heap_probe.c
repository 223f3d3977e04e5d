/* Calls malloc on purpose: the firmware's link must refuse this program (see CMakeLists.txt). */
#include <stdlib.h>

int main(void) {
    void *volatile p = malloc(16);
    return p == NULL;
}
