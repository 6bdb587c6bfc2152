/*
 * Starts worker threads that inherit a fully blocked signal mask, and lets threads sleep and wake
 * on a shared word through futex calls. The mask is changed only around pthread_create, and the
 * caller's mask is put back whether or not the thread started.
 */
#include "base/worker_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "base/signals.h"

bool start_worker_thread(pthread_t* thread, size_t stack_size, void* (*main)(void*), void* argument) {
  SignalSet mask;
  block_handled_signals(&mask);
  const SignalSet all = ~SignalSet{0};
  // Every bit set, so the new thread starts with all signals blocked.
  restore_signal_mask(&all);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);
  const bool started = pthread_create(thread, &attributes, main, argument) == 0;
  pthread_attr_destroy(&attributes);
  // Restores the mask saved in mask, on failure too.
  restore_signal_mask(&mask);
  return started;
}

namespace {

// FUTEX_WAIT and FUTEX_WAKE with FUTEX_PRIVATE_FLAG, in the kernel's
// numbers: the musl build has no kernel headers.
constexpr int futex_wait_private = 0 | 128;
constexpr int futex_wake_private = 1 | 128;

}  // namespace

// The kernel returns at once when *word no longer holds value, so a wake that comes between the
// caller's check and this call is not lost.
void wait_on_word(int* word, int value) {
  (void)syscall(SYS_futex, word, futex_wait_private, value, nullptr, nullptr, 0);
}

void wake_word(int* word, int count) { (void)syscall(SYS_futex, word, futex_wake_private, count, nullptr, nullptr, 0); }
