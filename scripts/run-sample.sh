#!/usr/bin/env bash
# Runs the sample flow end to end: a fresh signing key authorised in a throw-away HOME, the
# sample plan signed into an artifact, and the runner on it. Expects a release build
# (scripts/setup.sh). Prints the exit code and where the run journal is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/release"
work="$(mktemp -d -t velmora-sample-XXXXXX)"
export HOME="$work/home"
mkdir -p "$HOME"

"$bin/velmora-sign" keygen "$work/key.pem" > "$work/trust-entry.json"
"$bin/velmora-runner" trust add "$work/trust-entry.json" --owner sample
"$bin/velmora-sign" sign "$work/key.pem" "$root/examples/hello/plan.json" "$work/hello.velart" \
  "$root/examples/hello/manifest.json"

set +e
"$bin/velmora-runner" "$work/hello.velart"
code=$?
set -e
echo "exit code: $code"
journal="$(ls -t "$HOME/.velmora/runs/"*.ndjson 2>/dev/null | head -n 1 || true)"
echo "journal: ${journal:-none}"
exit "$code"
