#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder above its own: the folders form
# layers (base <- runtime <- plan <- admission, expr, formats <- monitor <- db, connectors <-
# engine <- nodes <- cli), and a header may only come from the same layer's folder or below.
set -euo pipefail
cd "$(dirname "$0")/.."

# One awk over every include line (a process per line took over a minute).
grep -rnE '^#include "[a-z_]+/' src --include='*.h' --include='*.cpp' | grep -v '^src/pch.h' | awk '
  BEGIN {
    split("base=0 runtime=1 plan=2 admission=3 expr=3 formats=3 monitor=4 db=5 connectors=5 engine=6 nodes=7 cli=8", pairs, " ")
    for (i in pairs) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] }
    status = 0
  }
  {
    # file:line:#include "folder/..."
    file = $0; sub(/:.*/, "", file)
    rest = $0; sub(/^[^:]*:[^:]*:/, "", rest)
    split(file, parts, "/"); from = parts[2]
    target = rest; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
    if (from == target) next
    if (!(from in rank) || !(target in rank)) {
      print "include check: unknown folder in " file ": " rest > "/dev/stderr"
      status = 1
      next
    }
    if (rank[target] + 0 >= rank[from] + 0) {
      shown = rest; sub(/^ /, "", shown)
      print "include check: " file " includes " target "/ (" shown "), which is not below " from "/" > "/dev/stderr"
      status = 1
    }
  }
  END {
    if (status == 0) print "include check: every include points down"
    exit status
  }'
