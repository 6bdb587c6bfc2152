#include "base/launch_mark.h"

#include <sys/xattr.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace {

constexpr const char mark_name[] = "user.morvax";

// Device, then inode, as the machine stores them: read back on the machine
// (or one of the same byte order) that wrote them.
struct MarkValue {
  uint64_t device;
  uint64_t inode;
};
static_assert(sizeof(MarkValue) == 16, "the mark's layout");

}  // namespace

bool set_launch_mark(int directory, const DirectoryIdentity& identity) {
  MarkValue value = {identity.device, identity.inode};
  return fsetxattr(directory, mark_name, &value, sizeof value, 0) == 0;
}

LaunchMark read_launch_mark(int directory, const DirectoryIdentity& identity) {
  MarkValue value;
  ssize_t length = fgetxattr(directory, mark_name, &value, sizeof value);
  if (length < 0) return errno == ENOTSUP || errno == EOPNOTSUPP ? launch_mark_unsupported : launch_mark_missing;
  if (length != static_cast<ssize_t>(sizeof value)) return launch_mark_missing;
  return value.device == identity.device && value.inode == identity.inode ? launch_mark_valid : launch_mark_missing;
}
