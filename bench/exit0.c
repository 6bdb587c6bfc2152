/* The benchmark's main program: a static executable without the C library
 * that exits with status 0 at once, so that what is measured around it is
 * the unpacking, the launch and the removal, not the program. */
void _start(void) {
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
  __builtin_unreachable();
}
