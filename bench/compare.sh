#!/usr/bin/env bash
# Whole runs of the real binary next to the same work in mawk, in one run of this script:
# rows per second, the runner/mawk ratio and peak RSS of each, and the time of the sample run.
#
#   bash bench/compare.sh                 full sizes (10M / 5M / 1M / 1M rows)
#   VELMORA_BENCH_SCALE=0.1 bash bench/compare.sh   every row count times 0.1, for a quick look
#   VELMORA_BENCH_BUILD=build/release     the folder (relative to the checkout, or absolute) whose
#                                         velmora-runner and velmora-sign run
#   VELMORA_BENCH_KEEP=1                  keep the temporary folder (inputs, plans, last output)
#   VELMORA_BENCH_SAMPLE_RUNS=20          runs of the sample plan (the best and the median count)
#   VELMORA_BENCH_FLOWS="gen csv log"     only these flows (gen csv jsonl csv_out log sample; all
#                                         when unset)
#   VELMORA_BENCH_LOG_ROWS=5000000        the rows of one flow, over the scaled count (likewise
#                                         _GEN_ROWS, _CSV_ROWS, _JSONL_ROWS), e.g. to see whether
#                                         peak RSS grows with the rows
#
# Flows:
#   1 script generator -> transform (2 computed fields) -> drain
#   2 CSV file (generated once, ~46 bytes a row) -> transform (1 field) -> drain
#   3 JSON Lines file -> transform (1 field) -> drain
#   4 script generator -> transform -> log of every row, run level "essenziale" (runner only)
#   5 CSV file -> transform (1 field) -> sink_file CSV, beside mawk writing the same file and
#     cat copying the input (the floor of reading and writing the bytes)
# In flows 1 to 3 mawk does the same work on every row and prints only a count, so neither side
# writes rows; in flow 5 both write every row to a file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VELMORA_BENCH_BUILD:-build/release}"
[[ "$bin" = /* ]] || bin="$root/$bin"
scale="${VELMORA_BENCH_SCALE:-1}"
sample_runs="${VELMORA_BENCH_SAMPLE_RUNS:-20}"

rows() { awk -v n="$1" -v s="$scale" 'BEGIN { r = int(n * s); if (r < 1000) r = 1000; print r }'; }
gen_rows=${VELMORA_BENCH_GEN_ROWS:-$(rows 10000000)}
csv_rows=${VELMORA_BENCH_CSV_ROWS:-$(rows 5000000)}
jsonl_rows=${VELMORA_BENCH_JSONL_ROWS:-$(rows 1000000)}
log_rows=${VELMORA_BENCH_LOG_ROWS:-$(rows 1000000)}
flows=" ${VELMORA_BENCH_FLOWS:-gen csv jsonl csv_out log sample} "
wanted() { [[ "$flows" == *" $1 "* ]]; }

source "$root/bench/bench_workspace.sh"
manifest "$work/essenziale.json" essenziale

# The generator: repeat counts stop at 1,000,000, so larger runs nest an outer repeat.
generator_node() {  # $1 rows
  local inner=$1 outer=1
  if [ "$1" -gt 1000000 ]; then inner=1000000; outer=$(( $1 / 1000000 )); fi
  cat <<EOF
{"node_id": "gen", "node_type": "script", "label": "gen", "config": {},
 "spec": {"props": {"sourceMode": "genera", "body": [
   ["Repeat", ["Literal", $outer], "o", [
     ["Repeat", ["Literal", $inner], "i", [
       ["Assign", "n", ["FieldRef", "__local", "i"]], ["Emit"]]]]],
   ["Skip"]]}}}
EOF
}
file_node() {  # $1 path, $2 format
  cat <<EOF
{"node_id": "src", "node_type": "source_file", "label": "src", "config": {},
 "spec": {"props": {"path": "$1", "format": "$2"}}}
EOF
}
transform_node() {  # $1 fields array
  cat <<EOF
{"node_id": "calc", "node_type": "transform", "label": "calc", "config": {},
 "spec": {"config": {"mode": "add", "fields": $1}}}
EOF
}
sink_node() {  # $1 path
  cat <<EOF
{"node_id": "out", "node_type": "sink_file", "label": "out", "config": {},
 "spec": {"props": {"path": "$1", "format": "csv"}}}
EOF
}
log_node='{"node_id": "show", "node_type": "log", "label": "show", "config": {}, "spec": {"config": {"displayName": "show"}}}'
edge() {  # $1 id, $2 from, $3 to
  echo "{\"edge_id\": \"$1\", \"source_node\": \"$2\", \"source_handle\": \"output\", \"target_node\": \"$3\", \"target_handle\": \"input\"}"
}
plan() {  # $1 run id, $2 nodes (comma-joined), $3 edges (comma-joined)
  echo "{\"run_id\": \"$1\", \"bridges\": [], \"lanes\": [{\"lane_id\": \"l1\", \"label\": \"l1\", \"variables\": {}, \"nodes\": [$2], \"edges\": [$3]}]}"
}
sign() {  # $1 name, $2 plan text, $3 manifest
  printf '%s\n' "$2" > "$work/$1.plan.json"
  "$bin/velmora-sign" sign "$work/key.pem" "$work/$1.plan.json" "$work/$1.velart" "$3"
}

two_fields='[{"name": "double", "expr": ["BinaryOp", "Mul", ["DirectFieldRef", "n"], ["Literal", 2]]},
             {"name": "label", "expr": ["FunctionCall", "concat", [["Literal", "row "], ["DirectFieldRef", "n"]]]}]'
csv_field='[{"name": "where", "expr": ["FunctionCall", "concat", [["DirectFieldRef", "name"], ["Literal", "@"], ["DirectFieldRef", "city"]]]}]'
jsonl_field='[{"name": "total", "expr": ["BinaryOp", "Mul", ["DirectFieldRef", "qty"], ["DirectFieldRef", "price"]]}]'

echo "generating input files in $work ..." >&2
if wanted csv || wanted csv_out; then
mawk -v n="$csv_rows" 'BEGIN {
  split("Milano Roma Torino Napoli Bologna Firenze Genova Bari", city, " ")
  print "id,name,city,qty,price,day"
  for (i = 1; i <= n; i++)
    printf "%d,customer_%07d,%s,%d,%d.%02d,2026-%02d-%02d\n", i, i % 1000000, city[i % 8 + 1], i % 97, i % 500, i % 100, i % 12 + 1, i % 28 + 1
}' > "$work/rows.csv"
fi
if wanted jsonl; then
mawk -v n="$jsonl_rows" 'BEGIN {
  split("Milano Roma Torino Napoli Bologna Firenze Genova Bari", city, " ")
  for (i = 1; i <= n; i++)
    printf "{\"id\":%d,\"name\":\"customer_%07d\",\"city\":\"%s\",\"qty\":%d,\"price\":%d.5}\n", i, i % 1000000, city[i % 8 + 1], i % 97, i % 500
}' > "$work/rows.jsonl"
fi

sign gen "$(plan gen "$(generator_node "$gen_rows"),$(transform_node "$two_fields")" "$(edge e1 gen calc)")" "$work/essenziale.json"
sign csv "$(plan csv "$(file_node "$work/rows.csv" csv),$(transform_node "$csv_field")" "$(edge e1 src calc)")" "$work/essenziale.json"
sign jsonl "$(plan jsonl "$(file_node "$work/rows.jsonl" jsonl),$(transform_node "$jsonl_field")" "$(edge e1 src calc)")" "$work/essenziale.json"
sign csv_out "$(plan csv_out "$(file_node "$work/rows.csv" csv),$(transform_node "$csv_field"),$(sink_node "$work/runner-out.csv")" \
  "$(edge e1 src calc),$(edge e2 calc out)")" "$work/essenziale.json"
sign log "$(plan log "$(generator_node "$log_rows"),$(transform_node "$two_fields"),$log_node" \
  "$(edge e1 gen calc),$(edge e2 calc show)")" "$work/essenziale.json"

TIMEFORMAT=%3R
# Runs "$@" with its output discarded; sets $secs (wall clock) and $rss_kb (peak RSS of the
# child, from /usr/bin/time). With $1 = --no-rss the command runs bare, for the short sample run.
measure() {
  local wrap=(/usr/bin/time -f %M -o "$work/rss")
  if [ "$1" = --no-rss ]; then wrap=(); shift; fi
  if ! { time "${wrap[@]}" "$@" >"$work/out" 2>"$work/err"; } 2>"$work/secs"; then
    echo "failed: $*" >&2
    tail -n 20 "$work/err" >&2
    exit 1
  fi
  secs=$(tail -n 1 "$work/secs")
  [ ${#wrap[@]} -eq 0 ] || rss_kb=$(tail -n 1 "$work/rss")
}
runner() {  # [--no-rss] name [rows the transform must have passed on]
  local opts=()
  if [ "$1" = --no-rss ]; then opts=(--no-rss); shift; fi
  measure "${opts[@]}" "$bin/velmora-runner" "$work/$1.velart"
  if [ $# -ge 2 ] && ! grep -q "\"calc\":{\"rows_in\":$2,\"rows_out\":$2,\"rows_rejected\":0," "$work/runs/$1"-*.ndjson; then
    echo "flow $1 did not pass $2 rows through its transform:" >&2
    tail -n 1 "$work/runs/$1"-*.ndjson >&2
    exit 1
  fi
  rm -f "$work/runs/"*  # a run of the log flow leaves a journal of hundreds of MB
}

printf '%-34s %10s %9s %12s %8s %12s %8s %7s\n' flow rows runner_s runner_r/s rss_MiB mawk_r/s rss_MiB ratio
report() {  # $1 flow, $2 rows, $3 runner secs, $4 runner rss kb, [$5 mawk secs, $6 mawk rss kb]
  local rps mib mrps="-" mmib="-" ratio="-"
  rps=$(awk -v n="$2" -v s="$3" 'BEGIN { printf "%.0f", n / s }')
  mib=$(awk -v k="$4" 'BEGIN { printf "%.1f", k / 1024 }')
  if [ $# -ge 6 ]; then
    mrps=$(awk -v n="$2" -v s="$5" 'BEGIN { printf "%.0f", n / s }')
    mmib=$(awk -v k="$6" 'BEGIN { printf "%.1f", k / 1024 }')
    ratio=$(awk -v a="$rps" -v b="$mrps" 'BEGIN { printf "%.2f", a / b }')
  fi
  printf '%-34s %10s %9s %12s %8s %12s %8s %7s\n' "$1" "$2" "$3" "$rps" "$mib" "$mrps" "$mmib" "$ratio"
}

if wanted gen; then
runner gen "$gen_rows"; r_s=$secs; r_k=$rss_kb
measure mawk -v n="$gen_rows" 'BEGIN { for (i = 0; i < n; i++) { d = i * 2; l = "row " i } print n }'
report "generator -> transform(2) -> drain" "$gen_rows" "$r_s" "$r_k" "$secs" "$rss_kb"
fi

if wanted csv; then
runner csv "$csv_rows"; r_s=$secs; r_k=$rss_kb
measure mawk -F, 'NR > 1 { w = $2 "@" $3 } END { print NR - 1 }' "$work/rows.csv"
report "CSV -> transform(1) -> drain" "$csv_rows" "$r_s" "$r_k" "$secs" "$rss_kb"
fi

if wanted jsonl; then
runner jsonl "$jsonl_rows"; r_s=$secs; r_k=$rss_kb
measure mawk -F'[:,]' '{ t = $8 * $10 } END { print NR }' "$work/rows.jsonl"
report "JSON Lines -> transform(1) -> drain" "$jsonl_rows" "$r_s" "$r_k" "$secs" "$rss_kb"
fi

if wanted csv_out; then
runner csv_out "$csv_rows"; r_s=$secs; r_k=$rss_kb
measure mawk -F, -v out="$work/mawk-out.csv" 'NR == 1 { print $0 ",where" > out; next } { print $0 "," $2 "@" $3 > out }' "$work/rows.csv"
report "CSV -> transform(1) -> CSV file" "$csv_rows" "$r_s" "$r_k" "$secs" "$rss_kb"
[ "$(wc -l < "$work/runner-out.csv")" -eq "$(wc -l < "$work/mawk-out.csv")" ] ||
  { echo "the runner and mawk wrote different numbers of lines" >&2; exit 1; }
rm -f "$work/runner-out.csv" "$work/mawk-out.csv"
measure cat "$work/rows.csv"
report "cat of the CSV file (read floor)" "$csv_rows" "$secs" "$rss_kb"
fi

if wanted log; then
runner log "$log_rows"
report "generator -> transform -> log" "$log_rows" "$secs" "$rss_kb"
fi

wanted sample || exit 0

# The sample plan, as scripts/run-sample.sh runs it (its journal, its stdout lines).
"$bin/velmora-sign" sign "$work/key.pem" "$root/examples/hello/plan.json" "$work/hello.velart" \
  "$root/examples/hello/manifest.json"
runner hello  # once for its peak RSS, and as a warm-up
times=()
for _ in $(seq "$sample_runs"); do
  runner --no-rss hello
  times+=("$secs")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v rss="$rss_kb" '
  { t[NR] = $1 }
  END { printf "sample run (examples/hello), %d runs: best %.1f ms, median %.1f ms, peak RSS %.1f MiB\n",
        NR, t[1] * 1000, t[int((NR + 1) / 2)] * 1000, rss / 1024 }'
