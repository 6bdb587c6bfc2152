// What the launcher's check of its block costs on its own: the digest of a
// file's bytes, mapped read-only as the launcher's image is and given back
// as the digest goes, as a launch does it.
//
//   digest_cost FILE
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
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
  void* bytes = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
  if (bytes == MAP_FAILED) {
    perror(argv[1]);
    return 1;
  }
  uint64_t digest = payload_digest(static_cast<const unsigned char*>(bytes), static_cast<uint64_t>(status.st_size), true);
  // Kept, so that the digest is not optimized away.
  return digest == 0 ? 3 : 0;
}
