#include "base/removal_threads.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/prefault.h"
#include "base/removal_walk.h"
#include "base/worker_thread.h"

namespace {

// Directories the caller lists, the top first; subtrees and file tasks
// handed to the threads. Beyond either, the rest is left to the walk.
constexpr int listed_capacity = 32;
constexpr int task_capacity = 256;
constexpr int name_capacity = 256;  // a file name's 255 bytes and its end
// Each thread's walk keeps its listing (8 KiB) on its stack.
constexpr size_t thread_stack_size = 128 * 1024;

// A directory the caller listed: open, recorded by identity with the index
// of the one it was listed in.
struct ListedDirectory {
  int descriptor;
  int parent;
  DirectoryIdentity identity;
};

// The subtree name in listed[parent], or, with an empty name, the entries
// of listed[parent] that are not directories; parent -1: listed since, and
// nothing more to do.
struct RemovalTask {
  int parent;
  char name[name_capacity];
};

MORVAX_COLD_DATA ListedDirectory listed[listed_capacity];
MORVAX_COLD_DATA RemovalTask tasks[task_capacity];
MORVAX_COLD_DATA RemovalWalk thread_walks[removal_thread_capacity];
MORVAX_COLD_DATA pthread_t threads[removal_thread_capacity];
int listed_count = 0;
int task_count = 0;
// Taken and set by every thread.
int next_task = 0;
int stopped = 0;

bool is_stopped() { return __atomic_load_n(&stopped, __ATOMIC_RELAXED) != 0; }
void stop() { __atomic_store_n(&stopped, 1, __ATOMIC_RELAXED); }

// On the top's file system and mount, as the walk requires of what it
// enters.
bool on_top_mount(const DirectoryIdentity& identity) {
  const DirectoryIdentity& top = listed[0].identity;
  return identity.device == top.device && (identity.mount == 0 || top.mount == 0 || identity.mount == top.mount);
}

// Whether the entry is a directory, as the walk tells it; -1 when it is
// gone or cannot be told.
int is_directory_entry(int directory, const DirectoryEntry* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat status;
  if (fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return S_ISDIR(status.st_mode);
}

// Whether directory's ".." is still the directory it was found in.
bool still_below(int directory, const DirectoryIdentity& parent) {
  int above = openat(directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (above < 0) return errno == ENOENT;  // removed meanwhile, with its parent
  DirectoryIdentity identity;
  bool same = identify_directory(above, &identity) && same_directory(identity, parent);
  close(above);
  return same;
}

void add_task(int parent, const char* name) {
  if (task_count == task_capacity) return;
  tasks[task_count].parent = parent;
  strcpy(tasks[task_count].name, name);
  task_count += 1;
}

// Lists listed[index]: its subdirectories become tasks, and its other
// entries one task more.
void list_into_tasks(int index) {
  alignas(DirectoryEntry) char buffer[8192];
  const int directory = listed[index].descriptor;
  bool has_files = false;
  DirectoryListing listing;
  start_directory_listing(&listing, directory, buffer, sizeof buffer);
  while (const DirectoryEntry* entry = next_directory_entry(&listing)) {
    int kind = is_directory_entry(directory, entry);
    if (kind == 1 && strlen(entry->d_name) < name_capacity) add_task(index, entry->d_name);
    if (kind == 0) has_files = true;
  }
  if (has_files) add_task(index, "");
}

int subtree_count() {
  int subtrees = 0;
  for (int i = 0; i < task_count; i++) subtrees += tasks[i].parent >= 0 && tasks[i].name[0] != '\0';
  return subtrees;
}

// Replaces the subtrees of tasks first to end by what they hold, one level
// down, while there is room.
void split_level(int first, int end) {
  for (int i = first; i < end && listed_count < listed_capacity; i++) {
    RemovalTask* task = &tasks[i];
    if (task->name[0] == '\0') continue;
    int below = openat(listed[task->parent].descriptor, task->name, directory_open_flags);
    if (below < 0) continue;  // the walk's to deal with
    DirectoryIdentity identity;
    if (!identify_directory(below, &identity) || !on_top_mount(identity)) {
      close(below);
      continue;
    }
    listed[listed_count] = {below, task->parent, identity};
    task->parent = -1;
    list_into_tasks(listed_count++);
  }
}

// Whether listed[index] is still in the directory it was listed in: a
// task below one that was moved away is not taken.
bool listed_in_place(int index) {
  return index == 0 || still_below(listed[index].descriptor, listed[listed[index].parent].identity);
}

// Removes the entries of directory that are not directories; what refuses
// is left to the walk.
void remove_files_of(int directory) {
  alignas(DirectoryEntry) char buffer[8192];
  int own = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DirectoryListing listing;
  start_directory_listing(&listing, own, buffer, sizeof buffer);
  while (!is_stopped()) {
    const DirectoryEntry* entry = next_directory_entry(&listing);
    if (entry == nullptr) break;
    if (is_directory_entry(own, entry) == 0) (void)unlinkat(own, entry->d_name, 0);
  }
  close(own);
}

// Empties the subtree as the walk does, then checks that it is still
// where it was found.
void empty_subtree(const RemovalTask& task, RemovalWalk* walk) {
  const ListedDirectory& parent = listed[task.parent];
  int below = openat(parent.descriptor, task.name, directory_open_flags);
  if (below < 0) return;
  DirectoryIdentity identity;
  if (!identify_directory(below, &identity) || !on_top_mount(identity)) {
    close(below);
    return;
  }
  // The walk takes below; its copy stays for the climb's check.
  int kept = fcntl(below, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    close(below);
    return;
  }
  (void)empty_directory_by_identity(below, identity, walk);
  if (walk->stopped || !still_below(kept, parent.identity)) stop();
  close(kept);
}

void run_tasks(RemovalWalk* walk) {
  while (!is_stopped()) {
    int taken = __atomic_fetch_add(&next_task, 1, __ATOMIC_RELAXED);
    if (taken >= task_count) return;
    const RemovalTask& task = tasks[taken];
    if (task.parent < 0) continue;
    if (!listed_in_place(task.parent)) {
      stop();
    } else if (task.name[0] == '\0') {
      remove_files_of(listed[task.parent].descriptor);
    } else {
      empty_subtree(task, walk);
    }
  }
}

void* removal_thread(void* argument) {
  run_tasks(static_cast<RemovalWalk*>(argument));
  return nullptr;
}

}  // namespace

int removal_thread_count() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  int count = CPU_COUNT(&cores);
  if (count < 1) return 1;
  return count < removal_thread_capacity ? count : removal_thread_capacity;
}

bool empty_subtrees_on_threads(int top, const DirectoryIdentity& top_identity) {
  const int thread_count = removal_thread_count();
  if (thread_count < 2) return true;
  listed[0] = {top, -1, top_identity};
  listed_count = 1;
  task_count = 0;
  next_task = 0;
  stopped = 0;
  (void)lseek(top, 0, SEEK_SET);
  list_into_tasks(0);
  // Two subtrees for each thread, so that one large subtree does not leave
  // the others idle for long.
  for (int level = 1, first = 0; level < removal_split_depth && subtree_count() < 2 * thread_count; level++) {
    int end = task_count;
    split_level(first, end);
    first = end;
  }
  bool started[removal_thread_capacity] = {};
  for (int i = 1; i < thread_count; i++) {
    started[i] = start_worker_thread(&threads[i], thread_stack_size, removal_thread, &thread_walks[i]);
  }
  run_tasks(&thread_walks[0]);
  for (int i = 1; i < thread_count; i++) {
    if (started[i]) pthread_join(threads[i], nullptr);
  }
  // The directories listed here, each still in the one it was listed in.
  for (int i = 1; i < listed_count; i++) {
    if (!is_stopped() && !still_below(listed[i].descriptor, listed[listed[i].parent].identity)) stop();
    close(listed[i].descriptor);
  }
  return !is_stopped();
}
