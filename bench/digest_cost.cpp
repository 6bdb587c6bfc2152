// What the launcher's check of its block costs on its own: the digest of a
// file's bytes, read through a descriptor in pieces as a launch reads its
// own block.
//
//   digest_cost FILE
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: digest_cost FILE\n");
    return 2;
  }
  int file = open(argv[1], O_RDONLY);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0) {
    perror(argv[1]);
    return 1;
  }
  bool read_whole = false;
  uint64_t digest = payload_digest_of_file(file, 0, static_cast<uint64_t>(status.st_size), &read_whole);
  if (!read_whole) {
    perror(argv[1]);
    return 1;
  }
  // Kept, so that the digest is not optimized away.
  return digest == 0 ? 3 : 0;
}
