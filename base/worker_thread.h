// Threads that work beside the launch's main thread (the parallel unpack,
// the removal of a large tree) and never see a signal: the main thread
// alone keeps the relay, so a signal is always taken where the launch
// expects it.
#pragma once

#include <pthread.h>
#include <stddef.h>

// Starts main(argument) on a thread of stack_size bytes whose every signal
// is blocked from its first instruction (a new thread inherits the mask it
// was created under); the caller's own mask is as it was. True when the
// thread runs.
bool start_worker_thread(pthread_t* thread, size_t stack_size, void* (*main)(void*), void* argument);

// A word shared by the launch's threads, waited on and woken through the
// kernel (a futex of this process): wait_on_word sleeps while *word holds
// value, and may return early (a wake, a signal to this thread), so the
// caller checks its condition again; wake_word wakes up to count waiters.
void wait_on_word(int* word, int value);
void wake_word(int* word, int count);
