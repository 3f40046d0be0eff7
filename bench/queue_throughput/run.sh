#!/usr/bin/env bash
# Queue-manager throughput against the same statements issued directly
# through SOCI: on a SQLite file in a temporary folder (WAL,
# synchronous=FULL), then on a private MariaDB server with
# innodb_flush_log_at_trx_commit=1 (scripts/lib/servers.sh), skipped with a
# note when it cannot start.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), QUEUE_ROUNDS (3),
# QUEUE_SCALE (1.0: the amounts of work per block).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

rounds=${QUEUE_ROUNDS:-3}
scale=${QUEUE_SCALE:-1.0}
program=$bench_build/bench/bench-queue-throughput
status=0

trap stop_test_servers EXIT

"$program" --engine sqlite --rounds "$rounds" --scale "$scale" || status=1

if start_test_servers && [ -n "${QORO_TEST_MYSQL_PORT:-}" ]; then
  "$program" --engine mariadb --rounds "$rounds" --scale "$scale" || status=1
else
  echo "queue_throughput: MariaDB skipped: the private server could not start"
fi
stop_test_servers
exit "$status"
