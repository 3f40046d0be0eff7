#!/usr/bin/env bash
# Where a delivered event's time goes on MariaDB under the load of bench/e2e
# (both phases together only): starts a private MariaDB server (with
# performance_schema on), qoro-identity and one qoro-server on it, runs
# bench-e2e-client and meanwhile records
# - qoro-server and mariadbd on the CPU (`perf record --call-graph dwarf`),
# - qoro-server off the CPU (every switch away from one of its threads,
#   with its user stack: where its threads wait),
# - the server's side: its status counters over the run (statements, row
#   lock waits, log flushes), its statement digests (performance_schema,
#   by total time) and SHOW ENGINE INNODB STATUS in the middle of the run.
# Writes, next to this script (or into PROFILE_OUT), with PROFILE_NAME
# (default mariadb-e2e) as the stem:
#   NAME.report.txt         perf report of qoro-server and mariadbd on CPU
#   NAME.folded.txt         their folded stacks (flame-graph input)
#   NAME.offcpu.txt         qoro-server's switches away (one in five), by user
#                           stack
#   NAME.server.txt         the server's counters, digests and InnoDB status
# Every process of the run stays on the cores this script was started on
# (taskset before it holds them all to those cores).
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), PROFILE_SECONDS
# (20), PROFILE_FREQUENCY (99 samples/s), PROFILE_OUT, PROFILE_NAME,
# QORO_MARIADB_OPTIONS (more server options, e.g. InnoDB settings to
# compare), E2E_CONNECTIONS (16), E2E_POSTERS (8).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

seconds=${PROFILE_SECONDS:-20}
out=${PROFILE_OUT:-$bench_root/bench/profiles}
name=${PROFILE_NAME:-mariadb-e2e}
bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-profile.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT

export QORO_MARIADB_OPTIONS="--performance-schema=ON ${QORO_MARIADB_OPTIONS:-}"
QORO_TEST_SERVERS=mariadb start_test_servers
client=$(command -v mariadb || command -v mysql)
sql() { "$client" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" -uroot "$@"; }
sql -e "CREATE DATABASE qoro_profile CHARACTER SET utf8mb4;
  GRANT ALL ON qoro_profile.* TO '$QORO_TEST_MYSQL_USER'@'localhost',
    '$QORO_TEST_MYSQL_USER'@'127.0.0.1';"
sql qoro_profile <"$bench_root/schema/mysql.sql"
mariadbd_pid=$(cat "$(sql -N -e 'SELECT @@pid_file')")

identity_port=$(free_loopback_port)
bench_start_identity "$identity_port"
port=$(free_loopback_port)
bench_runtime_folder "$bench_dir/mariadb" "$identity_port" "DataSourceType=MySql
DBLocation=$QORO_TEST_MYSQL_HOST:$QORO_TEST_MYSQL_PORT
DatabaseName=qoro_profile
User=$QORO_TEST_MYSQL_USER
Password=$QORO_TEST_MYSQL_PASSWORD"
bench_start_qoro "$bench_dir/mariadb" "$port" qoro-server-mariadb
qoro_pid=$bench_pid

status_now() {
  sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_select',
    'Com_insert', 'Com_insert_select', 'Com_update', 'Com_delete', 'Com_begin', 'Com_commit',
    'Com_rollback', 'Innodb_row_lock_waits', 'Innodb_row_lock_time', 'Innodb_deadlocks',
    'Innodb_log_writes', 'Innodb_os_log_fsyncs', 'Innodb_data_fsyncs', 'Innodb_rows_read',
    'Innodb_rows_inserted', 'Innodb_rows_updated', 'Handler_read_next', 'Handler_read_key',
    'Innodb_buffer_pool_reads', 'Bytes_received', 'Bytes_sent', 'Com_stmt_execute',
    'Com_stmt_prepare')"
}
sql -e "TRUNCATE performance_schema.events_statements_summary_by_digest"
status_now >"$bench_dir/status.before"

