#!/usr/bin/env bash
# Runs a sample flow of examples/ end to end (default: hello): a fresh signing key authorised
# in a throw-away HOME, the sample plan signed into an artifact, and the runner on it, started
# in a work folder that holds a copy of the sample's input files. Expects a release build
# (scripts/setup.sh). Prints the exit code, where the run journal is, and the files the flow
# wrote under out/ with their content.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/release"
sample="${1:-hello}"
dir="$root/examples/$sample"
[ -f "$dir/plan.json" ] || { echo "no sample '$sample' in examples/" >&2; exit 2; }
work="$(mktemp -d -t velmora-sample-XXXXXX)"
export HOME="$work/home"
mkdir -p "$HOME"

"$bin/velmora-sign" keygen "$work/key.pem" > "$work/trust-entry.json"
"$bin/velmora-runner" trust add "$work/trust-entry.json" --owner sample
"$bin/velmora-sign" sign "$work/key.pem" "$dir/plan.json" "$work/$sample.velart" "$dir/manifest.json"
for f in "$dir"/*; do
  case "$(basename "$f")" in plan.json|manifest.json) ;; *) cp "$f" "$work/" ;; esac
done

set +e
(cd "$work" && "$bin/velmora-runner" "$work/$sample.velart")
code=$?
set -e
echo "exit code: $code"
journal="$(ls -t "$HOME/.velmora/runs/"*.ndjson 2>/dev/null | head -n 1 || true)"
echo "journal: ${journal:-none}"
if [ -d "$work/out" ]; then
  find "$work/out" -type f | sort | while read -r f; do
    echo "output: $f"
    cat "$f"
  done
fi
exit "$code"
