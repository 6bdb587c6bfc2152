/* A program to pack as an application in tests: it reports what it was
 * started with and behaves as its arguments ask.
 *
 *   (no mode)                      prints its arguments, one a line
 *   exit CODE [DELAY_MS]           sleeps DELAY_MS, then exits with CODE
 *   raise SIGNUM                   ends itself with the signal SIGNUM
 *   report FILE                    writes argv, its own path, the MORVAX_
 *                                  variables and its signal state to FILE
 *   trap FILE CODE LINGER_MS [TIMEOUT_MS [SIGNALS [COUNT]]]
 *                                  records every signal of SIGNALS as
 *                                  "NAME si_code si_pid" lines in FILE,
 *                                  then LINGER_MS after the COUNT-th one
 *                                  (the first by default) exits with CODE;
 *                                  CODE "-" never exits on a signal. With TIMEOUT_MS (not "-"), when
 *                                  no signal came that long, records
 *                                  "timeout" and its parent's blocked
 *                                  signals (the SigBlk value) and exits
 *                                  with 100. SIGNALS is a comma-separated
 *                                  list of names without "SIG" or numbers,
 *                                  INT,QUIT,TERM by default or for "-";
 *                                  NAME is the
 *                                  signal as written there.
 *   own-group MODE ...             leaves its process group first
 *
 * Modes that wait write FILE.ready (their process id) once their handlers
 * are in place, so a test knows when to send a signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static int record_file = -1;
static volatile sig_atomic_t signals_received = 0;
/* What a trapped signal is called in FILE, by number. */
static const char* signal_names[NSIG];

static void sleep_milliseconds(long milliseconds) {
  struct timespec remaining = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

static long now_milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/* Writes content to path through a temporary name, so a reader never sees
 * it half written. */
static int publish(const char* path, const char* content) {
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.partial", path);
  FILE* out = fopen(temporary, "w");
  if (out == NULL) return 1;
  fputs(content, out);
  if (fclose(out) != 0) return 1;
  return rename(temporary, path) != 0;
}

static void announce_ready(const char* file) {
  char path[4200];
  char pid_text[32];
  snprintf(path, sizeof path, "%s.ready", file);
  snprintf(pid_text, sizeof pid_text, "%ld\n", (long)getpid());
  if (publish(path, pid_text) != 0) _exit(98);
}

static char* append_number(char* out, long value) {
  char digits[24];
  int count = 0;
  int negative = value < 0;
  unsigned long magnitude = negative ? 0UL - (unsigned long)value : (unsigned long)value;
  do {
    digits[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *out++ = '-';
  while (count > 0) *out++ = digits[--count];
  return out;
}

static void record_signal(int signal_number, siginfo_t* info, void* context) {
  (void)context;
  int saved_errno = errno;
  const char* name = signal_names[signal_number];
  char line[96];
  char* out = line;
  size_t length = strlen(name);
  memcpy(out, name, length);
  out += length;
  *out++ = ' ';
  out = append_number(out, info->si_code);
  *out++ = ' ';
  out = append_number(out, info->si_pid);
  *out++ = '\n';
  ssize_t written = write(record_file, line, (size_t)(out - line));
  (void)written;
  signals_received += 1;
  errno = saved_errno;
}

/* The value of a "Key:" line of /proc/PID/status, or "?". */
static void status_value(const char* status_path, const char* key, char* value, size_t capacity) {
  snprintf(value, capacity, "?");
  FILE* status = fopen(status_path, "r");
  if (status == NULL) return;
  char line[512];
  size_t key_length = strlen(key);
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
      snprintf(value, capacity, "%s", line + key_length + 1 + strspn(line + key_length + 1, " \t"));
      value[strcspn(value, "\n")] = '\0';
    }
  }
  fclose(status);
}

/* The number of a signal written as a name without "SIG" or as a number;
 * 0 when there is none. */
static int signal_number_of(const char* text) {
  if (text[0] >= '0' && text[0] <= '9') {
    int number = atoi(text);
    return number > 0 && number < NSIG ? number : 0;
  }
  for (int number = 1; number < NSIG; number++) {
    const char* name = sigabbrev_np(number);
    if (name != NULL && strcmp(name, text) == 0) return number;
  }
  return 0;
}

static int trap_signals(const char* file, const char* code, long linger_ms, long timeout_ms, char* signals,
                        long count) {
  record_file = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record_file < 0) return 97;
  /* Never outlive a test that stopped waiting for it: a hang guard, past
   * the harness's own (five minutes) and short of CTest's timeout. */
  alarm(600);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = record_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  for (char* name = strtok(signals, ","); name != NULL; name = strtok(NULL, ",")) {
    int number = signal_number_of(name);
    if (number == 0 || number == SIGKILL || number == SIGSTOP) return 95;
    signal_names[number] = name;
    sigaction(number, &action, NULL);
    sigaddset(&unblocked, number);
  }
  sigprocmask(SIG_UNBLOCK, &unblocked, NULL);

  announce_ready(file);
  long ready_at = now_milliseconds();
  while (signals_received == 0) {
    if (timeout_ms >= 0 && now_milliseconds() - ready_at >= timeout_ms) {
      char parent_status[64];
      char blocked[64];
      snprintf(parent_status, sizeof parent_status, "/proc/%ld/status", (long)getppid());
      status_value(parent_status, "SigBlk", blocked, sizeof blocked);
      dprintf(record_file, "timeout %s\n", blocked);
      return 100;
    }
    sleep_milliseconds(10);
  }
  if (strcmp(code, "-") == 0) {
    for (;;) pause();
  }
  while (signals_received < count) sleep_milliseconds(10);
  sleep_milliseconds(linger_ms);
  return atoi(code);
}

