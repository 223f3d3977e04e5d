/* Memory of the firmware on an MPS2 board (AN385 Cortex-M3, AN386 Cortex-M4): code and constants
 * in the SSRAM at 0x00000000 that stands in for flash, everything else in the SSRAM at
 * 0x20000000. The lengths are a modest microcontroller's, not the board's 4 MiB each, so that a
 * link that grows past them fails here rather than on a real part. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

/* Room for the deepest call chain; the firmware measures how much of it each call uses. */
STACK_SIZE = 32K;

INCLUDE sections.ld
