#!/usr/bin/env bash
# End-to-end benchmark: bench-e2e-client drives qoro-server (Qoro.so) with
# real sessions against qoro-identity, over loopback, first on SQLite, then
# on a private MariaDB server with innodb_flush_log_at_trx_commit=1, then on
# a private PostgreSQL 15 server with synchronous_commit=on and fsync (its
# replica is not waited for unless E2E_PG_SYNC_REPLICA=1); each is skipped
# with a note when it cannot start.
#
# With E2E_INSTANCES=N (default 1) each engine runs N qoro-server processes
# on its one event store, each with its own runtime folder and NodeID, and
# the client spreads its connections over them. E2E_ENGINES chooses the
# engines (comma-separated among sqlite, mariadb, postgresql, galera;
# default sqlite, mariadb and postgresql, and galera too when E2E_INSTANCES
# > 1): galera is the cluster
# that scripts/lib/servers.sh starts, instance i on node i modulo 3.
#
# E2E_HOSTS chooses what hosts Qoro.so (comma-separated among server and
# apache; default server): "apache" runs Debian's apache2 with mod_qoro (event
# MPM, as bench/host/apache.sh configures it) in place of each qoro-server;
# "server,apache" runs the same load through both, one after the other (the
# SQLite store is a file per host; a MariaDB or Galera database is shared).
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), E2E_SECONDS (30),
# E2E_DRAIN (120: most seconds to wait for the listeners to drain),
# E2E_CONNECTIONS (16), E2E_POSTERS (8; the other connections read),
# E2E_POST_SECONDS (10: the posting-only phase before), E2E_PACED_SECONDS
# (20: the phase after, posting at E2E_PACED_PERCENT, 80, % of the delivered
# rate; 0: none),
# E2E_WAIT_TIME (0: readers poll, an empty read waits 20 ms; 1 to 20: they
# long-poll with ReadEvents' WaitTime, and each instance lets all of them
# wait: [EventService] MaxWaitingReads is the connection count),
# E2E_SCRAPE_SECONDS
# (unset: no scraper; else a scraper reads ?cls=metrics at that interval
# during the run, as a Prometheus server would, and its times are printed).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

client_args=(--seconds "${E2E_SECONDS:-30}" --drain "${E2E_DRAIN:-120}"
  --connections "${E2E_CONNECTIONS:-16}" --posters "${E2E_POSTERS:-8}"
  --post-seconds "${E2E_POST_SECONDS:-10}" --paced-seconds "${E2E_PACED_SECONDS:-20}"
  --paced-percent "${E2E_PACED_PERCENT:-80}" --wait-time "${E2E_WAIT_TIME:-0}")

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-e2e.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT
status=0

instances=${E2E_INSTANCES:-1}

wanted() {
  if [ -n "${E2E_ENGINES:-}" ]; then
    [[ ",$E2E_ENGINES," == *",$1,"* ]]
  else
    [ "$1" != galera ] || [ "$instances" -gt 1 ]
  fi
}

# run_engine NAME DATASOURCE_LINES...: run_host for each host of E2E_HOSTS.
run_engine() {
  local host hosts
  IFS=, read -r -a hosts <<<"${E2E_HOSTS:-server}"
  for host in "${hosts[@]}"; do
    run_host "$host" "$@" || return 1
  done
}

# run_host HOST NAME DATASOURCE_LINES...: one identity service, $instances
# hosts (qoro-server or apache2 with mod_qoro), each on a fresh runtime
# folder with its own NodeID and DataSource lines i modulo their count, one
# client run.
run_host() {
  local host=$1 name=$2
  shift 2
  local datasources=("$@") identity_port ports=() i
  identity_port=$(free_loopback_port)
  bench_start_identity "$identity_port" || return 1
  for ((i = 0; i < instances; i++)); do
    local dir=$bench_dir/$name-$host-$i port
    port=$(free_loopback_port)
    bench_runtime_folder "$dir" "$identity_port" \
      "${datasources[$((i % ${#datasources[@]}))]//@HOST@/$host}"
    printf '[General]\nNodeID=bench-%s\n' "$i" >"$dir/system.node"
    printf '[EventService]\nMaxWaitingReads=%s\n' "${E2E_CONNECTIONS:-16}" >>"$dir/LocalKeepra.ini"
    case $host in
      server) bench_start_qoro "$dir" "$port" "qoro-server-$name-$i" ;;
      apache) bench_start_apache "$dir" "$port" "apache-$name-$i" ;;
      *) bench_note "e2e: unknown host $host"; false ;;
    esac || { bench_stop_all; return 1; }
    ports+=("$port")
  done
  echo "e2e: $name, $instances instance(s) of $host"
  # The scraper reads the first instance's page (the listener counts are
  # the shared store's).
  local scraper="" scrape_log="$bench_dir/$name-$host-scrapes"
  if [ -n "${E2E_SCRAPE_SECONDS:-}" ]; then
    (while sleep "$E2E_SCRAPE_SECONDS"; do
      curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:${ports[0]}/?cls=metrics" \
        >>"$scrape_log" || true
    done) &
    scraper=$!
  fi
  "$bench_build/bench/bench-e2e-client" --port "$(IFS=,; echo "${ports[*]}")" \
    "${client_args[@]}" || status=1
  if [ -n "$scraper" ]; then
    kill "$scraper" 2>/dev/null || true
    wait "$scraper" 2>/dev/null || true
    sort -n "$scrape_log" | awk '{t[NR]=$1} END {if (NR) printf "e2e: %d scrapes every %ss, median %.4f s, max %.4f s\n", NR, ENVIRON["E2E_SCRAPE_SECONDS"], t[int((NR+1)/2)], t[NR]}'
  fi
  bench_stop_all
}

