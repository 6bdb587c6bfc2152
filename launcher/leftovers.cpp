#include "launcher/leftovers.h"

#include <string.h>
#include <sys/stat.h>

#include "base/leftover_sweep.h"
#include "base/target_directory.h"
#include "paths/path_template.h"
#include "paths/template_names.h"

void sweep_per_launch_leftovers(const char* template_text) {
  int parent = target_parent_descriptor();
  const char* slash = strrchr(target_directory, '/');
  if (parent < 0 || target_parent_is_shared() || slash == nullptr) return;
  const char* piece = template_last_component(template_text);
  if (!template_piece_is_sweepable(piece)) return;
  // A leftover is a directory: where the parent has none but this
  // launch's, nothing is listed (the listing is most of the sweep's cost,
  // and grows with every entry of a shared /tmp). A file system that
  // counts subdirectories in a directory's links (ext4, xfs, tmpfs) says
  // 3 then; one that does not says 1 (btrfs, a merged directory of
  // overlayfs) or what its server says, and is listed.
  struct stat status;
  if (fstat(parent, &status) == 0 && status.st_nlink == 3) return;
  remove_leftovers_in(parent, slash + 1, template_leftovers(piece));
}
