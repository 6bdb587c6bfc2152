/* The static launcher images only: nothing in them unwinds (no exceptions,
   no backtraces, no sanitizer runtime), so the frame tables that libzstd
   and the C library bring are dropped (20 KiB of the aarch64 image, whose
   code and data must end below its payload segment's 64 KiB boundary). */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) }
}
INSERT AFTER .bss;
