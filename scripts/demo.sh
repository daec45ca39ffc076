#!/usr/bin/env bash
# The daemon's main job against a local demo: a simulated serial gateway with a
# meter, a PLC and a sensor behind it, a local MQTT broker, and a stand-in for
# the driver manager that configures the daemon. Shows the published points as
# they arrive; Ctrl-C stops everything this script started.
#   scripts/demo.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${1:-}" != "--no-build" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh release modbus_rtutcp gateway-sim manager
fi
bin=${MRT_DEMO_BUILD:-build/release}
work=$(mktemp -d /tmp/modbus-demo.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "demo stopped; logs were in $work"
}
trap cleanup EXIT INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    if /usr/bin/python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))"; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

mqtt_port=$(free_port); gateway_port=$(free_port); manager_port=$(free_port)
password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
fill() { sed -e "s/@GATEWAY_PORT@/$gateway_port/g" -e "s/@MANAGER_PORT@/$manager_port/g" \
             -e "s/@MQTT_PORT@/$mqtt_port/g" -e "s/@MQTT_PASSWORD@/$password/g" "$1" > "$2"; }
mkdir -p "$work/etc"
fill demo/plant.json "$work/plant.json"
fill demo/driver-config.json "$work/driver-config.json"
fill demo/config.yaml "$work/etc/config.yaml"

# A private broker on loopback with a password.
mosquitto_passwd -c -b "$work/passwd" demo "$password" >/dev/null
printf 'listener %s 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\nuser %s\n' \
  "$mqtt_port" "$work/passwd" "$(id -un)" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 & pids+=($!)
wait_port "$mqtt_port"

"$root/$bin/tools/gateway_sim/gateway-sim" --config "$work/plant.json" > "$work/gateway.log" 2>&1 & pids+=($!)
wait_port "$gateway_port"

"$root/$bin/tools/manager/manager" --port "$manager_port" --config "$work/driver-config.json" \
  < /dev/null > "$work/manager.log" 2>&1 & pids+=($!)
wait_port "$manager_port"

(cd "$work" && exec "$root/$bin/cmd/modbus_rtutcp/modbus_rtutcp" --config "$work/etc/") > "$work/daemon.log" 2>&1 & pids+=($!)

echo "broker 127.0.0.1:$mqtt_port, gateway 127.0.0.1:$gateway_port, manager 127.0.0.1:$manager_port"
echo "daemon log: $work/daemon.log — published points (Ctrl-C to stop):"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -u demo -P "$password" -v -t 'data/#' & pids+=($!)
wait "${pids[-1]}"
