/* A small application to carry in a launcher: prints its arguments, reads
 * a data file that ships beside it, and one reached through a symbolic
 * link. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int print_file(const char* directory, const char* name) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", directory, name);
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    perror(path);
    return 1;
  }
  char line[256];
  while (fgets(line, sizeof line, file) != NULL) printf("  %s: %s", name, line);
  fclose(file);
  return 0;
}

int main(int argc, char** argv) {
  printf("hello from %s\n", argv[0]);
  for (int i = 1; i < argc; i++) printf("  argument %d: %s\n", i, argv[i]);

  /* The data files lie beside the program in the unpacked directory. */
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    perror("/proc/self/exe");
    return 1;
  }
  self[length] = '\0';
  const char* directory = dirname(self);
  const char* unpacked = getenv("MORVAX_ONEFILE_DIRECTORY");
  printf("  unpacked in %s (launcher in %s)\n", directory, unpacked != NULL ? unpacked : "?");
  int failed = print_file(directory, "data/greeting.txt");
  failed |= print_file(directory, "data/current");
  return failed;
}
