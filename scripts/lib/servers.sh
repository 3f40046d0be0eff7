# Starts and stops the database servers the integration and end-to-end suites
# need. Sourced by scripts/test; exports where the tests find them.
#
# start_test_servers makes a private folder under ${TMPDIR:-/tmp} holding
#   - a MariaDB server (its own data directory, socket and a free loopback
#     port) with a test database and a user that has a password;
#   - a Firebird database file for the embedded engine (no server), with a
#     lock folder of its own;
#   - a Firebird 3 server (Debian's firebird3.0-server, run by hand: its own
#     configuration folder, security database with our SYSDBA password, lock
#     folder and loopback port; never the system service) with a test
#     database made through it;
#   - a three-node MariaDB Galera cluster on loopback ports (each node with
#     its own data directory, SQL port, socket, group, IST and SST ports; the
#     first node bootstraps the cluster, the others join it by rsync SST)
#     with a test user that has a password;
# and exports:
#   QORO_TEST_MYSQL_HOST, QORO_TEST_MYSQL_PORT, QORO_TEST_MYSQL_SOCKET,
#   QORO_TEST_MYSQL_USER, QORO_TEST_MYSQL_PASSWORD, QORO_TEST_MYSQL_DATABASE,
#   QORO_TEST_FIREBIRD_FILE, QORO_TEST_FIREBIRD_USER, QORO_TEST_FIREBIRD_PASSWORD,
#   FIREBIRD and FIREBIRD_LOCK (the engine's private root and lock folder;
#   every process that opens the file must share them),
#   QORO_TEST_ODBC_DRIVER (MariaDB's ODBC driver: its registered name or the
#   library path),
#   QORO_TEST_FBSERVER_DATABASE ("127.0.0.1/<port>:<path>"), _HOST, _PORT,
#   _USER, _PASSWORD, and _DIR (a folder the server may create more
#   databases in),
#   QORO_TEST_GALERA_PORTS, QORO_TEST_GALERA_SOCKETS, QORO_TEST_GALERA_CONFIGS
#   (comma-separated, one per node, in node order: SQL ports, sockets, and
#   the option files that start a node again with
#   `mariadbd --defaults-file=<file>`; a node's pid file is named there),
#   QORO_TEST_GALERA_USER, QORO_TEST_GALERA_PASSWORD,
#   QORO_TEST_PG_HOST, QORO_TEST_PG_PORT, QORO_TEST_PG_SOCKET_DIR,
#   QORO_TEST_PG_USER, QORO_TEST_PG_PASSWORD, QORO_TEST_PG_DATABASE (a private
#   PostgreSQL 15 primary: initdb in the folder, its own loopback port and
#   socket folder, run by hand, never the system service; a superuser
#   "qoro" with a password), QORO_TEST_PG_REPLICA_PORT (a streaming
#   replica of it made with pg_basebackup, synchronous: a commit returns once
#   the replica has written it), QORO_TEST_PG_DATA and
#   QORO_TEST_PG_REPLICA_DATA (their data folders, for a test that stops the
#   primary and promotes the replica with `pg_ctl promote`),
#   QORO_TEST_PG_BIN (the server's program folder) and QORO_TEST_PG_RUN (a
#   command prefix that runs a program as the servers' user).
# An engine whose tools are missing is skipped with a note (its tests then
# skip). QORO_TEST_SERVERS, when set, lists the engines to start (among
# mariadb, firebird, fbserver, galera, postgresql; default
# all). stop_test_servers stops
# every server (a Galera node that a test started again included, through its
# pid file) and removes the folder; it is safe to call more than once and
# after a failed start. QORO_MARIADB_OPTIONS, when set, adds its words to
# the stand-alone MariaDB server's command line (a benchmark may give it a
# larger buffer pool, "--innodb-buffer-pool-size=2G"); the tests leave it
# unset.

_qoro_servers_dir=""
_qoro_mariadb_pid=""
_qoro_fbserver_pid=""
_qoro_galera_pids=()
_qoro_galera_client=""
_qoro_galera_provider=""
_qoro_galera_user=""
_qoro_pg_bin=""
_qoro_pg_run=()

