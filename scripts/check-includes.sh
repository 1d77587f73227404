#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder above its own: the folders form
# layers (base <- runtime <- plan <- admission, expr, formats <- monitor <- db, connectors <-
# engine <- nodes <- cli), and a header may only come from the same layer's folder or below.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=(
  [base]=0 [runtime]=1 [plan]=2 [admission]=3 [expr]=3 [formats]=3
  [monitor]=4 [db]=5 [connectors]=5 [engine]=6 [nodes]=7 [cli]=8
)
status=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  rest=${rest#*:}
  from=$(cut -d/ -f2 <<<"$file")
  target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$rest")
  [ "$from" = "$target" ] && continue
  if [ -z "${rank[$from]+x}" ] || [ -z "${rank[$target]+x}" ]; then
    echo "include check: unknown folder in $file: $rest" >&2
    status=1
    continue
  fi
  if [ "${rank[$target]}" -ge "${rank[$from]}" ]; then
    echo "include check: $file includes $target/ (${rest# }), which is not below $from/" >&2
    status=1
  fi
done < <(grep -rnE '^#include "[a-z_]+/' src --include='*.h' --include='*.cpp' | grep -v '^src/pch.h')
if [ "$status" -eq 0 ]; then echo "include check: every include points down"; fi
exit $status
