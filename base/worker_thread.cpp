#include "base/worker_thread.h"

#include "base/signals.h"

bool start_worker_thread(pthread_t* thread, size_t stack_size, void* (*main)(void*), void* argument) {
  SignalSet mask;
  block_handled_signals(&mask);
  const SignalSet all = ~SignalSet{0};
  restore_signal_mask(&all);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);
  const bool started = pthread_create(thread, &attributes, main, argument) == 0;
  pthread_attr_destroy(&attributes);
  restore_signal_mask(&mask);
  return started;
}
