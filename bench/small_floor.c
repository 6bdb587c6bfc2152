/* The least a launcher of the small payload can do, as one static program:
 * make a directory under $TMPDIR (mode 0700), write the program it carries
 * into a file there, run that file with vfork and execv, wait for it,
 * remove the file and the directory, and exit with the program's status.
 *
 * The program's bytes are part of this executable, as a launcher's payload
 * is part of it, but already decoded: the build step assembles them in with
 * .incbin from a file named "exit0" on the assembler's include path
 * (cc ... -Wa,-I,DIRECTORY). No name checks, no signal handling, no lock, no
 * clean-up of earlier launches: each of those is the launcher's own cost.
 *
 * Exit status: the program's, 128 + N when it died of signal N, 2 when a
 * step here failed (the directory and the file are removed as far as
 * they were made). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern const unsigned char program_bytes[];
extern const unsigned char program_bytes_end[];
__asm__(
    "\t.section .rodata\n"
    "\t.balign 64\n"
    "program_bytes:\n"
    "\t.incbin \"exit0\"\n"
    "program_bytes_end:\n"
    "\t.previous\n");

static char directory[4096];
static char file_path[4096];

static void fail(const char* what) {
  perror(what);
  unlink(file_path);
  rmdir(directory);
  _exit(2);
}

int main(int argc, char** argv) {
  (void)argc;
  const char* temp = getenv("TMPDIR");
  if (temp == NULL || temp[0] == '\0') temp = "/tmp";
  if (snprintf(directory, sizeof directory, "%s/floor_%d", temp, (int)getpid()) >= (int)sizeof directory ||
      snprintf(file_path, sizeof file_path, "%s/exit0", directory) >= (int)sizeof file_path) {
    fprintf(stderr, "small_floor: TMPDIR is too long\n");
    return 2;
  }
  if (mkdir(directory, 0700) != 0) {
    directory[0] = file_path[0] = '\0';
    fail("mkdir");
  }
  int file = open(file_path, O_WRONLY | O_CREAT | O_EXCL, 0700);
  if (file < 0) {
    file_path[0] = '\0';
    fail("open");
  }
  const unsigned char* bytes = program_bytes;
  size_t count = (size_t)(program_bytes_end - program_bytes);
  while (count > 0) {
    ssize_t written = write(file, bytes, count);
    if (written <= 0) fail("write");
    bytes += written;
    count -= (size_t)written;
  }
  if (close(file) != 0) fail("close");

  pid_t pid = vfork();
  if (pid == 0) {
    execv(file_path, argv);
    _exit(127);
  }
  if (pid < 0) fail("vfork");
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (unlink(file_path) != 0) fail("unlink");
  if (rmdir(directory) != 0) fail("rmdir");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
