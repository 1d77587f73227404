#!/usr/bin/env bash
# The flows that end in a sink_file CSV, run side by side with mawk doing the same work in one
# run of this script, repeated; optionally beside a second build (an older binary, for
# before/after figures). Prints every run's rows per second and peak RSS, then the minimum and
# median of each column and the ratio of the medians to mawk.
#
#   bash bench/sink_file.sh                      5M rows, 3 repeats
#   VELMORA_BENCH_ROWS=10000000                  rows of each flow
#   VELMORA_BENCH_REPEAT=5                       repeats
#   VELMORA_BENCH_BUILD=build/release            the folder whose velmora-runner and velmora-sign run
#   VELMORA_BENCH_REFERENCE=/path/to/old/build   a folder with another velmora-runner, run beside it
#
# Flows:
#   csv: CSV file (~46 bytes a row) -> transform (1 computed field) -> sink_file CSV; mawk -F,
#        reads the same file and writes the same lines
#   gen: script generator (1 to rows) -> transform (2 computed fields) -> sink_file CSV; mawk prints the same
#        lines in a loop (the write side without a file reader)
# The files written are compared with mawk's byte for byte.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VELMORA_BENCH_BUILD:-build/release}"
[[ "$bin" = /* ]] || bin="$root/$bin"
ref="${VELMORA_BENCH_REFERENCE:-}"
rows="${VELMORA_BENCH_ROWS:-5000000}"
repeat="${VELMORA_BENCH_REPEAT:-3}"
[ -z "$ref" ] || [ -x "$ref/velmora-runner" ] || { echo "missing $ref/velmora-runner" >&2; exit 1; }
[ "$rows" -ge 1000000 ] && [ $((rows % 1000000)) -eq 0 ] || { echo "rows: a multiple of 1000000" >&2; exit 2; }

source "$root/bench/bench_workspace.sh"
manifest "$work/manifest.json" essenziale

node() {  # $1 id, $2 type, $3 spec
  echo "{\"node_id\": \"$1\", \"node_type\": \"$2\", \"label\": \"$1\", \"config\": {}, \"spec\": $3}"
}
edge() {  # $1 id, $2 from, $3 to
  echo "{\"edge_id\": \"$1\", \"source_node\": \"$2\", \"source_handle\": \"output\", \"target_node\": \"$3\", \"target_handle\": \"input\"}"
}
sign() {  # $1 name, $2 source node
  printf '%s\n' "{\"run_id\": \"$1\", \"bridges\": [], \"lanes\": [{\"lane_id\": \"l1\", \"label\": \"l1\", \"variables\": {},
    \"nodes\": [$2, $3, $(node out sink_file "{\"props\": {\"path\": \"$work/out.csv\", \"format\": \"csv\"}}")],
    \"edges\": [$(edge e1 src calc), $(edge e2 calc out)]}]}" > "$work/$1.plan.json"
  "$bin/velmora-sign" sign "$work/key.pem" "$work/$1.plan.json" "$work/$1.velart" "$work/manifest.json"
}
generator='{"props": {"sourceMode": "genera", "body": [
  ["Repeat", ["Literal", '$((rows / 1000000))'], "o", [["Repeat", ["Literal", 1000000], "i", [
    ["Assign", "n", ["BinaryOp", "Add", ["BinaryOp", "Mul", ["FieldRef", "__local", "o"], ["Literal", 1000000]],
                     ["BinaryOp", "Sub", ["FieldRef", "__local", "i"], ["Literal", 1000000]]]], ["Emit"]]]]], ["Skip"]]}}'
sign csv "$(node src source_file "{\"props\": {\"path\": \"$work/rows.csv\", \"format\": \"csv\"}}")" \
  "$(node calc transform '{"config": {"mode": "add", "fields": [{"name": "where", "expr": ["FunctionCall", "concat",
     [["DirectFieldRef", "name"], ["Literal", "@"], ["DirectFieldRef", "city"]]]}]}}')"
sign gen "$(node src script "$generator")" \
  "$(node calc transform '{"config": {"mode": "add", "fields": [
     {"name": "double", "expr": ["BinaryOp", "Mul", ["DirectFieldRef", "n"], ["Literal", 2]]},
     {"name": "label", "expr": ["FunctionCall", "concat", [["Literal", "row "], ["DirectFieldRef", "n"]]]}]}}')"

mawk -v n="$rows" 'BEGIN {
  split("Milano Roma Torino Napoli Bologna Firenze Genova Bari", city, " ")
  print "id,name,city,qty,price,day"
  for (i = 1; i <= n; i++)
    printf "%d,customer_%07d,%s,%d,%d.%02d,2026-%02d-%02d\n", i, i % 1000000, city[i % 8 + 1], i % 97, i % 500, i % 100, i % 12 + 1, i % 28 + 1
}' > "$work/rows.csv"
mawk_csv=(mawk -F, -v out="$work/out.csv" 'NR == 1 { print $0 ",where" > out; next } { print $0 "," $2 "@" $3 > out }'
          "$work/rows.csv")
mawk_gen=(mawk -v n="$rows" -v out="$work/out.csv"
          'BEGIN { print "n,double,label" > out; for (i = 1; i <= n; i++) print i "," i * 2 ",row " i > out }')

TIMEFORMAT=%3R
# Runs "$@" (flow and tool first); appends "flow tool seconds rss_kb" to the results.
measure() {
  local flow=$1 tool=$2
  shift 2
  if ! { time /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/stdout" 2>"$work/err"; } 2>"$work/secs"; then
    echo "failed: $*" >&2
    tail -n 20 "$work/err" >&2
    exit 1
  fi
  rm -f "$work/runs/"*
  echo "$flow $tool $(tail -n 1 "$work/secs") $(tail -n 1 "$work/rss")" >> "$work/results"
}
lines() { wc -l < "$work/out.csv"; }

echo "rows $rows, repeats $repeat, load: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/results"  # flow tool seconds rss_kb
for r in $(seq "$repeat"); do
  for flow in csv gen; do
    declare -n program="mawk_$flow"
    measure "$flow" mawk "${program[@]}"
    cp "$work/out.csv" "$work/expected.csv"
    for tool in runner ${ref:+reference}; do
      exe="$bin/velmora-runner"
      [ "$tool" = reference ] && exe="$ref/velmora-runner"
      measure "$flow" "$tool" "$exe" "$work/$flow.velart"
      cmp -s "$work/out.csv" "$work/expected.csv" ||
        { echo "$flow: $tool wrote other bytes than mawk ($(lines) lines)" >&2; exit 1; }
    done
  done
  echo "repeat $r done, load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
awk -v rows="$rows" '
  { key = $1 " " $2; n[key]++; s[key, n[key]] = $3; m[key, n[key]] = $4; keys[key] = 1 }
  function sort(a, k, c,   i, j, t) { for (i = 2; i <= c; i++) for (j = i; j > 1 && a[k, j - 1] > a[k, j]; j--) { t = a[k, j]; a[k, j] = a[k, j - 1]; a[k, j - 1] = t } }
  END {
    printf "%-4s %-9s %13s %13s %9s %8s\n", "flow", "tool", "best_rows/s", "median_rows/s", "rss_MiB", "vs_mawk"
    for (key in keys) { c = n[key]; sort(s, key, c); sort(m, key, c); med[key] = s[key, int((c + 1) / 2)] }
    split("csv gen", flows, " "); split("mawk runner reference", tools, " ")
    for (f = 1; f <= 2; f++) for (t = 1; t <= 3; t++) {
      key = flows[f] " " tools[t]
      if (!(key in keys)) continue
      c = n[key]
      printf "%-4s %-9s %13.0f %13.0f %9.1f %8.2f\n", flows[f], tools[t], rows / s[key, 1], rows / med[key],
             m[key, c] / 1024, med[flows[f] " mawk"] / med[key]
    }
  }' "$work/results"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
