#!/usr/bin/env bash
# How fast a reader waiting in a long poll (ReadEvents with WaitTime) in one
# qoro-server hears of a post through another qoro-server on the same store:
# two instances on the private PostgreSQL server (woken by NOTIFY through
# each process's listening connection) and, for comparison, on one SQLite
# file (no notices between processes: found at the next look, every 250 ms).
# wake.py runs LONGPOLL_ROUNDS rounds (default 40): a long poll in instance
# A, a post of one event through instance B shortly after the wait began,
# and the time from the post's answer to the poll's; it prints p50, p90 and
# the largest.
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), LONGPOLL_ROUNDS,
# LONGPOLL_ENGINES (default "postgresql sqlite").
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-longpoll.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT
status=0

# run_pair NAME DATASOURCE_LINES: identity, two qoro-server, wake.py.
run_pair() {
  local name=$1 datasource=$2 identity_port ports=() i
  identity_port=$(free_loopback_port)
  bench_start_identity "$identity_port" || return 1
  for i in 0 1; do
    local dir=$bench_dir/$name-$i port
    port=$(free_loopback_port)
    bench_runtime_folder "$dir" "$identity_port" "$datasource"
    printf '[General]\nNodeID=longpoll-%s\n' "$i" >"$dir/system.node"
    bench_start_qoro "$dir" "$port" "qoro-server-$name-$i" || return 1
    ports+=("$port")
  done
  python3 "$(dirname "$0")/wake.py" "$name" "${ports[0]}" "${ports[1]}" \
    "${LONGPOLL_ROUNDS:-40}" || return 1
  bench_stop_all
}

for engine in ${LONGPOLL_ENGINES:-postgresql sqlite}; do
  case $engine in
    sqlite)
      run_pair sqlite "DataSourceType=SQLite
DatabaseFile=$bench_dir/qoro.db" || status=1 ;;
    postgresql)
      if QORO_TEST_SERVERS=postgresql start_test_servers; then
        PGPASSWORD=$QORO_TEST_PG_PASSWORD "$QORO_TEST_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
          -h "$QORO_TEST_PG_HOST" -p "$QORO_TEST_PG_PORT" -U "$QORO_TEST_PG_USER" -d postgres \
          -c "CREATE DATABASE qoro_bench_longpoll" >/dev/null
        PGPASSWORD=$QORO_TEST_PG_PASSWORD "$QORO_TEST_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
          -h "$QORO_TEST_PG_HOST" -p "$QORO_TEST_PG_PORT" -U "$QORO_TEST_PG_USER" \
          -d qoro_bench_longpoll -f "$bench_root/schema/postgresql.sql" >/dev/null
        run_pair postgresql "DataSourceType=PostgreSQL
DBLocation=$QORO_TEST_PG_HOST:$QORO_TEST_PG_PORT
DatabaseName=qoro_bench_longpoll
User=$QORO_TEST_PG_USER
Password=$QORO_TEST_PG_PASSWORD" || status=1
      else
        echo "longpoll: PostgreSQL skipped: the private server could not start"
      fi ;;
    *) bench_note "longpoll: unknown engine $engine"; status=1 ;;
  esac
done
exit "$status"
