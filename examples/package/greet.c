/* Prints the greeting that ships beside it in share/greeting.txt, to each
 * of its arguments, or to the world. */
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  /* The program runs from the unpacked directory, argv[0] is the
   * launcher's path: the data file is found from the program's own. */
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) {
    perror("/proc/self/exe");
    return 1;
  }
  self[length] = '\0';
  char path[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/../share/greeting.txt", dirname(self));
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    perror(path);
    return 1;
  }
  char greeting[256] = "";
  if (fgets(greeting, sizeof greeting, file) == NULL) greeting[0] = '\0';
  fclose(file);
  greeting[strcspn(greeting, "\n")] = '\0';
  if (argc < 2) printf("%s, world!\n", greeting);
  for (int i = 1; i < argc; i++) printf("%s, %s!\n", greeting, argv[i]);
  return 0;
}
