#!/usr/bin/env bash
# Apache host benchmark: keep-alive "GET /?cls=test" through qoro-server and
# through Debian's apache2 (event MPM) with mod_qoro, both hosting the same
# Qoro.so, driven by wrk on loopback. Interleaved runs (qoro-server, apache,
# apache, qoro-server), WRK_SECONDS each; the figures are the means.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/; must hold
# mod_qoro.so), WRK_THREADS (4), WRK_CONNECTIONS (32), WRK_SECONDS (10).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/wrk.sh"

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-apache.XXXXXX")
cleanup() {
  bench_stop_all
  rm -rf "$bench_dir"
}
trap cleanup EXIT

qoro_port=$(free_loopback_port)
apache_port=$(free_loopback_port)
identity_port=$(free_loopback_port)
datasource="DataSourceType=SQLite
DatabaseFile=qoro.db"
bench_runtime_folder "$bench_dir/run" "$identity_port" "$datasource"
bench_runtime_folder "$bench_dir/apache-run" "$identity_port" "$datasource"
bench_start_qoro "$bench_dir/run" "$qoro_port"

bench_start_apache "$bench_dir/apache-run" "$apache_port" || exit 1

host_check_answers host-apache "$qoro_port" "$apache_port"

echo "host-apache: wrk -t$threads -c$connections -d${seconds}s, GET /?cls=test, keep-alive, loopback"
qoro1=$(wrk_rate host-apache "$qoro_port")
apache1=$(wrk_rate host-apache "$apache_port")
apache2=$(wrk_rate host-apache "$apache_port")
qoro2=$(wrk_rate host-apache "$qoro_port")
awk -v q1="$qoro1" -v q2="$qoro2" -v a1="$apache1" -v a2="$apache2" 'BEGIN {
  qoro = (q1 + q2) / 2; apache = (a1 + a2) / 2; ratio = apache / qoro
  printf "host-apache: qoro-server+Qoro.so   %10.0f requests/s  (runs: %.0f, %.0f)\n", qoro, q1, q2
  printf "host-apache: apache2+mod_qoro      %10.0f requests/s  (runs: %.0f, %.0f)\n", apache, a1, a2
  printf "host-apache: ratio apache/server   %10.2f  (target >= 0.70: %s)\n", ratio, ratio >= 0.7 ? "met" : "NOT met"
}'
