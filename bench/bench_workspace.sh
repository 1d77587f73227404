# Sourced by the benchmark scripts, with $bin set to the build folder: checks the tools they run,
# then makes a throw-away folder $work (kept when VELMORA_BENCH_KEEP is set) with its own HOME,
# run journal folder and an authorised signing key ($work/key.pem), and defines manifest().
for tool in "$bin/velmora-runner" "$bin/velmora-sign"; do
  [ -x "$tool" ] || { echo "missing $tool: build the release preset first (scripts/setup.sh)" >&2; exit 1; }
done
command -v mawk >/dev/null || { echo "mawk is missing: run scripts/setup.sh --bench" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: run scripts/setup.sh --bench" >&2; exit 1; }

work="$(mktemp -d -t velmora-bench-XXXXXX)"
[ -n "${VELMORA_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export VELMORA_RUNS_DIR="$work/runs"
mkdir -p "$HOME"
"$bin/velmora-sign" keygen "$work/key.pem" > "$work/trust-entry.json"
"$bin/velmora-runner" trust add "$work/trust-entry.json" --owner bench >/dev/null

manifest() {  # $1 file, $2 log level
  cat > "$1" <<MANIFEST
{"planName": "bench", "engineVersionRange": ">=0.9.0 <1.0.0", "studioVersion": "0.9.1",
 "createdAt": "2026-12-14T12:00:00+00:00", "logLevel": "$2"}
MANIFEST
}
