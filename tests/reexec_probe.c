/* A program that starts itself again through /proc/self/exe, as programs
   that fork their own workers do: it prints the name /proc/self/exe gives
   it each time. Run on a loader by path, the second start would be the
   loader's. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* own_name(void) {
  static char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length < 0) return "?";
  exe[length] = '\0';
  const char* slash = strrchr(exe, '/');
  return slash != NULL ? slash + 1 : exe;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "again") == 0) {
    printf("again %s\n", own_name());
    return 0;
  }
  printf("first %s\n", own_name());
  fflush(stdout);
  execl("/proc/self/exe", argv[0], "again", (char*)NULL);
  perror("execl /proc/self/exe");
  return 4;
}
