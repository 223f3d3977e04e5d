/* An image that keeps every function the SDK's four libraries export (the linker is told to keep
 * each one; see CMakeLists.txt), with all they call: the flash a device needs for the whole SDK.
 * It is linked and measured, never run. */
int main(void) { return 0; }
