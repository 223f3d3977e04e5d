/* Memory of the firmware on an nRF51 board (BBC micro:bit, Cortex-M0): 256 KiB of flash at
 * 0x00000000 and 16 KiB of RAM at 0x20000000. The stack region is fixed, so the link itself
 * proves that the image's data, its bss (the model object, the decoder and the buffers) and the
 * stack fit the 16 KiB; the firmware then measures how deep each call went. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}

STACK_SIZE = 2560;

INCLUDE sections.ld