_qoro_note() { echo "servers.sh: $*" >&2; }

# shellcheck source=ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

_qoro_start_mariadb() {
  local dir=$_qoro_servers_dir/mariadb
  local install_db mariadbd client
  install_db=$(command -v mariadb-install-db || command -v mysql_install_db || true)
  mariadbd=$(command -v mariadbd || command -v mysqld || true)
  if [ -z "$mariadbd" ] && [ -x /usr/sbin/mariadbd ]; then mariadbd=/usr/sbin/mariadbd; fi
  client=$(command -v mariadb || command -v mysql || true)
  if [ -z "$install_db" ] || [ -z "$mariadbd" ] || [ -z "$client" ]; then
    _qoro_note "MariaDB server not installed; MySQL tests will skip"
    return 0
  fi
  mkdir -p "$dir"
  # mariadbd refuses to run as root unless told to; as another user it runs
  # as that user.
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  if ! "$install_db" --no-defaults "${user_opt[@]}" --auth-root-authentication-method=normal \
      --datadir="$dir/data" --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1; then
    _qoro_note "mariadb-install-db failed:"
    tail -n 20 "$dir/install.log" >&2
    return 1
  fi
  local socket=$dir/mysqld.sock port attempt
  for attempt in 1 2 3; do
    port=$(free_loopback_port) || { _qoro_note "no free port"; return 1; }
    "$mariadbd" --no-defaults "${user_opt[@]}" --datadir="$dir/data" --socket="$socket" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
      --log-error="$dir/error.log" --skip-name-resolve \
      --innodb-flush-log-at-trx-commit=1 --character-set-server=utf8mb4 \
      --max-connections=500 ${QORO_MARIADB_OPTIONS:-} >/dev/null 2>&1 &
    _qoro_mariadb_pid=$!
    local i
    for i in $(seq 150); do
      if "$client" --no-defaults --socket="$socket" -uroot -e "SELECT 1" >/dev/null 2>&1; then
        break 2
      fi
      if ! kill -0 "$_qoro_mariadb_pid" 2>/dev/null; then
        break  # died (a port taken meanwhile): try another port
      fi
      sleep 0.2
    done
    kill "$_qoro_mariadb_pid" 2>/dev/null || true
    wait "$_qoro_mariadb_pid" 2>/dev/null || true
    _qoro_mariadb_pid=""
  done
  if [ -z "$_qoro_mariadb_pid" ]; then
    _qoro_note "MariaDB server did not start:"
    tail -n 20 "$dir/error.log" >&2
    return 1
  fi
  # A password with a blank and a quote, so that connection-string quoting
  # is exercised for real.
  local password="qoro pw'$RANDOM"
  local sql_password=${password//\'/\'\'}
  "$client" --no-defaults --socket="$socket" -uroot <<SQL || return 1
CREATE DATABASE qoro_test CHARACTER SET utf8mb4;
CREATE USER 'qoro'@'localhost' IDENTIFIED BY '$sql_password';
CREATE USER 'qoro'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL ON qoro_test.* TO 'qoro'@'localhost', 'qoro'@'127.0.0.1';
SQL
  export QORO_TEST_MYSQL_HOST=127.0.0.1
  export QORO_TEST_MYSQL_PORT=$port
  export QORO_TEST_MYSQL_SOCKET=$socket
  export QORO_TEST_MYSQL_USER=qoro
  export QORO_TEST_MYSQL_PASSWORD=$password
  export QORO_TEST_MYSQL_DATABASE=qoro_test
  _qoro_note "MariaDB on 127.0.0.1:$port (pid $_qoro_mariadb_pid)"
}

_qoro_start_firebird() {
  local dir=$_qoro_servers_dir/firebird
  local isql
  isql=$(command -v isql-fb || command -v isql-fb3 || true)
  if [ -z "$isql" ]; then
    _qoro_note "isql-fb not installed; Firebird tests will skip"
    return 0
  fi
  mkdir -p "$dir/lock" "$dir/root"
  # The embedded engine's default mode (Super) opens a database file for one
  # process only; the test executables run in parallel, so the engine runs
  # in SuperClassic mode from a private root: the installed one with its own
  # firebird.conf.
  local root
  root=$(dirname "$(ls -d /usr/lib/*/firebird/*/plugins 2>/dev/null | head -n1)")
  if [ -n "$root" ] && [ -f "$root/firebird.conf" ]; then
    local entry
    for entry in "$root"/*; do
      [ "$(basename "$entry")" = firebird.conf ] || ln -s "$entry" "$dir/root/"
    done
    { cat "$root/firebird.conf"; echo "ServerMode = SuperClassic"; } >"$dir/root/firebird.conf"
    export FIREBIRD=$dir/root
  else
    _qoro_note "Firebird root not found; the engine runs with its own settings"
  fi
  export FIREBIRD_LOCK=$dir/lock
  local file=$dir/qoro_test.fdb
  # The embedded engine opens the file itself; its user name is taken as
  # given and the password is not checked.
  if ! printf "CREATE DATABASE '%s' USER 'SYSDBA' PASSWORD 'masterkey' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\nquit;\n" \
      "$file" | "$isql" -q >"$dir/isql.log" 2>&1 || [ ! -f "$file" ]; then
    _qoro_note "creating the Firebird database failed:"
    cat "$dir/isql.log" >&2
    return 1
  fi
  export QORO_TEST_FIREBIRD_FILE=$file
  export QORO_TEST_FIREBIRD_USER=SYSDBA
  export QORO_TEST_FIREBIRD_PASSWORD=masterkey
  _qoro_note "Firebird database $file"
}

_qoro_find_odbc_driver() {
  local name
  if command -v odbcinst >/dev/null 2>&1; then
    name=$(odbcinst -q -d 2>/dev/null | tr -d '[]' | grep -i -m1 'mariadb' || true)
  fi
  if [ -n "$name" ]; then
    export QORO_TEST_ODBC_DRIVER=$name
    return 0
  fi
  local so
  for so in /usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so /usr/lib/*/odbc/libmaodbc.so; do
    if [ -f "$so" ]; then
      export QORO_TEST_ODBC_DRIVER=$so
      return 0
    fi
  done
  _qoro_note "MariaDB ODBC driver not installed; ODBC tests will skip"
}

_qoro_wanted() {
  [ -z "${QORO_TEST_SERVERS:-}" ] || [[ ",$QORO_TEST_SERVERS," == *",$1,"* ]]
}

# The installed Firebird root (plugins, messages, character sets).
_qoro_firebird_root() {
  dirname "$(ls -d /usr/lib/*/firebird/*/plugins 2>/dev/null | head -n1)"
}

# Waits up to $2 tenths of a second for a listener on loopback port $1 while
# process $3 lives.
_qoro_wait_port() {
  local i
  for i in $(seq "$2"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Stops process $1 with SIGTERM, then SIGKILL after $2 tenths of a second.
_qoro_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq "$2"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

_qoro_start_fbserver() {
  local dir=$_qoro_servers_dir/fbserver
  local server isql root
  server=$(command -v firebird || true)
  if [ -z "$server" ] && [ -x /usr/sbin/firebird ]; then server=/usr/sbin/firebird; fi
  isql=$(command -v isql-fb || command -v isql-fb3 || true)
  root=$(_qoro_firebird_root)
  if [ -z "$server" ] || [ -z "$isql" ] || [ -z "$root" ]; then
    _qoro_note "Firebird server not installed; Firebird server tests will skip"
    return 0
  fi
  mkdir -p "$dir/root" "$dir/lock" "$dir/data"
  local entry
  for entry in "$root"/*; do
    case "$(basename "$entry")" in
      firebird.conf | databases.conf | firebird.log) ;;
      *) ln -s "$entry" "$dir/root/" ;;
    esac
  done
  local security=$dir/security3.fdb
  echo "security.db = $security" >"$dir/root/databases.conf"
  # Letters and digits only: the password goes into connection strings.
  local password="Fb${RANDOM}q${RANDOM}"
  local port attempt
  for attempt in 1 2 3; do
    port=$(free_loopback_port) || { _qoro_note "no free port"; return 1; }
    cat >"$dir/root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $security
ServerMode = Super
UdfAccess = None
CONF
    if [ ! -f "$security" ]; then
      # The security database, opened by the embedded engine of the private
      # root (the server is not running yet); SRP users live in it.
      if ! { printf "CREATE DATABASE '%s' USER 'SYSDBA';\nquit;\n" "$security" |
        FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock "$isql" -q &&
        printf "CREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\ncommit;\nquit;\n" "$password" |
        FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock "$isql" -q -user SYSDBA security.db; } \
        >"$dir/security.log" 2>&1; then
        _qoro_note "creating the Firebird security database failed:"
        cat "$dir/security.log" >&2
        return 1
      fi
    fi
    FIREBIRD=$dir/root FIREBIRD_LOCK=$dir/lock FIREBIRD_TMP=$dir/lock \
      "$server" >"$dir/server.log" 2>&1 &
    _qoro_fbserver_pid=$!
    if _qoro_wait_port "$port" 300 "$_qoro_fbserver_pid"; then break; fi
    _qoro_stop_pid "$_qoro_fbserver_pid" 50
    _qoro_fbserver_pid=""
  done
  if [ -z "$_qoro_fbserver_pid" ]; then
    _qoro_note "Firebird server did not start:"
    tail -n 20 "$dir/server.log" "$dir/root/firebird.log" >&2 2>/dev/null
    return 1
  fi
  local database="127.0.0.1/$port:$dir/data/qoro_test.fdb"
  if ! printf "CREATE DATABASE '%s' USER 'SYSDBA' PASSWORD '%s' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\nquit;\n" \
      "$database" "$password" | "$isql" -q >"$dir/isql.log" 2>&1 || [ ! -f "$dir/data/qoro_test.fdb" ]; then
    _qoro_note "creating the database through the Firebird server failed:"
    cat "$dir/isql.log" >&2
    return 1
  fi
  export QORO_TEST_FBSERVER_DATABASE=$database
  export QORO_TEST_FBSERVER_HOST=127.0.0.1
  export QORO_TEST_FBSERVER_PORT=$port
  export QORO_TEST_FBSERVER_USER=SYSDBA
  export QORO_TEST_FBSERVER_PASSWORD=$password
  export QORO_TEST_FBSERVER_DIR=$dir/data
  _qoro_note "Firebird server on 127.0.0.1:$port (pid $_qoro_fbserver_pid)"
}

# The value of `Variable_name` $2 of SHOW STATUS on the node with socket $1.
_qoro_galera_status() {
  "$_qoro_galera_client" --no-defaults --socket="$1" -uroot -N -B \
    -e "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

# Writes node $1's option file. Ports: $2 SQL, $3 group, $4 IST, $5 SST;
# $6 the gcomm:// address list.
_qoro_galera_config() {
  local n=$_qoro_servers_dir/galera/node$1
  mkdir -p "$n/data"
  cat >"$n/my.cnf" <<CNF
[mysqld]
user=$_qoro_galera_user
datadir=$n/data
socket=$n/mysqld.sock
port=$2
bind-address=127.0.0.1
pid-file=$n/mysqld.pid
log-error=$n/error.log
skip-name-resolve
character-set-server=utf8mb4
max-connections=500
innodb_buffer_pool_size=64M
innodb_flush_log_at_trx_commit=1
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$_qoro_galera_provider
wsrep_cluster_name=qoro_test_$$
wsrep_cluster_address=$6
wsrep_node_name=node$1
wsrep_node_address=127.0.0.1:$3
wsrep_node_incoming_address=127.0.0.1:$2
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$3;ist.recv_addr=127.0.0.1:$4;gcache.size=64M"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$5
CNF
}

_qoro_start_galera() {
  local dir=$_qoro_servers_dir/galera
  local install_db mariadbd
  install_db=$(command -v mariadb-install-db || command -v mysql_install_db || true)
  mariadbd=$(command -v mariadbd || command -v mysqld || true)
  if [ -z "$mariadbd" ] && [ -x /usr/sbin/mariadbd ]; then mariadbd=/usr/sbin/mariadbd; fi
  _qoro_galera_client=$(command -v mariadb || command -v mysql || true)
  _qoro_galera_provider=$(ls /usr/lib/galera/libgalera_smm.so /usr/lib/*/galera*/libgalera_smm.so \
    2>/dev/null | head -n1)
  if [ -z "$install_db" ] || [ -z "$mariadbd" ] || [ -z "$_qoro_galera_client" ] ||
    [ -z "$_qoro_galera_provider" ] || ! command -v rsync >/dev/null 2>&1; then
    _qoro_note "Galera (galera-4, mariadb-server, rsync) not installed; Galera tests will skip"
    return 0
  fi
  # The rsync daemon of a joining node drops root to nobody, and must write
  # into the node's data directory: as root, every node runs as nobody.
  _qoro_galera_user=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    _qoro_galera_user=nobody
    chmod 711 "$_qoro_servers_dir"
  fi
  mkdir -p "$dir"
  # Per node an SQL, a group, an IST and an SST port, all different.
  local free=() port i
  while [ ${#free[@]} -lt 12 ]; do
    port=$(free_loopback_port) || { _qoro_note "no free port"; return 1; }
    [[ " ${free[*]} " == *" $port "* ]] || free+=("$port")
  done
  local ports=("${free[@]:0:3}") groups=("${free[@]:3:3}")
  local cluster="gcomm://127.0.0.1:${groups[0]},127.0.0.1:${groups[1]},127.0.0.1:${groups[2]}"
  for i in 0 1 2; do
    _qoro_galera_config "$i" "${ports[$i]}" "${groups[$i]}" "${free[$((6 + i))]}" \
      "${free[$((9 + i))]}" "$cluster"
  done
  chown -R "$_qoro_galera_user" "$dir"
  if ! "$install_db" --defaults-file="$dir/node0/my.cnf" --auth-root-authentication-method=normal \
      --skip-test-db >"$dir/install.log" 2>&1; then
    _qoro_note "mariadb-install-db for Galera failed:"
    tail -n 20 "$dir/install.log" >&2
    return 1
  fi
  "$mariadbd" --defaults-file="$dir/node0/my.cnf" --wsrep-new-cluster >/dev/null 2>&1 &
  _qoro_galera_pids[0]=$!
  if ! _qoro_galera_wait 0 600; then
    _qoro_note "Galera's first node did not start:"
    tail -n 20 "$dir/node0/error.log" >&2
    return 1
  fi
  # One joiner at a time: each takes a state transfer from the first node
  # (seconds on an idle machine), and a donor serves one at a time. A
  # transfer that fails ends the joiner; it gets one more try from an empty
  # data directory.
  local attempt joined
  for i in 1 2; do
    joined=""
    for attempt in 1 2; do
      "$mariadbd" --defaults-file="$dir/node$i/my.cnf" >/dev/null 2>&1 &
      _qoro_galera_pids[$i]=$!
      if _qoro_galera_wait "$i" 3000; then
        joined=1
        break
      fi
      _qoro_stop_pid "${_qoro_galera_pids[$i]}" 150
      rm -rf "$dir/node$i/data"
      mkdir "$dir/node$i/data"
      chown "$_qoro_galera_user" "$dir/node$i/data"
    done
    if [ -z "$joined" ]; then
      _qoro_note "Galera node $i did not join:"
      tail -n 20 "$dir/node$i/error.log" >&2
      return 1
    fi
  done
  if [ "$(_qoro_galera_status "$dir/node0/mysqld.sock" wsrep_cluster_size)" != 3 ]; then
    _qoro_note "the Galera cluster did not reach three nodes"
    return 1
  fi
  local password="qoro gal'$RANDOM"
  local sql_password=${password//\'/\'\'}
  "$_qoro_galera_client" --no-defaults --socket="$dir/node0/mysqld.sock" -uroot <<SQL || return 1
CREATE USER 'qoro'@'localhost' IDENTIFIED BY '$sql_password';
CREATE USER 'qoro'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL ON \`qoro\\_%\`.* TO 'qoro'@'localhost', 'qoro'@'127.0.0.1';
SQL
  local sockets=() configs=()
  for i in 0 1 2; do
    sockets+=("$dir/node$i/mysqld.sock")
    configs+=("$dir/node$i/my.cnf")
  done
  export QORO_TEST_GALERA_PORTS=$(IFS=,; echo "${ports[*]}")
  export QORO_TEST_GALERA_SOCKETS=$(IFS=,; echo "${sockets[*]}")
  export QORO_TEST_GALERA_CONFIGS=$(IFS=,; echo "${configs[*]}")
  export QORO_TEST_GALERA_USER=qoro
  export QORO_TEST_GALERA_PASSWORD=$password
  _qoro_note "Galera cluster on 127.0.0.1:$QORO_TEST_GALERA_PORTS"
}

# Waits up to $2 tenths of a second for Galera node $1 to be ready (synced
# with the cluster) while its process lives.
_qoro_galera_wait() {
  local socket=$_qoro_servers_dir/galera/node$1/mysqld.sock i
  for i in $(seq "$2"); do
    if [ "$(_qoro_galera_status "$socket" wsrep_ready)" = ON ]; then return 0; fi
    kill -0 "${_qoro_galera_pids[$1]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The live processes of Galera node $1: the one started here and, through
# its pid file, one that a test started again. A pid counts only while that
# process runs with the node's option file.
_qoro_galera_node_pids() {
  local dir=$_qoro_servers_dir/galera config=$_qoro_servers_dir/galera/node$1/my.cnf pid
  for pid in "${_qoro_galera_pids[$1]:-}" "$(cat "$dir/node$1/mysqld.pid" 2>/dev/null)"; do
    [ -n "$pid" ] || continue
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$config"; then
      echo "$pid"
    fi
  done | sort -u
}

_qoro_stop_galera() {
  local i pid pids=()
  if [ -n "$_qoro_servers_dir" ] && [ -d "$_qoro_servers_dir/galera" ]; then
    for i in 0 1 2; do
      for pid in $(_qoro_galera_node_pids "$i"); do
        kill -TERM "$pid" 2>/dev/null || true
        pids+=("$pid")
      done
    done
    for pid in "${pids[@]}"; do _qoro_stop_pid "$pid" 150; done
  fi
  _qoro_galera_pids=()
}

# PostgreSQL 15: a primary and one synchronous streaming replica, each with
# its own data folder, loopback port and socket folder. The server refuses to
# run as root: then both run as the "postgres" user that Debian's package
# makes.
_qoro_pg_ctl() {
  "${_qoro_pg_run[@]}" "$_qoro_pg_bin/pg_ctl" "$@"
}

# Starts the server of data folder $1 on port $2 (socket folder $3); waits
# until it answers.
_qoro_pg_start_one() {
  _qoro_pg_ctl -D "$1" -l "$1/../$(basename "$1").log" -w -t 60 \
    -o "-p $2 -k $3 -c listen_addresses=127.0.0.1" start >/dev/null
}

_qoro_start_postgresql() {
  local dir=$_qoro_servers_dir/postgresql
  _qoro_pg_bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
  if [ -z "$_qoro_pg_bin" ] || [ ! -x "$_qoro_pg_bin/initdb" ]; then
    _qoro_note "PostgreSQL 15 not installed; PostgreSQL tests will skip"
    return 0
  fi
  _qoro_pg_run=()
  if [ "$(id -u)" -eq 0 ]; then
    _qoro_pg_run=(runuser -u postgres --)
    chmod 711 "$_qoro_servers_dir"
  fi
  mkdir -p "$dir/sock" "$dir/replica-sock"
  [ "$(id -u)" -ne 0 ] || chown -R postgres "$dir"
  local password="qoro pg'$RANDOM"
  printf '%s\n' "$password" >"$dir/pwfile"
  [ "$(id -u)" -ne 0 ] || chown postgres "$dir/pwfile"
  if ! "${_qoro_pg_run[@]}" "$_qoro_pg_bin/initdb" -D "$dir/data" -U qoro --pwfile="$dir/pwfile" \
      -A scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
    _qoro_note "initdb failed:"
    tail -n 20 "$dir/initdb.log" >&2
    return 1
  fi
  rm -f "$dir/pwfile"
  cat >>"$dir/data/postgresql.conf" <<CONF
max_connections = 500
shared_buffers = 256MB
wal_level = replica
max_wal_senders = 4
synchronous_commit = on
fsync = on
CONF
  cat >>"$dir/data/pg_hba.conf" <<HBA
host replication qoro 127.0.0.1/32 scram-sha-256
HBA
  local port replica_port attempt started=""
  for attempt in 1 2 3; do
    port=$(free_loopback_port) || { _qoro_note "no free port"; return 1; }
    if _qoro_pg_start_one "$dir/data" "$port" "$dir/sock"; then
      started=1
      break
    fi
  done
  if [ -z "$started" ]; then
    _qoro_note "PostgreSQL did not start:"
    tail -n 20 "$dir/data.log" >&2
    return 1
  fi
  local psql=("${_qoro_pg_run[@]}" "$_qoro_pg_bin/psql" -X -q -h "$dir/sock" -p "$port" -U qoro)
  if ! PGPASSWORD=$password "${psql[@]}" -d postgres -c "CREATE DATABASE qoro_test" >/dev/null; then
    _qoro_note "creating the PostgreSQL test database failed"
    return 1
  fi
  # The replica: a base backup that writes its own standby settings.
  if ! PGPASSWORD=$password "${_qoro_pg_run[@]}" "$_qoro_pg_bin/pg_basebackup" -h 127.0.0.1 \
      -p "$port" -U qoro -D "$dir/replica" -R -X stream -c fast \
      >"$dir/basebackup.log" 2>&1; then
    _qoro_note "pg_basebackup failed:"
    tail -n 20 "$dir/basebackup.log" >&2
    return 1
  fi
  # The standby names itself "replica", which the primary waits for.
  sed -i "s/^primary_conninfo = '/primary_conninfo = 'application_name=replica /" \
    "$dir/replica/postgresql.auto.conf"
  started=""
  for attempt in 1 2 3; do
    replica_port=$(free_loopback_port) || { _qoro_note "no free port"; return 1; }
    [ "$replica_port" != "$port" ] || continue
    if _qoro_pg_start_one "$dir/replica" "$replica_port" "$dir/replica-sock"; then
      started=1
      break
    fi
  done
  if [ -z "$started" ]; then
    _qoro_note "the PostgreSQL replica did not start:"
    tail -n 20 "$dir/replica.log" >&2
    return 1
  fi
  # Synchronous from now on (before, the database's creation and the base
  # backup would have waited for a replica that was not there yet).
  if ! PGPASSWORD=$password "${psql[@]}" -d postgres \
      -c "ALTER SYSTEM SET synchronous_standby_names = 'replica'" -c "SELECT pg_reload_conf()" \
      >/dev/null; then
    _qoro_note "making the PostgreSQL replica synchronous failed"
    return 1
  fi
  export QORO_TEST_PG_HOST=127.0.0.1
  export QORO_TEST_PG_PORT=$port
  export QORO_TEST_PG_SOCKET_DIR=$dir/sock
  export QORO_TEST_PG_USER=qoro
  export QORO_TEST_PG_PASSWORD=$password
  export QORO_TEST_PG_DATABASE=qoro_test
  export QORO_TEST_PG_REPLICA_PORT=$replica_port
  export QORO_TEST_PG_DATA=$dir/data
  export QORO_TEST_PG_REPLICA_DATA=$dir/replica
  export QORO_TEST_PG_BIN=$_qoro_pg_bin
  export QORO_TEST_PG_RUN="${_qoro_pg_run[*]}"
  _qoro_note "PostgreSQL on 127.0.0.1:$port, replica on 127.0.0.1:$replica_port"
}

# Stops whichever of the two servers runs (a test may have stopped the
# primary or promoted the replica).
_qoro_stop_postgresql() {
  local dir=$_qoro_servers_dir/postgresql data
  [ -n "$_qoro_servers_dir" ] && [ -d "$dir" ] || return 0
  for data in "$dir/data" "$dir/replica"; do
    if [ -f "$data/postmaster.pid" ]; then
      _qoro_pg_ctl -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    fi
  done
}

start_test_servers() {
  stop_test_servers
  _qoro_servers_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-servers.XXXXXX") || return 1
  if _qoro_wanted mariadb; then _qoro_start_mariadb || { stop_test_servers; return 1; }; fi
  if _qoro_wanted firebird; then _qoro_start_firebird || { stop_test_servers; return 1; }; fi
  if _qoro_wanted fbserver; then _qoro_start_fbserver || { stop_test_servers; return 1; }; fi
  if _qoro_wanted galera; then _qoro_start_galera || { stop_test_servers; return 1; }; fi
  if _qoro_wanted postgresql; then
    _qoro_start_postgresql || { stop_test_servers; return 1; }
  fi
  if [ -n "${QORO_TEST_MYSQL_PORT:-}" ]; then _qoro_find_odbc_driver; fi
  return 0
}

stop_test_servers() {
  if [ -n "$_qoro_mariadb_pid" ]; then
    kill -TERM "$_qoro_mariadb_pid" 2>/dev/null || true
    local i
    for i in $(seq 100); do
      kill -0 "$_qoro_mariadb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$_qoro_mariadb_pid" 2>/dev/null || true
    wait "$_qoro_mariadb_pid" 2>/dev/null || true
    _qoro_mariadb_pid=""
  fi
  if [ -n "$_qoro_fbserver_pid" ]; then
    _qoro_stop_pid "$_qoro_fbserver_pid" 100
    _qoro_fbserver_pid=""
  fi
  _qoro_stop_galera
  _qoro_stop_postgresql
  if [ -n "$_qoro_servers_dir" ] && [ -d "$_qoro_servers_dir" ]; then
    rm -rf "$_qoro_servers_dir"
  fi
  _qoro_servers_dir=""
  unset QORO_TEST_MYSQL_HOST QORO_TEST_MYSQL_PORT QORO_TEST_MYSQL_SOCKET QORO_TEST_MYSQL_USER \
    QORO_TEST_MYSQL_PASSWORD QORO_TEST_MYSQL_DATABASE QORO_TEST_FIREBIRD_FILE \
    QORO_TEST_FIREBIRD_USER QORO_TEST_FIREBIRD_PASSWORD QORO_TEST_ODBC_DRIVER FIREBIRD_LOCK \
    FIREBIRD QORO_TEST_FBSERVER_DATABASE QORO_TEST_FBSERVER_HOST QORO_TEST_FBSERVER_PORT \
    QORO_TEST_FBSERVER_USER QORO_TEST_FBSERVER_PASSWORD QORO_TEST_FBSERVER_DIR \
    QORO_TEST_GALERA_PORTS QORO_TEST_GALERA_SOCKETS QORO_TEST_GALERA_CONFIGS \
    QORO_TEST_GALERA_USER QORO_TEST_GALERA_PASSWORD QORO_TEST_PG_HOST QORO_TEST_PG_PORT \
    QORO_TEST_PG_SOCKET_DIR QORO_TEST_PG_USER QORO_TEST_PG_PASSWORD QORO_TEST_PG_DATABASE \
    QORO_TEST_PG_REPLICA_PORT QORO_TEST_PG_DATA QORO_TEST_PG_REPLICA_DATA QORO_TEST_PG_BIN \
    QORO_TEST_PG_RUN
  return 0
}