# mysql_database SOCKET USER NAME: a database of its own with the event store
# schema, as the end-to-end tests make it.
mysql_database() {
  local client
  client=$(command -v mariadb || command -v mysql)
  "$client" --no-defaults --socket="$1" -uroot -e \
    "CREATE DATABASE $3 CHARACTER SET utf8mb4;
     GRANT ALL ON $3.* TO '$2'@'localhost', '$2'@'127.0.0.1';"
  "$client" --no-defaults --socket="$1" -uroot "$3" <"$bench_root/schema/mysql.sql"
}

if wanted sqlite; then
  # One file for every instance.
  run_engine sqlite "DataSourceType=SQLite
DatabaseFile=$bench_dir/qoro-@HOST@.db" || status=1
fi

servers=()
wanted mariadb && servers+=(mariadb)
wanted galera && servers+=(galera)
wanted postgresql && servers+=(postgresql)
if [ ${#servers[@]} -gt 0 ]; then
  QORO_TEST_SERVERS=$(IFS=,; echo "${servers[*]}") start_test_servers || true
fi

if wanted mariadb; then
  if [ -n "${QORO_TEST_MYSQL_PORT:-}" ]; then
    mysql_database "$QORO_TEST_MYSQL_SOCKET" "$QORO_TEST_MYSQL_USER" qoro_bench_e2e
    run_engine mariadb "DataSourceType=MySql
DBLocation=$QORO_TEST_MYSQL_HOST:$QORO_TEST_MYSQL_PORT
DatabaseName=qoro_bench_e2e
User=$QORO_TEST_MYSQL_USER
Password=$QORO_TEST_MYSQL_PASSWORD" || status=1
  else
    echo "e2e: MariaDB skipped: the private server could not start"
  fi
fi

if wanted postgresql; then
  if [ -n "${QORO_TEST_PG_PORT:-}" ]; then
    pg_psql() {
      PGPASSWORD=$QORO_TEST_PG_PASSWORD "$QORO_TEST_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$QORO_TEST_PG_HOST" -p "$QORO_TEST_PG_PORT" -U "$QORO_TEST_PG_USER" "$@"
    }
    if [ "${E2E_PG_SYNC_REPLICA:-0}" != 1 ]; then
      # One server, as the other engines and the broker run: commits wait
      # for its own log flush only.
      pg_psql -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = ''" \
        -c "SELECT pg_reload_conf()" >/dev/null
    fi
    pg_psql -d postgres -c "CREATE DATABASE qoro_bench_e2e" >/dev/null
    pg_psql -d qoro_bench_e2e -f "$bench_root/schema/postgresql.sql" >/dev/null
    echo "e2e: PostgreSQL replica waited for: ${E2E_PG_SYNC_REPLICA:-0}"
    run_engine postgresql "DataSourceType=PostgreSQL
DBLocation=$QORO_TEST_PG_HOST:$QORO_TEST_PG_PORT
DatabaseName=qoro_bench_e2e
User=$QORO_TEST_PG_USER
Password=$QORO_TEST_PG_PASSWORD" || status=1
  else
    echo "e2e: PostgreSQL skipped: the private server could not start"
  fi
fi

if wanted galera; then
  if [ -n "${QORO_TEST_GALERA_PORTS:-}" ]; then
    IFS=, read -r -a galera_ports <<<"$QORO_TEST_GALERA_PORTS"
    mysql_database "${QORO_TEST_GALERA_SOCKETS%%,*}" "$QORO_TEST_GALERA_USER" qoro_bench_e2e
    sections=()
    for port in "${galera_ports[@]}"; do
      sections+=("DataSourceType=MySql
DBLocation=127.0.0.1:$port
DatabaseName=qoro_bench_e2e
User=$QORO_TEST_GALERA_USER
Password=$QORO_TEST_GALERA_PASSWORD")
    done
    run_engine galera "${sections[@]}" || status=1
  else
    echo "e2e: Galera skipped: the cluster could not start"
  fi
fi
exit "$status"
