/* The launcher image's layout beyond the linker's own: the zero-filled
   buffers marked MORVAX_COLD_DATA (base/prefault.h) go after all other
   zero-filled data, whose bounds prefault_hot_data reads from the two
   symbols below. Added to the linker's default script (INSERT). */
SECTIONS
{
  .morvax_cold : ALIGN(4096)
  {
    *(.bss.morvax_cold)
  }
}
INSERT AFTER .bss;
morvax_hot_data_start = ADDR(.bss);
morvax_hot_data_end = ADDR(.bss) + SIZEOF(.bss);
