/* The floor of a cached launch: what any launcher that keeps its unpacked
 * tree must still do on every start. It checks that the directory is a
 * private directory of this user, starts the unpacked main program with
 * vfork and execv, and waits for it.
 *
 *   cached_floor DIRECTORY MAIN   (MAIN relative to DIRECTORY)
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct stat status;
  if (lstat(argv[1], &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return 2;
  }
  char path[4096];
  if ((size_t)snprintf(path, sizeof path, "%s/%s", argv[1], argv[2]) >= sizeof path) return 2;
  char* child_argv[] = {path, NULL};
  pid_t pid = vfork();
  if (pid == 0) {
    execv(path, child_argv);
    _exit(127);
  }
  if (pid < 0) return 2;
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) return 2;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 2;
}
