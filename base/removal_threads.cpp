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

// Directories the caller lists, the top first; tasks handed to the
// threads, and the subtrees' names. Beyond any of them, the rest is left
// to the walk.
constexpr int listed_capacity = 32;
constexpr int task_capacity = 512;
constexpr int name_pool_capacity = 64 * 1024;
// The entries of a listed directory that are not directories go in shares
// of about this many (at most one share per thread), each share a task:
// an unlink holds the directory's lock only for the name, and the freeing
// of a file's pages after it goes on beside the other shares' unlinks.
constexpr int files_per_share = 16;
// Below this many subtrees per thread the caller lists one level more, so
// that no one subtree holds a large part of the tree.
constexpr int subtrees_per_thread = 2;
// Each thread's walk keeps its listing (8 KiB) on its stack.
constexpr size_t thread_stack_size = 128 * 1024;

// A directory the caller listed: open, recorded by identity with the index
// of the one it was listed in and the task it was listed from (its name
// there); removed once its last task was done.
struct ListedDirectory {
  int descriptor;
  int parent;
  int task;
  bool removed;
  DirectoryIdentity identity;
};

// In listed[parent]: with shares 0, the subtree whose name starts at name
// in the pool (listed_as the directory it was listed as since, else -1);
// else the entries that are not directories whose names hash to share
// among shares.
struct RemovalTask {
  short parent;
  short listed_as;
  unsigned char share;
  unsigned char shares;
  int name;
};

MORVAX_COLD_DATA ListedDirectory listed[listed_capacity];
MORVAX_COLD_DATA RemovalTask tasks[task_capacity];
MORVAX_COLD_DATA char name_pool[name_pool_capacity];
// The tasks the threads take, in the order they take them.
MORVAX_COLD_DATA short order[task_capacity];
// For each listed directory: its tasks and listed subdirectories not yet
// done.
MORVAX_COLD_DATA int pending[listed_capacity];
MORVAX_COLD_DATA RemovalWalk thread_walks[removal_thread_capacity];
MORVAX_COLD_DATA pthread_t threads[removal_thread_capacity];
int listed_count = 0;
int task_count = 0;
int order_count = 0;
int name_pool_used = 0;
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

// Which share an entry falls in: by its name, the same for every thread
// whatever the order of its listing and whatever vanished from it before.
unsigned int name_hash(const char* name) {
  unsigned int hash = 2166136261u;
  for (; *name != '\0'; name++) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
  return hash;
}

const char* name_of(const RemovalTask& task) { return name_pool + task.name; }

void add_subtree_task(int parent, const char* name) {
  const int length = static_cast<int>(strlen(name)) + 1;
  if (task_count == task_capacity || name_pool_used + length > name_pool_capacity) return;
  memcpy(name_pool + name_pool_used, name, static_cast<size_t>(length));
  tasks[task_count++] = {static_cast<short>(parent), -1, 0, 0, name_pool_used};
  name_pool_used += length;
}

// Lists listed[index]: its subdirectories become tasks, and its other
// entries one share or more.
void list_into_tasks(int index, int thread_count) {
  alignas(DirectoryEntry) char buffer[8192];
  const int directory = listed[index].descriptor;
  int files = 0;
  DirectoryListing listing;
  start_directory_listing(&listing, directory, buffer, sizeof buffer);
  while (const DirectoryEntry* entry = next_directory_entry(&listing)) {
    int kind = is_directory_entry(directory, entry);
    if (kind == 1) add_subtree_task(index, entry->d_name);
    if (kind == 0) files += 1;
  }
  if (files == 0) return;
  int shares = (files + files_per_share - 1) / files_per_share;
  if (shares > thread_count) shares = thread_count;
  for (int share = 0; share < shares && task_count < task_capacity; share++) {
    tasks[task_count++] = {static_cast<short>(index), -1, static_cast<unsigned char>(share),
                           static_cast<unsigned char>(shares), 0};
  }
}

bool is_subtree(const RemovalTask& task) { return task.shares == 0 && task.listed_as < 0; }

int subtree_count() {
  int subtrees = 0;
  for (int i = 0; i < task_count; i++) subtrees += is_subtree(tasks[i]);
  return subtrees;
}

// Lists the subtrees of tasks first to end, one level down, while there is
// room: each becomes a listed directory, and what it holds tasks.
void split_level(int first, int end, int thread_count) {
  for (int i = first; i < end && listed_count < listed_capacity; i++) {
    RemovalTask* task = &tasks[i];
    if (!is_subtree(*task)) continue;
    int below = openat(listed[task->parent].descriptor, name_of(*task), directory_open_flags);
    if (below < 0) continue;  // the walk's to deal with
    DirectoryIdentity identity;
    if (!identify_directory(below, &identity) || !on_top_mount(identity)) {
      close(below);
      continue;
    }
    listed[listed_count] = {below, task->parent, i, false, identity};
    task->listed_as = static_cast<short>(listed_count);
    list_into_tasks(listed_count++, thread_count);
  }
}

