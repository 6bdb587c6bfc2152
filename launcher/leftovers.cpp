#include "launcher/leftovers.h"

#include <string.h>

#include "base/leftover_names.h"
#include "base/leftover_sweep.h"
#include "base/target_directory.h"

void sweep_per_launch_leftovers(const char* template_text) {
  int parent = target_parent_descriptor();
  const char* slash = strrchr(target_directory, '/');
  if (parent < 0 || target_parent_is_shared() || slash == nullptr) return;
  // The template's last component: after its last "/" outside braces.
  const char* piece = template_text;
  bool in_braces = false;
  for (const char* c = template_text; *c != '\0'; c++) {
    if (*c == '{') in_braces = true;
    if (*c == '}') in_braces = false;
    if (*c == '/' && !in_braces) piece = c + 1;
  }
  if (!template_piece_is_sweepable(piece)) return;
  remove_leftovers_in(parent, slash + 1, template_leftovers(piece));
}