static void copy_status_line(FILE* out, const char* key) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return;
  char line[512];
  size_t key_length = strlen(key);
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, key, key_length) == 0 && line[key_length] == ':') fputs(line, out);
  }
  fclose(status);
}

static int report(const char* file, int argc, char** argv) {
  static const char* const variables[] = {
      "MORVAX_ONEFILE_PARENT", "MORVAX_ONEFILE_TIME_US",   "MORVAX_ONEFILE_RANDOM",
      "MORVAX_ONEFILE_START",  "MORVAX_ONEFILE_DIRECTORY", "MORVAX_ORIGINAL_ARGV0",
  };
  char* content = NULL;
  size_t size = 0;
  FILE* out = open_memstream(&content, &size);
  if (out == NULL) return 97;
  fprintf(out, "argc=%d\n", argc);
  for (int i = 0; i < argc; i++) fprintf(out, "argv[%d]=%s\n", i, argv[i]);
  char exe[4097] = {0};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) strcpy(exe, "?");
  fprintf(out, "exe=%s\n", exe);
  for (size_t i = 0; i < sizeof variables / sizeof variables[0]; i++) {
    const char* value = getenv(variables[i]);
    if (value != NULL) {
      fprintf(out, "env %s=%s\n", variables[i], value);
    } else {
      fprintf(out, "unset %s\n", variables[i]);
    }
  }
  copy_status_line(out, "SigBlk");
  copy_status_line(out, "SigIgn");
  fclose(out);
  int failed = publish(file, content);
  free(content);
  return failed ? 97 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "own-group") == 0) {
    if (setpgid(0, 0) != 0) return 96;
    argv[1] = argv[0];
    argv += 1;
    argc -= 1;
  }
  if (argc >= 3 && strcmp(argv[1], "exit") == 0) {
    if (argc >= 4) sleep_milliseconds(atol(argv[3]));
    return atoi(argv[2]);
  }
  if (argc >= 3 && strcmp(argv[1], "raise") == 0) {
    int signal_number = atoi(argv[2]);
    prctl(PR_SET_DUMPABLE, 0); /* no core file for SIGSEGV */
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(getpid(), signal_number);
    sleep_milliseconds(5000);
    return 99;
  }
  if (argc >= 3 && strcmp(argv[1], "report") == 0) return report(argv[2], argc, argv);
  if (argc >= 5 && strcmp(argv[1], "trap") == 0) {
    long timeout_ms = argc >= 6 && strcmp(argv[5], "-") != 0 ? atol(argv[5]) : -1;
    char default_signals[] = "INT,QUIT,TERM";
    char* signals = argc >= 7 && strcmp(argv[6], "-") != 0 ? argv[6] : default_signals;
    return trap_signals(argv[2], argv[3], atol(argv[4]), timeout_ms, signals, argc >= 8 ? atol(argv[7]) : 1);
  }
  for (int i = 0; i < argc; i++) printf("argv[%d]=%s\n", i, argv[i]);
  return 0;
}
