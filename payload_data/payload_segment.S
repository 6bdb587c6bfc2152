/* The launcher image's payload segment: a placeholder that `morvax build`
   replaces with the block's length, padding and the block itself. Linked at
   MORVAX_PAYLOAD_SEGMENT_ADDRESS (payload_segment.h) as a segment of its own. */
  .section .morvax_payload,"a",@progbits
  .balign 16
  .globl PAYLOAD_SIZE
  .type PAYLOAD_SIZE, @object
  .size PAYLOAD_SIZE, 8
PAYLOAD_SIZE:
  .quad 0
  .quad 0
  .globl morvax_payload_block
  .type morvax_payload_block, @object
morvax_payload_block:
  .section .note.GNU-stack,"",@progbits
