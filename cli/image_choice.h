// Which launcher image `morvax build` copies: the one for the architecture
// of the block's main program.
#pragma once

#include <string>

#include "cli/architecture.h"
#include "cli/launch_check.h"

// The launcher's architecture for a block whose first entry is first: the
// main program's when it is an ELF file, else requested, or the build
// machine's when requested is empty. Throws Failure for a main program that
// no launcher serves, or one that requested contradicts. A block whose
// first entry cannot be read (first is null) is taken as a script's.
const LauncherArchitecture& choose_launcher_architecture(const FirstEntry* first, const std::string& requested);

// The launcher image for architecture: of the images this morvax was built
// with, the one of that ELF machine beside the morvax executable (a build
// tree) or in ../lib/morvax from it (an installation). Throws Failure when
// there is none.
std::string find_launcher_image(const LauncherArchitecture& architecture);

// The architecture of the launcher or image at path, from its ELF header;
// null when it is none of the launchers' architectures or cannot be read.
const LauncherArchitecture* launcher_architecture_of_file(const std::string& path);
