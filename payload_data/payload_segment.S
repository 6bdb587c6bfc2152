/* The launcher image's payload segment: a placeholder header that `morvax
   build` replaces with the real one, the texts and the block itself (see
   payload_segment.h). Linked at MORVAX_PAYLOAD_SEGMENT_ADDRESS as a segment
   of its own. */
  .section .morvax_payload,"a",@progbits
  .balign 16
  .globl morvax_payload_segment
  .type morvax_payload_segment, @object
  .size morvax_payload_segment, 112
morvax_payload_segment:
  .globl PAYLOAD_SIZE
  .type PAYLOAD_SIZE, @object
  .size PAYLOAD_SIZE, 8
PAYLOAD_SIZE:
  .quad 0
  .quad 0
  .quad 0
  .quad 2
  .quad 112
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .quad 0
  .section .note.GNU-stack,"",@progbits
