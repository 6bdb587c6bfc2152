#include "launcher/leftovers.h"

#include <string.h>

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
  remove_leftovers_in(parent, slash + 1, template_leftovers(piece));
}
