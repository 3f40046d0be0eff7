# Starts and stops the database servers the integration and end-to-end suites
# need. Sourced by scripts/test; exports where the tests find them.
#
# start_test_servers makes a private folder under ${TMPDIR:-/tmp} holding
#   - a MariaDB server (its own data directory, socket and a free loopback
#     port) with a test database and a user that has a password;
#   - a Firebird database file for the embedded engine (no server), with a
#     lock folder of its own;
# and exports:
#   QORO_TEST_MYSQL_HOST, QORO_TEST_MYSQL_PORT, QORO_TEST_MYSQL_SOCKET,
#   QORO_TEST_MYSQL_USER, QORO_TEST_MYSQL_PASSWORD, QORO_TEST_MYSQL_DATABASE,
#   QORO_TEST_FIREBIRD_FILE, QORO_TEST_FIREBIRD_USER, QORO_TEST_FIREBIRD_PASSWORD,
#   FIREBIRD and FIREBIRD_LOCK (the engine's private root and lock folder;
#   every process that opens the file must share them),
#   QORO_TEST_ODBC_DRIVER (MariaDB's ODBC driver: its registered name or the
#   library path).
# An engine whose tools are missing is skipped with a note (its tests then
# skip). stop_test_servers stops the server and removes the folder; it is
# safe to call more than once and after a failed start.

_qoro_servers_dir=""
_qoro_mariadb_pid=""

_qoro_note() { echo "servers.sh: $*" >&2; }

# A loopback TCP port that nothing listens on.
_qoro_free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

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
    port=$(_qoro_free_port) || { _qoro_note "no free port"; return 1; }
    "$mariadbd" --no-defaults "${user_opt[@]}" --datadir="$dir/data" --socket="$socket" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" \
      --log-error="$dir/error.log" --skip-name-resolve \
      --innodb-flush-log-at-trx-commit=1 --character-set-server=utf8mb4 \
      --max-connections=500 >/dev/null 2>&1 &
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

start_test_servers() {
  stop_test_servers
  _qoro_servers_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-servers.XXXXXX") || return 1
  _qoro_start_mariadb || { stop_test_servers; return 1; }
  _qoro_start_firebird || { stop_test_servers; return 1; }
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
  if [ -n "$_qoro_servers_dir" ] && [ -d "$_qoro_servers_dir" ]; then
    rm -rf "$_qoro_servers_dir"
  fi
  _qoro_servers_dir=""
  unset QORO_TEST_MYSQL_HOST QORO_TEST_MYSQL_PORT QORO_TEST_MYSQL_SOCKET QORO_TEST_MYSQL_USER \
    QORO_TEST_MYSQL_PASSWORD QORO_TEST_MYSQL_DATABASE QORO_TEST_FIREBIRD_FILE \
    QORO_TEST_FIREBIRD_USER QORO_TEST_FIREBIRD_PASSWORD QORO_TEST_ODBC_DRIVER FIREBIRD_LOCK \
    FIREBIRD
  return 0
}
