#include "base/launch_mark.h"

#include <errno.h>
#include <stdint.h>
#include <sys/xattr.h>

namespace {

constexpr const char mark_name[] = "user.morvax";

// Device, inode and the name's digest, as the machine stores them: read
// back on the machine (or one of the same byte order) that wrote them. 24
// bytes: ext4 keeps them in the inode itself, with no block of their own.
struct MarkValue {
  uint64_t device;
  uint64_t inode;
  uint64_t name_digest;
};
static_assert(sizeof(MarkValue) == 24, "the mark's layout");

// FNV-1a: it tells a renamed directory from the one at its first name, not
// a forgery, which the user's write permission alone allows.
uint64_t name_digest(const char* name) {
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; c++) {
    digest = (digest ^ *c) * 0x100000001b3ULL;
  }
  return digest;
}

}  // namespace

bool set_launch_mark(int directory, const DirectoryIdentity& identity, const char* name) {
  MarkValue value = {identity.device, identity.inode, name_digest(name)};
  return fsetxattr(directory, mark_name, &value, sizeof value, 0) == 0;
}

LaunchMark read_launch_mark(int directory, const DirectoryIdentity& identity, const char* name) {
  MarkValue value;
  ssize_t length = fgetxattr(directory, mark_name, &value, sizeof value);
  if (length < 0) return errno == ENOTSUP || errno == EOPNOTSUPP ? launch_mark_unsupported : launch_mark_missing;
  if (length != static_cast<ssize_t>(sizeof value)) return launch_mark_missing;
  bool same =
      value.device == identity.device && value.inode == identity.inode && value.name_digest == name_digest(name);
  return same ? launch_mark_valid : launch_mark_missing;
}