// The subtrees first, whose size is not known and may be large, then the
// shares, small and of about one size, which fill in the end; and for
// each listed directory what is to be done in it.
void order_tasks() {
  order_count = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < task_count; i++) {
      if (tasks[i].listed_as >= 0 || (tasks[i].shares == 0) != (pass == 0)) continue;
      order[order_count++] = static_cast<short>(i);
    }
  }
  for (int i = 0; i < listed_count; i++) pending[i] = 0;
  for (int i = 0; i < order_count; i++) pending[tasks[order[i]].parent] += 1;
  // Listed after the one it is in: from the last up, each directory with
  // something to do counts in its parent's.
  for (int i = listed_count - 1; i > 0; i--) {
    if (pending[i] > 0) pending[listed[i].parent] += 1;
  }
}

// Whether listed[index] and each directory it is below are still in the
// one they were listed in: a task below one that was moved away is not
// taken.
bool listed_in_place(int index) {
  for (int i = index; i > 0; i = listed[i].parent) {
    if (!still_below(listed[i].descriptor, listed[listed[i].parent].identity)) return false;
  }
  return true;
}

// A task in listed[index] done. The last one of a listed directory
// removes it (empty by now, unless something stays or came) by its name
// in the directory it was listed in, once it is found still there, and
// that counts as done in its parent, up to the top, which stays.
void finish_task_in(int index) {
  while (index > 0 && __atomic_sub_fetch(&pending[index], 1, __ATOMIC_ACQ_REL) == 0 && !is_stopped()) {
    ListedDirectory* directory = &listed[index];
    const ListedDirectory& parent = listed[directory->parent];
    if (!still_below(directory->descriptor, parent.identity)) {
      stop();
      return;
    }
    // Removed while open: an rmdir that drops a directory's last reference
    // frees it (its blocks, on a disk mounted with discard a discard that
    // the call waits for) holding the parent's lock; the close frees it
    // here instead, beside the other threads, and not in the caller after
    // the join. Nothing below it is left to use the descriptor.
    if (unlinkat(parent.descriptor, name_of(tasks[directory->task]), AT_REMOVEDIR) == 0) {
      close(directory->descriptor);
      directory->removed = true;
    }
    index = directory->parent;
  }
}

// Removes the entries of directory that are not directories and fall in
// share; what refuses is left to the walk.
void remove_files_of(int directory, unsigned int share, unsigned int shares) {
  alignas(DirectoryEntry) char buffer[8192];
  int own = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DirectoryListing listing;
  start_directory_listing(&listing, own, buffer, sizeof buffer);
  while (!is_stopped()) {
    const DirectoryEntry* entry = next_directory_entry(&listing);
    if (entry == nullptr) break;
    if (name_hash(entry->d_name) % shares != share) continue;
    if (is_directory_entry(own, entry) == 0) (void)unlinkat(own, entry->d_name, 0);
  }
  close(own);
}

// Empties the subtree as the walk does, checks that it is still where it
// was found, and removes it there.
void empty_subtree(const RemovalTask& task, RemovalWalk* walk) {
  const ListedDirectory& parent = listed[task.parent];
  int below = openat(parent.descriptor, name_of(task), directory_open_flags);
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
  bool emptied = empty_directory_by_identity(below, identity, walk);
  if (walk->stopped || !still_below(kept, parent.identity)) {
    stop();
  } else if (emptied) {
    // As the walk removes a directory it emptied, by its name in the one
    // it climbed back to; kept open until then, so that its close, not
    // the rmdir under the parent's lock, frees it (as a listed one).
    (void)unlinkat(parent.descriptor, name_of(task), AT_REMOVEDIR);
  }
  close(kept);
}

void run_tasks(RemovalWalk* walk) {
  while (!is_stopped()) {
    int taken = __atomic_fetch_add(&next_task, 1, __ATOMIC_RELAXED);
    if (taken >= order_count) return;
    const RemovalTask& task = tasks[order[taken]];
    if (!listed_in_place(task.parent)) {
      stop();
      return;
    }
    if (task.shares > 0) {
      if (removal_step_hook != nullptr) removal_step_hook(removal_sharing_files, listed[task.parent].descriptor, 0);
      remove_files_of(listed[task.parent].descriptor, task.share, task.shares);
    } else {
      empty_subtree(task, walk);
    }
    finish_task_in(task.parent);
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
  listed[0] = {top, -1, -1, false, top_identity};
  listed_count = 1;
  task_count = 0;
  name_pool_used = 0;
  next_task = 0;
  stopped = 0;
  (void)lseek(top, 0, SEEK_SET);
  list_into_tasks(0, thread_count);
  for (int level = 1, first = 0; level < removal_split_depth && subtree_count() < subtrees_per_thread * thread_count;
       level++) {
    int end = task_count;
    split_level(first, end, thread_count);
    first = end;
  }
  order_tasks();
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
    if (listed[i].removed) continue;  // found in place, removed and closed
    if (!is_stopped() && !still_below(listed[i].descriptor, listed[listed[i].parent].identity)) stop();
    close(listed[i].descriptor);
  }
  return !is_stopped();
}
