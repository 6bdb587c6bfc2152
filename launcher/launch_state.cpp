/*
 * Holds the running child's process id, shared with the signal handler.
 */
#include "launcher/launch_state.h"

volatile sig_atomic_t child_pid = 0;
