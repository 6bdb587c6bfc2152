// Supervision of the running program, in the main flow: with the handled
// signals and SIGCHLD blocked (as start_program leaves them), the launcher
// waits in one call for either a signal or the program's end, relays each
// signal as relay_decision says, and after an interrupt gives the program
// its grace period, measured on the monotonic clock however many other
// signals arrive, then SIGKILL.
#pragma once

#include <sys/types.h>

// Supervises program until it has ended and been reaped; returns its wait
// status, or -1 when it could not be had (reported as "waitpid"). With
// transparent, an interrupt reaches the program as itself, like every other
// signal (otherwise as relay_interrupt_signal gives it). Either way the
// program is killed grace_seconds after the first interrupt it was sent,
// and never when grace_seconds is negative.
int supervise_program(pid_t program, bool transparent, long grace_seconds);
