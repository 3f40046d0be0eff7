# Shared by the host benchmarks: wrk settings, the answer check and one
# measured run of GET /?cls=test. Source after bench/lib/common.sh.
#
# WRK_THREADS (4), WRK_CONNECTIONS (32), WRK_SECONDS (10).

threads=${WRK_THREADS:-4}
connections=${WRK_CONNECTIONS:-32}
seconds=${WRK_SECONDS:-10}

# host_check_answers LABEL PORT...: every port answers /?cls=test with 200
# within five seconds, else the benchmark ends.
host_check_answers() {
  local label=$1 port status
  shift
  for port in "$@"; do
    for _ in $(seq 50); do
      status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/?cls=test" || true)
      [ "$status" = 200 ] && break
      sleep 0.1
    done
    if [ "$status" != 200 ]; then
      bench_note "$label: GET /?cls=test on port $port answered $status, not 200"
      exit 1
    fi
  done
}

# wrk_rate LABEL PORT: requests/s of one wrk run (non-2xx answers make it fail).
wrk_rate() {
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" "http://127.0.0.1:$2/?cls=test")
  if grep -q "Non-2xx" <<<"$out"; then
    bench_note "$1: non-2xx answers on port $2:"
    bench_note "$out"
    return 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
