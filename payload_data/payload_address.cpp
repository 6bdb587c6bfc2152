#include "payload_data/payload_data.h"

extern "C" const unsigned char morvax_payload_block[];

const unsigned char* get_payload_address() { return morvax_payload_block; }
