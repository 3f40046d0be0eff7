#!/usr/bin/env bash
# End-to-end benchmark: bench-e2e-client drives qoro-server (Qoro.so) with
# real sessions against qoro-identity, over loopback, first on SQLite, then
# on a private MariaDB server with innodb_flush_log_at_trx_commit=1
# (skipped with a note when it cannot start).
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), E2E_SECONDS (30),
# E2E_DRAIN (120: most seconds to wait for the listeners to drain),
# E2E_CONNECTIONS (16), E2E_POSTERS (8; the other connections read),
# E2E_POST_SECONDS (10: the posting-only phase before).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

client_args=(--seconds "${E2E_SECONDS:-30}" --drain "${E2E_DRAIN:-120}"
  --connections "${E2E_CONNECTIONS:-16}" --posters "${E2E_POSTERS:-8}"
  --post-seconds "${E2E_POST_SECONDS:-10}")

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-e2e.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT
status=0

# run_engine NAME DATASOURCE_LINES: one identity service, one qoro-server on
# a fresh runtime folder, one client run.
run_engine() {
  local name=$1 datasource=$2
  local identity_port server_port
  identity_port=$(bench_free_port)
  server_port=$(bench_free_port)
  bench_runtime_folder "$bench_dir/$name" "$identity_port" "$datasource"
  bench_start_identity "$identity_port" || return 1
  bench_start_qoro "$bench_dir/$name" "$server_port" || { bench_stop_all; return 1; }
  echo "e2e: $name"
  "$bench_build/bench/bench-e2e-client" --port "$server_port" "${client_args[@]}" || status=1
  bench_stop_all
}

run_engine sqlite "DataSourceType=SQLite
DatabaseFile=qoro.db" || status=1

if start_test_servers && [ -n "${QORO_TEST_MYSQL_PORT:-}" ]; then
  # A database of its own with the event store schema, as the end-to-end
  # tests make it.
  client=$(command -v mariadb || command -v mysql)
  database=qoro_bench_e2e
  "$client" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" -uroot -e \
    "CREATE DATABASE $database CHARACTER SET utf8mb4;
     GRANT ALL ON $database.* TO '$QORO_TEST_MYSQL_USER'@'localhost', '$QORO_TEST_MYSQL_USER'@'127.0.0.1';"
  "$client" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" -uroot "$database" \
    <"$bench_root/schema/mysql.sql"
  run_engine mariadb "DataSourceType=MySql
DBLocation=$QORO_TEST_MYSQL_HOST:$QORO_TEST_MYSQL_PORT
DatabaseName=$database
User=$QORO_TEST_MYSQL_USER
Password=$QORO_TEST_MYSQL_PASSWORD" || status=1
else
  echo "e2e: MariaDB skipped: the private server could not start"
fi
exit "$status"
