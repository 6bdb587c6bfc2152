/* Runs the benchmark's cases in alternation and records what each took.
 *
 *   runner PLAN RESULTS
 *
 * PLAN is a text file of tab-separated lines:
 *   rounds N          measured rounds (default 5)
 *   warmup N          rounds run first and recorded as warm-up (default 1)
 *   case NAME         starts a case
 *   step ARG0 ARG1..  a program the case runs, in order, with these
 *                     arguments; a case is the sequence of its steps.
 *                     Leading NAME=VALUE words, as in the shell, are set
 *                     in that program's environment alone (no env(1)
 *                     started in between, whose start would count)
 *   setup ARG0 ARG1.. a program run before the case's steps, untimed and
 *                     left out of its figures (to remove an earlier
 *                     output, say)
 *
 * Every round runs every case once, the order of the cases rotating from
 * one round to the next, so that drift on a shared machine falls on all of
 * them alike. A case's wall time runs from the first step's spawn to the
 * last step's exit; its setup programs run before that. Its peak memory is the largest maximum resident set of
 * its steps (wait4 reports a step's own and those of the processes it
 * waited for). Any step or setup program that does not exit with status 0
 * stops the run.
 *
 * RESULTS receives one line per case and round:
 *   round  case  wall_ns  maxrss_kib  user_us  system_us
 * with warm-up rounds numbered below zero.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { max_cases = 16, max_steps = 8, max_args = 64 };

struct step {
  char* argv[max_args + 1];
  char** envp;  // environ, or a copy with the step's assignments
  int timed;
};

struct bench_case {
  char* name;
  struct step steps[max_steps];
  int step_count;
};

static struct bench_case cases[max_cases];
static int case_count;

static void fail(const char* what) {
  fprintf(stderr, "runner: %s\n", what);
  exit(1);
}

// A shell's assignment word: NAME=VALUE, NAME a C identifier.
static int is_assignment(const char* word) {
  if (!(word[0] == '_' || (word[0] >= 'A' && word[0] <= 'Z') || (word[0] >= 'a' && word[0] <= 'z'))) return 0;
  const char* p = word + 1;
  while (*p == '_' || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) p++;
  return *p == '=';
}

// The environment of a step whose first words are assignments: the
// runner's own, less the names assigned, then the assignments. Built once
// at the plan's reading, so that no round pays for it.
static char** step_environment(char** assignments, int count) {
  size_t total = 0;
  while (environ[total]) total++;
  char** envp = calloc(total + count + 1, sizeof *envp);
  if (!envp) fail("out of memory");
  size_t n = 0;
  for (size_t i = 0; i < total; i++) {
    int replaced = 0;
    for (int k = 0; k < count && !replaced; k++) {
      size_t name = strchr(assignments[k], '=') - assignments[k] + 1;
      replaced = strncmp(environ[i], assignments[k], name) == 0;
    }
    if (!replaced) envp[n++] = environ[i];
  }
  for (int k = 0; k < count; k++) envp[n++] = assignments[k];
  envp[n] = NULL;
  return envp;
}

static void read_plan(const char* path, int* rounds, int* warmup) {
  FILE* plan = fopen(path, "r");
  if (!plan) {
    perror(path);
    exit(1);
  }
  char* line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, plan)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0 || line[0] == '#') continue;
    char* copy = strdup(line);
    char* fields[max_args + 2];
    int count = 0;
    for (char* field = strtok(copy, "\t"); field && count < max_args + 1; field = strtok(NULL, "\t"))
      fields[count++] = field;
    if (count == 0) continue;
    if (strcmp(fields[0], "rounds") == 0 && count == 2) {
      *rounds = atoi(fields[1]);
    } else if (strcmp(fields[0], "warmup") == 0 && count == 2) {
      *warmup = atoi(fields[1]);
    } else if (strcmp(fields[0], "case") == 0 && count == 2) {
      if (case_count == max_cases) fail("too many cases");
      cases[case_count++].name = fields[1];
    } else if ((strcmp(fields[0], "step") == 0 || strcmp(fields[0], "setup") == 0) && count >= 2) {
      if (case_count == 0) fail("a step before any case");
      struct bench_case* c = &cases[case_count - 1];
      if (c->step_count == max_steps) fail("too many steps");
      int timed = strcmp(fields[0], "step") == 0;
      if (!timed && c->step_count > 0 && c->steps[c->step_count - 1].timed) fail("a setup line after a step");
      struct step* s = &c->steps[c->step_count++];
      s->timed = timed;
      int first = 1;
      while (first < count && is_assignment(fields[first])) first++;
      if (first == count) fail("a step of assignments alone");
      s->envp = first > 1 ? step_environment(fields + 1, first - 1) : environ;
      for (int i = first; i < count; i++) s->argv[i - first] = fields[i];
      s->argv[count - first] = NULL;
    } else {
      fprintf(stderr, "runner: bad plan line: %s\n", line);
      exit(1);
    }
  }
  free(line);
  fclose(plan);
  if (case_count == 0) fail("no case in the plan");
  for (int i = 0; i < case_count; i++) {
    if (cases[i].step_count == 0 || !cases[i].steps[cases[i].step_count - 1].timed) fail("a case without a step");
  }
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void run_case(const struct bench_case* c, int round, FILE* results) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  long maxrss = 0;
  long long user_us = 0, system_us = 0;
  long long start = 0;
  for (int i = 0; i < c->step_count; i++) {
    const struct step* s = &c->steps[i];
    if (s->timed && start == 0) start = now_ns();
    pid_t pid;
    int error = posix_spawnp(&pid, s->argv[0], &actions, NULL, s->argv, s->envp);
    if (error != 0) {
      fprintf(stderr, "runner: %s: couldn't start %s: %s\n", c->name, s->argv[0], strerror(error));
      exit(1);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) fail("wait4 failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "runner: %s: step %d (%s) ended with status %d\n", c->name, i + 1, s->argv[0],
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      exit(1);
    }
    if (!s->timed) continue;
    if (usage.ru_maxrss > maxrss) maxrss = usage.ru_maxrss;
    user_us += (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec;
    system_us += (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
  }
  long long wall = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);
  fprintf(results, "%d\t%s\t%lld\t%ld\t%lld\t%lld\n", round, c->name, wall, maxrss, user_us, system_us);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: runner PLAN RESULTS\n");
    return 2;
  }
  int rounds = 5, warmup = 1;
  read_plan(argv[1], &rounds, &warmup);
  FILE* results = fopen(argv[2], "w");
  if (!results) {
    perror(argv[2]);
    return 1;
  }
  for (int r = -warmup; r < rounds; r++) {
    int shift = (r + warmup) % case_count;
    for (int k = 0; k < case_count; k++) run_case(&cases[(k + shift) % case_count], r, results);
    fflush(results);
  }
  fclose(results);
  return 0;
}
