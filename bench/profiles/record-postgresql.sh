#!/usr/bin/env bash
# Where a delivered event's time goes on PostgreSQL under the load of
# bench/e2e: starts the private PostgreSQL 15 server of scripts/lib/servers.sh
# (its replica not waited for, as bench/e2e runs it) with pg_stat_statements
# loaded, qoro-identity and one qoro-server on a fresh database, runs
# bench-e2e-client (both phases together only) and meanwhile records every
# process on the CPUs PROFILE_CPUS with `perf record -a`. Writes, next to
# this script (or into PROFILE_OUT):
#   postgresql-e2e.report.txt  the client's figures; on-CPU time by program
#                              and by program and symbol; each statement's
#                              calls, mean time and share of the server's
#                              statement time (pg_stat_statements); the
#                              commits and log flushes of the run
# Run it under the same `taskset -c` as the benchmark and give PROFILE_CPUS
# those cores, so that the record is the whole of the run's CPU time.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), PROFILE_SECONDS
# (30), PROFILE_FREQUENCY (499 samples/s), PROFILE_CPUS (0,1), PROFILE_OUT
# (this folder), and E2E_CONNECTIONS / E2E_POSTERS as bench/e2e.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

seconds=${PROFILE_SECONDS:-30}
cpus=${PROFILE_CPUS:-0,1}
out=${PROFILE_OUT:-$bench_root/bench/profiles}
bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-profile.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT

QORO_TEST_SERVERS=postgresql start_test_servers
pg_psql() {
  PGPASSWORD=$QORO_TEST_PG_PASSWORD "$QORO_TEST_PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 \
    -h "$QORO_TEST_PG_HOST" -p "$QORO_TEST_PG_PORT" -U "$QORO_TEST_PG_USER" "$@"
}
pg_psql -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = ''" \
  -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" >/dev/null
# shellcheck disable=SC2086
$QORO_TEST_PG_RUN "$QORO_TEST_PG_BIN/pg_ctl" -D "$QORO_TEST_PG_DATA" -w -t 60 restart >/dev/null
pg_psql -d postgres -c "CREATE DATABASE qoro_profile" >/dev/null
pg_psql -d qoro_profile -f "$bench_root/schema/postgresql.sql" >/dev/null
pg_psql -d qoro_profile -c "CREATE EXTENSION pg_stat_statements" >/dev/null

identity_port=$(free_loopback_port)
bench_start_identity "$identity_port"
port=$(free_loopback_port)
bench_runtime_folder "$bench_dir/postgresql" "$identity_port" "DataSourceType=PostgreSQL
DBLocation=$QORO_TEST_PG_HOST:$QORO_TEST_PG_PORT
DatabaseName=qoro_profile
User=$QORO_TEST_PG_USER
Password=$QORO_TEST_PG_PASSWORD"
bench_start_qoro "$bench_dir/postgresql" "$port" qoro-server-postgresql

pg_psql -d qoro_profile -c "SELECT pg_stat_statements_reset(), pg_stat_reset_shared('wal')" \
  >/dev/null
echo "profile: load average $(cut -d' ' -f1-3 /proc/loadavg); recording CPUs $cpus for $seconds s"
perf record -q -a -C "$cpus" -F "${PROFILE_FREQUENCY:-499}" -o "$bench_dir/perf.data" \
  -- sleep "$seconds" 2>/dev/null &
perf_pid=$!
"$bench_build/bench/bench-e2e-client" --port "$port" --post-seconds 0 --seconds "$seconds" \
  --drain 60 --connections "${E2E_CONNECTIONS:-16}" --posters "${E2E_POSTERS:-8}" \
  >"$bench_dir/client.txt" || true
wait "$perf_pid" || true

report=$out/postgresql-e2e.report.txt
{
  echo "# bench-e2e-client against qoro-server on PostgreSQL, $seconds s, CPUs $cpus"
  grep -E 'delivered events/s|post-to-read|PostEvents |ReadEvents |ProcessEvents ' \
    "$bench_dir/client.txt" || true
  echo
  echo "# on-CPU samples by program"
  perf report -i "$bench_dir/perf.data" --stdio --sort comm --percent-limit 0.5 2>/dev/null |
    grep -v '^$' | grep -v '^#'
  echo
  echo "# on-CPU samples by program and symbol"
  perf report -i "$bench_dir/perf.data" --stdio --sort comm,dso,symbol --percent-limit 0.4 \
    2>/dev/null | grep -v '^$' | grep -v '^#'
  echo
  echo "# statements: calls, mean ms, share of the statement time, rows"
  pg_psql -d qoro_profile -F ' | ' -c "SELECT calls, round(mean_exec_time::numeric, 3),
      round((100 * total_exec_time / sum(total_exec_time) OVER ())::numeric, 1) || ' %', rows,
      left(regexp_replace(query, '\s+', ' ', 'g'), 150)
    FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database
      WHERE datname = 'qoro_profile') ORDER BY total_exec_time DESC LIMIT 15"
  echo
  echo "# commits, log records and flushes of the run"
  pg_psql -d qoro_profile -F ' | ' -c "SELECT xact_commit, xact_rollback FROM pg_stat_database
    WHERE datname = 'qoro_profile'" -c "SELECT wal_records, wal_bytes, wal_write, wal_sync,
    round(wal_sync_time::numeric, 0) AS sync_ms FROM pg_stat_wal"
} | sed 's/  *$//' | cut -c1-220 >"$report"
echo "profile: wrote $report"