echo "profile: load average $(cut -d' ' -f1-3 /proc/loadavg); recording for $seconds s"
perf record -q -F "${PROFILE_FREQUENCY:-99}" --call-graph dwarf,8192 -p "$qoro_pid,$mariadbd_pid" \
  -o "$bench_dir/perf.data" -- sleep "$seconds" &
perf_pid=$!
perf record -q -e sched:sched_switch -c 5 --call-graph dwarf,4096 -p "$qoro_pid" \
  -o "$bench_dir/offcpu.data" -- sleep "$seconds" &
offcpu_pid=$!
(sleep $((seconds / 2)); sql -e "SHOW ENGINE INNODB STATUS\G" >"$bench_dir/innodb.txt") &
innodb_pid=$!
"$bench_build/bench/bench-e2e-client" --port "$port" --post-seconds 0 --seconds "$seconds" \
  --paced-seconds 0 --connections "${E2E_CONNECTIONS:-16}" --posters "${E2E_POSTERS:-8}" \
  --drain 60 | tee "$bench_dir/client.txt" |
  grep -E 'delivered events/s|post-to-read|PostEvents |ReadEvents |ProcessEvents ' || true
wait "$perf_pid" "$offcpu_pid" || true
status_now >"$bench_dir/status.after"
wait "$innodb_pid" || true

delivered=$(awk '/delivered events\/s/ {print $4}' "$bench_dir/client.txt")
{
  echo "# MariaDB under bench-e2e-client, $seconds s, $delivered delivered events/s"
  echo "# status counters over the run: total, per second, per delivered event"
  join "$bench_dir/status.before" "$bench_dir/status.after" | awk -v s="$seconds" -v d="$delivered" \
    '{ n = $3 - $2; printf "%-28s %12d %10.0f/s %8.3f/event\n", $1, n, n / s, (d > 0 ? n / (d * s) : 0) }'
  echo
  echo "# statement digests by total time (performance_schema)"
  sql -t -e "SELECT COUNT_STAR AS n, ROUND(SUM_TIMER_WAIT / 1e9) AS total_ms,
    ROUND(AVG_TIMER_WAIT / 1e6) AS avg_us, ROUND(SUM_LOCK_TIME / 1e9) AS lock_ms,
    SUM_ROWS_EXAMINED AS examined, SUM_ROWS_AFFECTED AS affected,
    LEFT(DIGEST_TEXT, 150) AS statement
    FROM performance_schema.events_statements_summary_by_digest
    ORDER BY SUM_TIMER_WAIT DESC LIMIT 25"
  echo
  echo "# SHOW ENGINE INNODB STATUS, half-way"
  sed -n '/^TRANSACTIONS/,/^FILE I\/O/p; /^LOG$/,/^BUFFER POOL/p; /^ROW OPERATIONS/,/^END OF/p' \
    "$bench_dir/innodb.txt" | grep -v '^MySQL thread id\|^---TRANSACTION [0-9]*, not started' | head -80
} >"$out/$name.server.txt"

"$(dirname "$0")/fold.sh" "$bench_dir/perf.data" "$seconds" "$bench_dir"
sed 's/^# perf report --stdio of qoro-server (SQLite)/# perf report --stdio of qoro-server and mariadbd/' \
  "$bench_dir/sqlite-e2e.report.txt" >"$out/$name.report.txt"
mv "$bench_dir/sqlite-e2e.folded.txt" "$out/$name.folded.txt"
{
  echo "# qoro-server's switches away from the CPU under bench-e2e-client, $seconds s,"
  echo "# by user stack (the caller frames that matter), most first"
  perf script -i "$bench_dir/offcpu.data" -F comm,ip,sym 2>/dev/null | awk '
    function flush() { if (n > 0) count[stack]++; n = 0; stack = "" }
    /^[^ \t]/ { flush(); next }
    /^[ \t]*$/ { flush(); next }
    { sym = $2; if (sym ~ /^qoro::/ && n < 4) { stack = stack (n ? " <- " : "") sym; n++ } }
    END { flush(); for (s in count) print count[s] "\t" s }' | sort -nr | head -40
} | cut -c1-300 >"$out/$name.offcpu.txt"
echo "profile: wrote $out/$name.{report,folded,offcpu,server}.txt"
