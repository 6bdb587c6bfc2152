// What the removal of a tree costs on its own, on one thread (the walk of
// base/removal_walk.h) and on threads (the pass of base/removal_threads.h,
// then the walk), interleaved: each round copies TREE afresh (`cp -a`, not
// timed) into SCRATCH and removes the copy each way in turn, the order
// alternating from round to round. Prints each way's median, quartiles and
// the saving of the threads per round.
//
//   removal_cost TREE SCRATCH ROUNDS
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/removal_threads.h"
#include "base/removal_walk.h"

namespace {

double now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

RemovalWalk walk;

// Milliseconds to remove path and its contents; -1 when anything stayed.
double remove_timed(const std::string& path, bool on_threads) {
  int top = open(path.c_str(), directory_open_flags);
  DirectoryIdentity identity;
  if (top < 0 || !identify_directory(top, &identity)) return -1;
  const double start = now_ms();
  bool emptied = (!on_threads || empty_subtrees_on_threads(top, identity)) &&
                 empty_directory_by_identity(top, identity, &walk) && rmdir(path.c_str()) == 0;
  const double took = now_ms() - start;
  return emptied ? took : -1;
}

double at(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: removal_cost TREE SCRATCH ROUNDS\n");
    return 2;
  }
  const std::string tree = argv[1];
  const std::string copy = std::string(argv[2]) + "/removal-cost";
  const int rounds = atoi(argv[3]);
  std::vector<double> times[2];
  std::vector<double> saving;
  for (int round = 0; round < rounds; round++) {
    double took[2];
    for (int turn = 0; turn < 2; turn++) {
      const int way = (turn + round) % 2;
      const std::string command = "rm -rf '" + copy + "' && cp -a '" + tree + "' '" + copy + "'";
      if (system(command.c_str()) != 0) return 1;
      took[way] = remove_timed(copy, way == 1);
      if (took[way] < 0) {
        fprintf(stderr, "removal_cost: '%s' was not removed whole\n", copy.c_str());
        return 1;
      }
      times[way].push_back(took[way]);
    }
    saving.push_back(100 * (took[0] - took[1]) / took[0]);
  }
  const char* names[2] = {"one thread", "threads"};
  for (int way = 0; way < 2; way++) {
    printf("%-10s median %.1f ms (quartiles %.1f..%.1f, %.1f..%.1f)\n", names[way], at(times[way], 0.5),
           at(times[way], 0.25), at(times[way], 0.75), at(times[way], 0), at(times[way], 1));
  }
  printf("saving     median %.0f%% (quartiles %.0f%%..%.0f%%, %.0f%%..%.0f%%) on %d threads\n", at(saving, 0.5),
         at(saving, 0.25), at(saving, 0.75), at(saving, 0), at(saving, 1), removal_thread_count());
  return 0;
}
