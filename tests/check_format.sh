#!/bin/sh
# Every C and C++ source of the project as its .clang-format has it, with
# the clang-format that CI installs (Debian 12's, version 14: another
# version formats some constructs otherwise). Exit 77: skipped, saying why.
set -eu
source_dir=$1
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
  echo "skipped: clang-format-14 is not installed (Debian: apt-get install clang-format)"
  exit 77
fi
cd "$source_dir"
find base paths payload payload_data launcher cli tests fuzz bench examples \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -not -path 'tests/data/*' -print0 |
  xargs -0 "$format" --dry-run --Werror
