// State of the running program, shared by the child launch and the signal
// handler. Zero at process start.
#pragma once

#include <signal.h>

// The child's process id while it may still run, 0 before and after.
extern volatile sig_atomic_t child_pid;
