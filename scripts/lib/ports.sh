# free_loopback_port: prints a loopback TCP port that nothing listens on,
# below the kernel's range of ephemeral ports. Sourced, not run.
#
# A port in that range can be taken between the choice and the bind by the
# source port of any outgoing connection (the load of a test or benchmark
# running beside, a Galera node's retries towards a node that is not up
# yet); the server that wanted it then fails to bind (Galera aborts) every
# time it is started again.
free_loopback_port() {
  local port low=32768 base=10000
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$low" -le $((base + 1000)) ]; then
    low=60000 base=20000 # no room below the range: anywhere above 20000
  fi
  for _ in $(seq 50); do
    port=$((base + (RANDOM * 32768 + RANDOM) % (low - base)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
