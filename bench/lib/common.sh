# Shared pieces of the benchmark scripts: where the programs are, free
# loopback ports, a runtime folder for qoro-server, and starting and stopping
# the processes a benchmark needs. Sourced, not run.
#
# QORO_BENCH_BUILD_DIR: the build folder holding qoro-server, Qoro.so,
# qoro-identity, qoro-hpk and the bench programs (default build-bench/).

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_build=${QORO_BENCH_BUILD_DIR:-$bench_root/build-bench}
_bench_pids=()

bench_note() { echo "$*" >&2; }

# free_loopback_port: a loopback TCP port nothing listens on.
# shellcheck source=../../scripts/lib/ports.sh
source "$bench_root/scripts/lib/ports.sh"

# bench_wait_port PORT PID: waits (30 s at most) until PORT accepts; fails
# when the process PID ends first.
bench_wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# bench_start NAME COMMAND...: starts a process in the background, logging to
# $bench_dir/NAME.log, and remembers it for bench_stop_all. Sets bench_pid.
bench_start() {
  local name=$1
  shift
  "$@" >"$bench_dir/$name.log" 2>&1 &
  bench_pid=$!
  _bench_pids+=("$bench_pid")
}

# Stops every process bench_start started (SIGTERM, then SIGKILL after 30 s).
bench_stop_all() {
  local pid
  for pid in "${_bench_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${_bench_pids[@]}"; do
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _bench_pids=()
}

# bench_runtime_folder DIR IDENTITY_PORT DATASOURCE_LINES: a runtime folder
# for qoro-server as scripts/run makes it: DIR/LocalKeepra.ini,
# DIR/qoro/Qoro.Hpk, DIR/qoro/Qoro.ini, DIR/qoro/Log/.
bench_runtime_folder() {
  local dir=$1 identity_port=$2 datasource=$3
  mkdir -p "$dir/qoro/Log"
  cat >"$dir/LocalKeepra.ini" <<INI
[AccessControl]
AccessControlType=IDSClient
InternalCallers=

[DataSource]
$datasource

[General]
DataPath=
BinBrowsingPath=

[Services]
IdentityServiceURL=http://127.0.0.1:$identity_port/
INI
  "$bench_build/qoro-hpk" -o "$dir/qoro/Qoro.Hpk" --set PlexaTitle=Qoro \
    --set PlexaType=xtTarnelPlugin --set RequiresAppDatabase=false \
    --set UseCompression=true >/dev/null
  cat >"$dir/qoro/Qoro.ini" <<'INI'
[WebForwarding]

[PlexaPlugins]

[PostLimits]
*=67108864

[ProxyTargets]
INI
}

# bench_start_qoro DIR PORT [NAME]: qoro-server on 127.0.0.1:PORT with the
# runtime folder DIR, logging to NAME.log (default qoro-server); fails
# (showing its log) when it does not come up.
bench_start_qoro() {
  local dir=$1 port=$2 name=${3:-qoro-server}
  QORO_ROOT_DIRECTORY="$dir/qoro" bench_start "$name" "$bench_build/qoro-server" \
    --listen 127.0.0.1 --port "$port" --library "$bench_build/Qoro.so" --root "$dir/qoro"
  if ! bench_wait_port "$port" "$bench_pid"; then
    bench_note "qoro-server did not start:"
    tail -n 20 "$bench_dir/$name.log" >&2
    return 1
  fi
}

# bench_start_identity PORT: qoro-identity with the demo users.
bench_start_identity() {
  local port=$1
  bench_start qoro-identity "$bench_build/qoro-identity" --listen 127.0.0.1 --port "$port" \
    --users "$bench_root/tools/identity/demo-users.ini"
  if ! bench_wait_port "$port" "$bench_pid"; then
    bench_note "qoro-identity did not start:"
    tail -n 20 "$bench_dir/qoro-identity.log" >&2
    return 1
  fi
}

# bench_start_apache DIR PORT [NAME]: Debian's apache2 (event MPM) with
# mod_qoro on 127.0.0.1:PORT hosting Qoro.so on the runtime folder DIR (made
# by bench_runtime_folder; its Qoro.Hpk is written again for
# xtApachePlugin), configured in DIR/apache and logging to NAME.log (default
# apache); fails (showing its error log) when it does not come up. Under
# root the children serve as nobody, so the bench folder becomes theirs.
bench_start_apache() {
  local dir=$1 port=$2 name=${3:-apache} modules conf_dir=$1/apache user_lines=""
  if [ ! -f "$bench_build/mod_qoro.so" ]; then
    bench_note "$bench_build/mod_qoro.so is missing (configure with -DQORO_BUILD_APACHE=ON)"
    return 1
  fi
  modules=$(apxs -q LIBEXECDIR)
  "$bench_build/qoro-hpk" -o "$dir/qoro/Qoro.Hpk" --set PlexaTitle=Qoro \
    --set PlexaType=xtApachePlugin --set RequiresAppDatabase=false \
    --set UseCompression=true >/dev/null
  mkdir -p "$conf_dir"
  if [ "$(id -u)" -eq 0 ]; then
    user_lines=$'User nobody\nGroup nogroup'
    # mktemp made the folder private.
    chmod 755 "$bench_dir"
    chown -R nobody:nogroup "$bench_dir"
  fi
  cat >"$conf_dir/httpd.conf" <<CONF
ServerRoot "$conf_dir"
Listen 127.0.0.1:$port
ServerName 127.0.0.1
PidFile "$conf_dir/httpd.pid"
DefaultRuntimeDir "$conf_dir"
ErrorLog "$conf_dir/error.log"
LogLevel warn
$user_lines
LoadModule mpm_event_module "$modules/mod_mpm_event.so"
StartServers 2
ServerLimit 2
ThreadsPerChild 32
MaxRequestWorkers 64
MaxKeepAliveRequests 0
LoadModule authz_core_module "$modules/mod_authz_core.so"
LoadModule qoro_module "$bench_build/mod_qoro.so"
QoroLibrary "$bench_build/Qoro.so"
<Location />
    SetHandler qoro
    Require all granted
</Location>
CONF
  QORO_ROOT_DIRECTORY="$dir/qoro" bench_start "$name" \
    setsid "$(apxs -q SBINDIR)/$(apxs -q TARGET)" -f "$conf_dir/httpd.conf" -DFOREGROUND
  if ! bench_wait_port "$port" "$bench_pid"; then
    bench_note "apache2 did not start:"
    tail -n 20 "$conf_dir/error.log" >&2
    return 1
  fi
}
