/*
 * Wraps raw system calls for directories: statx, or fstat when statx fails or is absent, yields an
 * identity that same_directory compares; getdents64 feeds a cursor over a caller-owned buffer;
 * renameat2 renames without replacing. A DirectoryListing refills its buffer only once next
 * reaches length, so a returned entry points into that buffer until the refill.
 */
#include "base/directory_identity.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The head of struct statx, as far as the mount id.
struct ExtendedStatus {
  uint32_t stx_mask;
  uint32_t stx_blksize;
  uint64_t stx_attributes;
  uint32_t stx_nlink;
  uint32_t stx_uid;
  uint32_t stx_gid;
  uint16_t stx_mode;
  uint16_t spare0;
  uint64_t stx_ino;
  uint64_t stx_size;
  uint64_t stx_blocks;
  uint64_t stx_attributes_mask;
  uint64_t timestamps[8];
  uint32_t stx_rdev_major;
  uint32_t stx_rdev_minor;
  uint32_t stx_dev_major;
  uint32_t stx_dev_minor;
  uint64_t stx_mnt_id;
  uint64_t spare[13];
};
static_assert(sizeof(ExtendedStatus) == 256 && offsetof(ExtendedStatus, stx_mnt_id) == 144,
              "the layout of struct statx");
constexpr unsigned int statx_inode = 0x100;
constexpr unsigned int statx_mount_id = 0x1000;
constexpr int at_empty_path = 0x1000;

}  // namespace

ssize_t read_directory_entries(int directory, void* buffer, size_t size) {
  return syscall(SYS_getdents64, directory, buffer, size);
}

void start_directory_listing(DirectoryListing* listing, int directory, void* buffer, size_t size) {
  *listing = {directory, static_cast<char*>(buffer), size, 0, 0, 0};
}

const DirectoryEntry* next_directory_entry(DirectoryListing* listing) {
  for (;;) {
    // A fresh listing starts with length and next at 0, so its first call reads.
    if (listing->next >= listing->length) {
      ssize_t length = read_directory_entries(listing->directory, listing->buffer, listing->size);
      // An interrupted read is retried, leaving the listing's fields as they were.
      if (length < 0 && errno == EINTR) continue;
      listing->error = length < 0 ? errno : 0;
      listing->next = 0;
      // At the end or on failure length becomes 0, so a later call reads again rather than reusing
      // stale bytes.
      listing->length = length > 0 ? static_cast<size_t>(length) : 0;
      if (length <= 0) return nullptr;
    }
    const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(listing->buffer + listing->next);
    // Skipped "." and ".." loop on within the same batch, with no new read.
    listing->next += entry->d_reclen;
    if (!is_dot_or_dot_dot(entry->d_name)) return entry;
  }
}

bool same_directory(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  if (a.device != b.device || a.inode != b.inode) return false;
  // A zero mount on either side means the kernel did not tell it, so device and inode alone
  // decide.
  return a.mount == 0 || b.mount == 0 || a.mount == b.mount;
}

bool identify_directory(int directory, DirectoryIdentity* identity) {
  // One statx gives the device, the inode and the mount's id, which tells a
  // bind mount of the same file system from the directory below it (kernels
  // since 5.8 tell it). Its device is the same number fstat gives; kernels
  // before 4.11 have fstat alone.
#ifdef SYS_statx
  ExtendedStatus extended;
  // An empty path with AT_EMPTY_PATH asks about the descriptor itself; without the inode bit in
  // stx_mask the fstat fallback runs.
  if (syscall(SYS_statx, directory, "", at_empty_path, statx_inode | statx_mount_id, &extended) == 0 &&
      (extended.stx_mask & statx_inode)) {
    identity->device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    identity->inode = extended.stx_ino;
    identity->mount = (extended.stx_mask & statx_mount_id) ? extended.stx_mnt_id : 0;
    return true;
  }
#endif
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  identity->device = status.st_dev;
  identity->inode = status.st_ino;
  identity->mount = 0;
  return true;
}

long rename_without_replacing(int from_parent, const char* from, int to_parent, const char* to) {
  long renamed = syscall(SYS_renameat2, from_parent, from, to_parent, to, 1 /* RENAME_NOREPLACE */);
  // Only these two errors take the fallback; any other failure of renameat2 is returned as is.
  if (renamed != 0 && (errno == ENOSYS || errno == EINVAL)) {
    struct stat status;
    // Anything found at to, a symbolic link included, gives EEXIST; any failed lookup lets
    // renameat go ahead.
    renamed = fstatat(to_parent, to, &status, AT_SYMLINK_NOFOLLOW) == 0 ? (errno = EEXIST, -1)
                                                                        : renameat(from_parent, from, to_parent, to);
  }
  return renamed;
}
