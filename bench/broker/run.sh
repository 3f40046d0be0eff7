#!/usr/bin/env bash
# Broker comparison: the fan-out of bench/e2e through a durable message
# broker, Debian's RabbitMQ, on this machine in the same run.
#
# It installs rabbitmq-server and librabbitmq-dev (the C client) when they
# are missing, builds bench-broker-client, starts a PRIVATE broker node on
# loopback - its own node name, AMQP and distribution ports, epmd port,
# data, log, plugin and configuration files under a temporary folder, never
# the system service - runs the client for BROKER_SECONDS, prints its
# figures and stops the node and its epmd.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), BROKER_SECONDS
# (30), BROKER_DRAIN (60), BROKER_PUBLISHERS (2), BROKER_SIZE (100),
# BROKER_CONFIRM_WINDOW (500), BROKER_PREFETCH (500), BROKER_ACK_EVERY (500).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

rabbit_bin=/usr/lib/rabbitmq/bin
if [ ! -x "$rabbit_bin/rabbitmq-server" ] || [ ! -f /usr/include/amqp.h ]; then
  bench_note "broker: installing rabbitmq-server and librabbitmq-dev"
  # The package's own service must not start: the benchmark runs its own node.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y --no-install-recommends \
    rabbitmq-server librabbitmq-dev >/dev/null
fi
# Configured again: a build folder made before librabbitmq-dev was there
# has no broker client target yet.
cmake -S "$bench_root" -B "$bench_build" >/dev/null
ninja -C "$bench_build" bench-broker-client >/dev/null

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-broker.XXXXXX")
node="qoro-bench-$$@localhost"
amqp_port=$(free_loopback_port)
dist_port=$(free_loopback_port)
epmd_port=$(free_loopback_port)
while [ "$dist_port" = "$amqp_port" ]; do dist_port=$(free_loopback_port); done
while [ "$epmd_port" = "$amqp_port" ] || [ "$epmd_port" = "$dist_port" ]; do
  epmd_port=$(free_loopback_port)
done

# Everything the broker and its tools read from the environment, so that
# nothing of the system installation (/etc/rabbitmq, /var/lib/rabbitmq, the
# system epmd on 4369, root's Erlang cookie) is used.
mkdir -p "$bench_dir/home" "$bench_dir/mnesia" "$bench_dir/log"
: >"$bench_dir/rabbitmq-env.conf"
: >"$bench_dir/enabled_plugins"
printf 'loopback_users.guest = true\nlisteners.tcp.default = %s\n' "$amqp_port" \
  >"$bench_dir/rabbitmq.conf"
export HOME=$bench_dir/home
export RABBITMQ_NODENAME=$node
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export ERL_EPMD_PORT=$epmd_port
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_MNESIA_BASE=$bench_dir/mnesia
export RABBITMQ_LOG_BASE=$bench_dir/log
export RABBITMQ_ENABLED_PLUGINS_FILE=$bench_dir/enabled_plugins
export RABBITMQ_CONF_ENV_FILE=$bench_dir/rabbitmq-env.conf
export RABBITMQ_CONFIG_FILE=$bench_dir/rabbitmq.conf
export RABBITMQ_ADVANCED_CONFIG_FILE=$bench_dir/advanced.config
export RABBITMQ_PID_FILE=$bench_dir/rabbitmq.pid

cleanup() {
  "$rabbit_bin/rabbitmqctl" -n "$node" stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
  bench_stop_all
  # The node started an epmd of its own on $epmd_port; it outlives the node.
  epmd -port "$epmd_port" -kill >/dev/null 2>&1 || true
  rm -rf "$bench_dir"
}
trap cleanup EXIT

bench_start rabbitmq "$rabbit_bin/rabbitmq-server"
if ! bench_wait_port "$amqp_port" "$bench_pid" ||
  ! timeout 120 "$rabbit_bin/rabbitmqctl" -n "$node" await_startup >/dev/null 2>&1; then
  bench_note "broker: RabbitMQ did not start:"
  tail -n 30 "$bench_dir/rabbitmq.log" >&2
  exit 1
fi
echo "broker: RabbitMQ $("$rabbit_bin/rabbitmqctl" -n "$node" version 2>/dev/null) on 127.0.0.1:$amqp_port (private node $node)"
"$bench_build/bench/bench-broker-client" --port "$amqp_port" --seconds "${BROKER_SECONDS:-30}" \
  --drain "${BROKER_DRAIN:-60}" --publishers "${BROKER_PUBLISHERS:-2}" \
  --size "${BROKER_SIZE:-100}" --confirm-window "${BROKER_CONFIRM_WINDOW:-500}" \
  --prefetch "${BROKER_PREFETCH:-500}" --ack-every "${BROKER_ACK_EVERY:-500}"
