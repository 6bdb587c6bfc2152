// What the launcher does in the instructions of the machine it is built
// for: each architecture has a small header of its own beside this one.
#pragma once

#if defined(__x86_64__)
#include "base/arch/x86_64/machine.h"
#elif defined(__aarch64__)
#include "base/arch/aarch64/machine.h"
#else
#error "morvax's launcher is made for x86-64 and aarch64 only"
#endif
