#!/usr/bin/env bash
# Whole runs of the real binary next to the same work in mawk, in one run of this script, the two
# alternated (A B A B ...): median rows per second, the runner/mawk ratio and peak RSS of each,
# and the time of the sample run. One run of either swings by a third on a shared machine.
#
#   bash bench/compare.sh                 full sizes (10M / 5M / 1M / 1M / 10M / 1M rows)
#   VELMORA_BENCH_SCALE=0.1 bash bench/compare.sh   every row count times 0.1, for a quick look
#   VELMORA_BENCH_BUILD=build/release     the folder (relative to the checkout, or absolute) whose
#                                         velmora-runner and velmora-sign run
#   VELMORA_BENCH_KEEP=1                  keep the temporary folder (inputs, plans, last output)
#   VELMORA_BENCH_RUNS=5                  runs of each side of a flow, alternated; medians shown
#   VELMORA_BENCH_SAMPLE_RUNS=20          runs of the sample plan (the best and the median count)
#   VELMORA_BENCH_FLOWS="gen csv log"     only these flows (gen csv jsonl csv_out log tmap db
#                                         sample; all when unset)
#   VELMORA_BENCH_LOG_ROWS=5000000        the rows of one flow, over the scaled count (likewise
#                                         _GEN_ROWS, _CSV_ROWS, _JSONL_ROWS, _TMAP_ROWS, _DB_ROWS),
#                                         e.g. to see whether peak RSS grows with the rows
# The database flows need the exports of `source scripts/test-services.sh start` (VELMORA_PG_*,
# VELMORA_MYSQL_*) and the psql and mariadb clients; without them they are left out.
#
# Flows:
#   1 script generator -> transform (2 computed fields) -> drain
#   2 CSV file (generated once, ~46 bytes a row) -> transform (1 field) -> drain, beside mawk and
#     a one-thread C++ program (bench/reference/csv_split.cpp, built here with g++) that splits
#     each line and makes the same field
#   3 JSON Lines file -> transform (1 field from two values of each line's document) -> drain
#   4 script generator -> transform -> log of every row, run level "essenziale", beside the same
#     flow ending in the transform (the ratio is of the two runner runs)
#   5 CSV file -> transform (1 field) -> sink_file CSV, beside mawk writing the same file and
#     cat copying the input (the floor of reading and writing the bytes)
#   6 script generator -> filter (2 conditions) -> tmap (left lookup of 10,000 generated rows,
#     4 columns) -> drain, beside mawk filling a 10,000-entry array and per row doing the test,
#     the key, the lookup and the 4 values
#   7 script generator -> transform (2 fields) -> sink_db into a PostgreSQL table, beside psql
#     \copy of the same rows from a CSV file; the same into MariaDB (InnoDB), beside LOAD DATA
#     LOCAL INFILE through the mariadb client (the ratio is of the runner to the bulk load)
# In flows 1 to 3 and 6 mawk does the same work on every row and prints only a count, so neither
# side writes rows; in flow 5 both write every row to a file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${VELMORA_BENCH_BUILD:-build/release}"
[[ "$bin" = /* ]] || bin="$root/$bin"
scale="${VELMORA_BENCH_SCALE:-1}"
sample_runs="${VELMORA_BENCH_SAMPLE_RUNS:-20}"
runs="${VELMORA_BENCH_RUNS:-5}"

rows() { awk -v n="$1" -v s="$scale" 'BEGIN { r = int(n * s); if (r < 1000) r = 1000; print r }'; }
gen_rows=${VELMORA_BENCH_GEN_ROWS:-$(rows 10000000)}
csv_rows=${VELMORA_BENCH_CSV_ROWS:-$(rows 5000000)}
jsonl_rows=${VELMORA_BENCH_JSONL_ROWS:-$(rows 1000000)}
log_rows=${VELMORA_BENCH_LOG_ROWS:-$(rows 1000000)}
tmap_rows=${VELMORA_BENCH_TMAP_ROWS:-$(rows 10000000)}
db_rows=${VELMORA_BENCH_DB_ROWS:-$(rows 1000000)}
flows=" ${VELMORA_BENCH_FLOWS:-gen csv jsonl csv_out log tmap db sample} "
wanted() { [[ "$flows" == *" $1 "* ]]; }

source "$root/bench/bench_workspace.sh"
manifest "$work/essenziale.json" essenziale

# The generator: repeat counts stop at 1,000,000, so larger runs nest an outer repeat, whose
# passes give n = 1 .. 1,000,000 again; with $2 = distinct, n counts on through them (1 .. rows)
# at the cost of three more operations a row, for the tables whose key n is.
generator_node() {  # $1 rows, [$2 distinct]
  local inner=$1 outer=1 n='["FieldRef", "__local", "i"]'
  if [ "$1" -gt 1000000 ]; then inner=1000000; outer=$(( $1 / 1000000 )); fi
  if [ "${2:-}" = distinct ] && [ "$outer" -gt 1 ]; then
    n='["BinaryOp", "Add", ["BinaryOp", "Mul", ["BinaryOp", "Sub", ["FieldRef", "__local", "o"], ["Literal", 1]],
        ["Literal", 1000000]], ["FieldRef", "__local", "i"]]'
  fi
  cat <<EOF
{"node_id": "gen", "node_type": "script", "label": "gen", "config": {},
 "spec": {"props": {"sourceMode": "genera", "body": [
   ["Repeat", ["Literal", $outer], "o", [
     ["Repeat", ["Literal", $inner], "i", [
       ["Assign", "n", $n], ["Emit"]]]]],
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
edge_between() {  # $1 id, $2 from, $3 its port, $4 to, $5 its port
  echo "{\"edge_id\": \"$1\", \"source_node\": \"$2\", \"source_handle\": \"$3\", \"target_node\": \"$4\", \"target_handle\": \"$5\"}"
}
edge() {  # $1 id, $2 from, $3 to
  edge_between "$1" "$2" output "$3" input
}
# Rows with n < 0 go to "negative", which has no edge; the others to "kept".
filter_node='{"node_id": "rows", "node_type": "filter", "label": "rows", "config": {},
 "spec": {"config": {"conditions": [
   {"id": "negative", "label": "negative", "mode": "visual", "clauses": [{"field": "n", "operator": "<", "value": "0"}]},
   {"id": "kept", "label": "kept", "mode": "visual", "clauses": [{"field": "n", "operator": ">=", "value": "0"}]}]}}}'
# The main rows' n mod 10000 against the lookup's n (a left join), four computed columns.
tmap_node='{"node_id": "map", "node_type": "tmap", "label": "map", "config": {},
 "spec": {"config": {"main_input_id": "orders",
   "lookups": [{"input_id": "input_lookup", "label": "ref", "join_type": "left",
     "join_pairs": [{"src_key_expr": ["BinaryOp", "Mod", ["DirectFieldRef", "n"], ["Literal", 10000]], "dst_field": "n"}]}],
   "outputs": [{"output_id": "out", "label": "out", "fields": [
     {"name": "n", "type": "string", "expr": ["FieldRef", "orders", "n"]},
     {"name": "double", "type": "string", "expr": ["BinaryOp", "Mul", ["FieldRef", "orders", "n"], ["Literal", 2]]},
     {"name": "label", "type": "string", "expr": ["FunctionCall", "concat", [["Literal", "row "], ["FieldRef", "orders", "n"]]]},
     {"name": "ref_next", "type": "string", "expr": ["BinaryOp", "Add", ["FieldRef", "ref", "n"], ["Literal", 1]]}]}],
   "transforms": [], "lane_variables": []}}}'
db_sink_node() {  # $1 dialect, $2 table, $3 the exports' infix (PG or MYSQL)
  local v="VELMORA_$3"
  cat <<EOF
{"node_id": "out", "node_type": "sink_db", "label": "out", "config": {},
 "spec": {"props": {"table": "$2"}, "resourceId": "db",
  "resource": {"dialect": "$1", "host": "$(printenv "${v}_HOST")", "port": "$(printenv "${v}_PORT")",
   "user": "$(printenv "${v}_USER")", "password": "\${${v}_PASSWORD}", "database": "$(printenv "${v}_DATABASE")"}}}
EOF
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
# A JSON Lines row is (raw, content): the values are reached through the content document.
jsonl_field='[{"name": "total", "expr": ["BinaryOp", "Mul", ["FieldAccess", ["DirectFieldRef", "content"], "qty"],
                                                       ["FieldAccess", ["DirectFieldRef", "content"], "price"]]}]'
db_fields='[{"name": "twice", "expr": ["BinaryOp", "Mul", ["DirectFieldRef", "n"], ["Literal", 2]]},
           {"name": "label", "expr": ["FunctionCall", "concat", [["Literal", "row "], ["DirectFieldRef", "n"]]]}]'

# The database flows run when the test peers' addresses are exported and both clients are here.
db_table="velmora_compare_$$"  # runs side by side on the shared servers keep apart
if wanted db; then
  if [ -z "${VELMORA_PG_HOST:-}" ] || [ -z "${VELMORA_MYSQL_HOST:-}" ] || ! command -v psql >/dev/null ||
     ! command -v mariadb >/dev/null; then
    echo "the database flows need the exports of 'source scripts/test-services.sh start' and the psql and" \
         "mariadb clients: left out" >&2
    flows="${flows/ db / }"
  fi
fi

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
sign log_drain "$(plan log_drain "$(generator_node "$log_rows"),$(transform_node "$two_fields")" "$(edge e1 gen calc)")" \
  "$work/essenziale.json"
sign tmap "$(plan tmap "$(generator_node "$tmap_rows"),$(generator_node 10000 | sed 's/"gen"/"ref"/g'),$filter_node,$tmap_node" \
  "$(edge e1 gen rows),$(edge_between e2 rows kept map input_main),$(edge_between e3 ref output map input_lookup)")" \
  "$work/essenziale.json"
if wanted db; then
  sign db_pg "$(plan db_pg "$(generator_node "$db_rows" distinct),$(transform_node "$db_fields"),$(db_sink_node postgresql "$db_table" PG)" \
    "$(edge e1 gen calc),$(edge e2 calc out)")" "$work/essenziale.json"
  sign db_my "$(plan db_my "$(generator_node "$db_rows" distinct),$(transform_node "$db_fields"),$(db_sink_node mysql "$db_table" MYSQL)" \
    "$(edge e1 gen calc),$(edge e2 calc out)")" "$work/essenziale.json"
  # The same rows as the generator's, for the bulk loads.
  mawk -v n="$db_rows" 'BEGIN { for (i = 1; i <= n; i++) printf "%d,%d,row %d\n", i, i * 2, i }' > "$work/db_rows.csv"
fi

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
runner() {  # [--no-rss] name [rows the node must have passed on [the node, "calc" when not given]]
  local opts=()
  if [ "$1" = --no-rss ]; then opts=(--no-rss); shift; fi
  measure "${opts[@]}" "$bin/velmora-runner" "$work/$1.velart"
  if [ $# -ge 2 ] && ! grep -q "\"${3:-calc}\":{\"rows_in\":$2,\"rows_out\":$2,\"rows_rejected\":0," "$work/runs/$1"-*.ndjson; then
    echo "flow $1 did not pass $2 rows through its node ${3:-calc}:" >&2
    tail -n 1 "$work/runs/$1"-*.ndjson >&2
    exit 1
  fi
  rm -f "$work/runs/"*  # a run of the log flow leaves a journal of hundreds of MB
}

# Each flow runs its two sides alternated (runner, reference, runner, reference, ...) $runs times:
# the table shows the median seconds of each side and the largest peak RSS; the line under it
# every run's seconds, so the swing is in sight.
pair() {  # $1 function for the runner side, $2 for the reference side, [$3 for a second
          # reference, run third in each round]: each sets $secs and $rss_kb
  local a=() b=() c=() i
  a_k=0 b_k=0 c_k=0
  # What the flows before wrote (files of hundreds of MB) goes to disk first: its writeback
  # would otherwise run during this flow's first runs and be timed with them.
  sync
  for (( i = 0; i < runs; i++ )); do
    "$1"; a+=("$secs"); if (( rss_kb > a_k )); then a_k=$rss_kb; fi
    "$2"; b+=("$secs"); if (( rss_kb > b_k )); then b_k=$rss_kb; fi
    if [ $# -ge 3 ]; then "$3"; c+=("$secs"); if (( rss_kb > c_k )); then c_k=$rss_kb; fi; fi
  done
  a_s=$(median "${a[@]}"); b_s=$(median "${b[@]}")
  runs_line="runs: ${a[*]} | ${b[*]}"
  if [ $# -ge 3 ]; then c_s=$(median "${c[@]}"); runs_line+=" | ${c[*]}"; fi
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf 'medians of %d alternated runs a side\n' "$runs"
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
report_pair() {  # $1 flow, $2 rows: the medians of the last pair
  report "$1" "$2" "$a_s" "$a_k" "$b_s" "$b_k"
  echo "  $runs_line"
}

if wanted gen; then
gen_runner() { runner gen "$gen_rows"; }
gen_mawk() { measure mawk -v n="$gen_rows" 'BEGIN { for (i = 0; i < n; i++) { d = i * 2; l = "row " i } print n }'; }
pair gen_runner gen_mawk
report_pair "generator -> transform(2) -> drain" "$gen_rows"
fi

if wanted csv; then
csv_runner() { runner csv "$csv_rows"; }
csv_mawk() { measure mawk -F, 'NR > 1 { w = $2 "@" $3 } END { print NR - 1 }' "$work/rows.csv"; }
csv_split() { measure "$work/csv_split" "$work/rows.csv"; }
g++ -O2 -std=c++20 -o "$work/csv_split" "$root/bench/reference/csv_split.cpp"
pair csv_runner csv_mawk csv_split
report_pair "CSV -> transform(1) -> drain" "$csv_rows"
# The same rows and field by the one-thread C++ split; the ratio is the runner's to it.
report "  against a one-thread C++ split" "$csv_rows" "$a_s" "$a_k" "$c_s" "$c_k"
fi

if wanted jsonl; then
jsonl_runner() { runner jsonl "$jsonl_rows"; }
jsonl_mawk() { measure mawk -F'[:,]' '{ t = $8 * $10 } END { print NR }' "$work/rows.jsonl"; }
pair jsonl_runner jsonl_mawk
report_pair "JSON Lines -> transform(1) -> drain" "$jsonl_rows"
fi

if wanted csv_out; then
csv_out_runner() {
  runner csv_out "$csv_rows"
  [ "$(wc -l < "$work/runner-out.csv")" -eq "$((csv_rows + 1))" ] ||
    { echo "the runner wrote $(wc -l < "$work/runner-out.csv") lines, not $((csv_rows + 1))" >&2; exit 1; }
  rm -f "$work/runner-out.csv"
}
csv_out_mawk() {
  measure mawk -F, -v out="$work/mawk-out.csv" 'NR == 1 { print $0 ",where" > out; next } { print $0 "," $2 "@" $3 > out }' "$work/rows.csv"
  [ "$(wc -l < "$work/mawk-out.csv")" -eq "$((csv_rows + 1))" ] ||
    { echo "mawk wrote $(wc -l < "$work/mawk-out.csv") lines, not $((csv_rows + 1))" >&2; exit 1; }
  rm -f "$work/mawk-out.csv"
}
pair csv_out_runner csv_out_mawk
report_pair "CSV -> transform(1) -> CSV file" "$csv_rows"
measure cat "$work/rows.csv"
report "cat of the CSV file (read floor)" "$csv_rows" "$secs" "$rss_kb"
fi

if wanted log; then
log_runner() { runner log "$log_rows"; }
log_drain_runner() { runner log_drain "$log_rows"; }
pair log_runner log_drain_runner
report_pair "generator -> transform -> log" "$log_rows"
echo "  (the right-hand side is the same flow without the log node, run by the runner)"
fi

if wanted tmap; then
tmap_runner() { runner tmap "$tmap_rows" rows; }
tmap_mawk() {
  measure mawk -v n="$tmap_rows" 'BEGIN {
    for (k = 0; k < 10000; k++) ref[k] = k
    for (i = 1; i <= n; i++)
      if (i < 0) negative++
      else if (i >= 0) { r = ref[i % 10000]; a = i; d = i * 2; l = "row " i; x = r + 1 }
    print n }'
}
pair tmap_runner tmap_mawk
report_pair "generator -> filter -> tmap -> drain" "$tmap_rows"
fi

if wanted db; then
export PGPASSWORD="$VELMORA_PG_PASSWORD" MYSQL_PWD="$VELMORA_MYSQL_PASSWORD"  # never on a command line
# The clients connect as the sink does with no ssl setting: PostgreSQL without TLS, MariaDB
# with TLS when the server offers it (as the test servers do).
export PGSSLMODE=disable PGOPTIONS="-c client_min_messages=warning"
pg=(psql -q -v ON_ERROR_STOP=1 -h "$VELMORA_PG_HOST" -p "$VELMORA_PG_PORT" -U "$VELMORA_PG_USER" -d "$VELMORA_PG_DATABASE")
my=(mariadb --ssl --local-infile=1 -h "$VELMORA_MYSQL_HOST" -P "$VELMORA_MYSQL_PORT" -u "$VELMORA_MYSQL_USER" "$VELMORA_MYSQL_DATABASE")
# Without autovacuum: a vacuum of the freshly filled table, started by the server at its own
# moment, would land in one side's time or the other's by chance.
pg_table() { "${pg[@]}" -c "DROP TABLE IF EXISTS $db_table; CREATE TABLE $db_table (n BIGINT PRIMARY KEY, twice BIGINT,
  label TEXT) WITH (autovacuum_enabled = false)"; }
my_table() { "${my[@]}" -e "DROP TABLE IF EXISTS $db_table; CREATE TABLE $db_table (n BIGINT PRIMARY KEY, twice BIGINT,
  label VARCHAR(64)) ENGINE=InnoDB"; }
check_loaded() {  # $1 what, $2 rows in the table
  [ "$2" -eq "$db_rows" ] || { echo "$1 left $2 of $db_rows rows in the table" >&2; exit 1; }
}
trap '"${pg[@]}" -c "DROP TABLE IF EXISTS $db_table" >/dev/null 2>&1; "${my[@]}" -e "DROP TABLE IF EXISTS $db_table" 2>/dev/null
      [ -n "${VELMORA_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

# Each side starts from a new empty table; the table is made and counted outside the timing.
into_new_table() {  # $1 makes the table, $2 counts its rows, $3 names the side, then its command
  local make=$1 count=$2 what=$3 s
  shift 3
  "$make"; "$@"; s=$secs
  check_loaded "$what" "$("$count")"; secs=$s
}
pg_count() { "${pg[@]}" -Atc "SELECT count(*) FROM $db_table"; }
my_count() { "${my[@]}" -Nse "SELECT count(*) FROM $db_table"; }
pg_runner() { into_new_table pg_table pg_count sink_db runner db_pg "$db_rows"; }
pg_copy() {
  into_new_table pg_table pg_count "psql \\copy" measure "${pg[@]}" -c "\\copy $db_table FROM '$work/db_rows.csv' WITH (FORMAT csv)"
}
my_runner() { into_new_table my_table my_count sink_db runner db_my "$db_rows"; }
my_load() {
  into_new_table my_table my_count "LOAD DATA" measure "${my[@]}" -e \
    "LOAD DATA LOCAL INFILE '$work/db_rows.csv' INTO TABLE $db_table FIELDS TERMINATED BY ','"
}
pair pg_runner pg_copy
report_pair "generator -> sink_db PostgreSQL" "$db_rows"

pair my_runner my_load
report_pair "generator -> sink_db MariaDB" "$db_rows"
echo "  (the right-hand side is psql \\copy, then LOAD DATA LOCAL INFILE through the mariadb client, of the same rows from a CSV file)"
"${pg[@]}" -c "DROP TABLE $db_table"; "${my[@]}" -e "DROP TABLE $db_table"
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
