// Runs a fuzz target's entry point over files and directories of inputs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void replay(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary, NUL bytes included; a path that cannot be opened gives an
  // empty input, which is still passed on.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    fs::path path = argv[i];
    if (fs::is_directory(path)) {
      // Directories are walked recursively and only their regular files are replayed; any other
      // argument is replayed as given.
      for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
          replay(entry.path());
          count++;
        }
      }
    } else {
      replay(path);
      count++;
    }
  }
  printf("replayed %zu inputs\n", count);
  return 0;
}
