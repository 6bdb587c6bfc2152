#include "cli/extract.h"

#include "cli/common.h"

void extract_payload(const std::string& file, const std::string& directory) {
  (void)file;
  (void)directory;
  throw Failure("extract is not built yet");
}
