#!/bin/bash
# Service publishing end to end: the real meshporter starts a real Yggdrasil
# node (TUN on) through the project's launcher, and an HTTP client on this
# host reaches a target server through a rule on the node's mesh address.
#
# The target lives in a network namespace this test creates, behind a veth
# pair with a /30 of 10.231.0.0/16 that exists only on that pair: the rules'
# guard refuses loopback targets, so loopback cannot stand in for it.
#
# Needs root (namespaces, TUN), yggdrasil, jq, curl, python3 and ip.
# Usage: publish_e2e.sh [MESHPORTER_BIN]; exits 77 when it cannot run here.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SUPPORT=$ROOT/tests/support/node
BIN=${1:-${MESHPORTER_BIN:-$ROOT/build/src/meshporter}}

skip() { echo "skip: $*"; exit 77; }
((EUID == 0)) || skip "needs root for a network namespace and a TUN interface"
[[ -x $BIN ]] || skip "no meshporter binary at $BIN"
for tool in yggdrasil jq curl python3 ip; do command -v "$tool" >/dev/null || skip "$tool not installed"; done
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun"

source "$SUPPORT/lib.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mp-publish-e2e.XXXXXX")
NODE=$WORK/node
NS=mp-pub-$$
VETH=mpp$$
NET=10.231.$((RANDOM % 250)).$((4 * (RANDOM % 60)))
HOST_IP=${NET%.*}.$((${NET##*.} + 1))
TARGET_IP=${NET%.*}.$((${NET##*.} + 2))
TARGET_PORT=8081
MGMT_PORT=$(ygg_free_port 127.0.0.1)
API=http://127.0.0.1:$MGMT_PORT
svc_pid="" target_pid=""
passed=0 failed=0

cleanup() {
    [[ -n $svc_pid ]] && kill -KILL "$svc_pid" 2>/dev/null
    [[ -n $target_pid ]] && kill -KILL "$target_pid" 2>/dev/null
    ygg_node_stop "$NODE" >/dev/null 2>&1
    ip netns del "$NS" 2>/dev/null
    ip link del "${VETH}h" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

ok() { echo "ok - $1"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $1${2:+: $2}"; failed=$((failed + 1)); }
expect_eq() { # name got want
    if [[ $2 == "$3" ]]; then ok "$1"; else not_ok "$1" "got '$2', want '$3'"; fi
}
wait_for() { # seconds command...
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        "${@:2}" && return 0
        sleep 0.1
    done
    return 1
}
api() { curl -sS --max-time 10 "$@"; }
rule_json() { api "$API/api/rules" | jq -c --arg id "$1" '.[] | select(.id == $id)'; }
rule_field() { rule_json "$1" | jq -r ".$2"; }
rule_is() { [[ $(rule_field "$1" "$2") == "$3" ]]; }

# --- target: an HTTP server in its own namespace ------------------------------
ip netns add "$NS" || skip "cannot create a network namespace"
ip link add "${VETH}h" type veth peer name "${VETH}n" || skip "cannot create a veth pair"
ip link set "${VETH}n" netns "$NS"
ip addr add "$HOST_IP/30" dev "${VETH}h"
ip link set "${VETH}h" up
ip netns exec "$NS" ip addr add "$TARGET_IP/30" dev "${VETH}n"
ip netns exec "$NS" ip link set "${VETH}n" up
ip netns exec "$NS" ip link set lo up
"$ROOT/tests/support/wait-address" "$HOST_IP" || exit 1
ip netns exec "$NS" "$ROOT/tests/support/wait-address" "$TARGET_IP" || exit 1
mkdir -p "$WORK/www"
printf 'hello from the target side\n' >"$WORK/www/hello.txt"
ip netns exec "$NS" python3 -m http.server "$TARGET_PORT" --bind "$TARGET_IP" --directory "$WORK/www" \
    >"$WORK/target.log" 2>&1 &
target_pid=$!
wait_for 10 curl -s -o /dev/null "http://$TARGET_IP:$TARGET_PORT/" || { echo "target server did not start"; exit 1; }

# --- service and node ----------------------------------------------------------
# A stored enabled rule, waiting for the node's address, and a disabled one.
mkdir -p "$WORK/data"
cat >"$WORK/data/rules.json" <<JSON
[
  {"id": "rule-1", "name": "web", "listen_port": 18080, "target_host": "$TARGET_IP",
   "target_port": $TARGET_PORT, "enabled": true,
   "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"},
  {"id": "rule-2", "name": "off", "listen_port": 18081, "target_host": "$TARGET_IP",
   "target_port": $TARGET_PORT, "enabled": false,
   "created_at": "2025-01-02T00:00:00Z", "updated_at": "2025-01-02T00:00:00Z"}
]
JSON
"$SUPPORT/start-node" "$NODE" --tun --conf-only || { echo "cannot prepare the node configuration"; exit 1; }
env RUN_DIR="$NODE/run" YGGDRASIL_DATA_DIR="$NODE/conf" DATA_DIR="$WORK/data" LOG_CONNECTIONS=1 \
    YGGDRASIL_SCRIPT="$ROOT/deploy/start-yggdrasil" YGGDRASIL_IFNAME=auto YGGDRASIL_STATUS_INTERVAL=1 \
    "$BIN" -listen "127.0.0.1:$MGMT_PORT" -public-peers-url "http://127.0.0.1:9/" >"$WORK/service.log" 2>&1 &
svc_pid=$!

wait_for 10 curl -s -o /dev/null "$API/healthz" || { cat "$WORK/service.log"; echo "service did not start"; exit 1; }
if wait_for 45 test -s "$NODE/run/address.txt"; then ok "node writes its address"; else
    cat "$WORK/service.log"
    not_ok "node writes its address"
    exit 1
fi
ADDR=$(tr -d '[:space:]' <"$NODE/run/address.txt")

# --- the watcher brings the stored rule up --------------------------------------
if wait_for 5 rule_is rule-1 running true; then ok "enabled rule starts once the address appears"; else
    not_ok "enabled rule starts once the address appears" "$(rule_json rule-1)"
fi
expect_eq "disabled rule stays stopped" "$(rule_field rule-2 running)" false

# --- a request through the forwarder -------------------------------------------
body=$(curl -sS --max-time 10 -g "http://[$ADDR]:18080/hello.txt")
expect_eq "client gets the target's answer through the mesh address" "$body" "hello from the target side"
wait_for 5 rule_is rule-1 connections 1
expect_eq "the connection is counted" "$(rule_field rule-1 connections)" 1
request_bytes=$(curl -sS -g -o /dev/null -w '%{size_request}' --max-time 10 "http://[$ADDR]:18080/hello.txt")
response_bytes=$(curl -sS -g -o /dev/null -w '%{size_header} %{size_download}' --max-time 10 \
    "http://[$ADDR]:18080/hello.txt" | awk '{print $1 + $2}')
wait_for 5 rule_is rule-1 connections 3
in=$(rule_field rule-1 bytes_in) out=$(rule_field rule-1 bytes_out)
# Three identical requests went through; each direction counts every byte.
if ((in >= 2 * request_bytes && out >= 2 * response_bytes && in > 0)); then ok "bytes are counted both ways"; else
    not_ok "bytes are counted both ways" "in $in out $out, request $request_bytes response $response_bytes"
fi
expect_eq "no error recorded" "$(rule_field rule-1 last_error)" null

# --- who connected ------------------------------------------------------------------
# Each exchange ends cleanly: the target closes after its answer (HTTP/1.0),
# and curl may close first once it has the whole answer.
conns=$(api "$API/api/rules/rule-1/connections")
expect_eq "no connection is open" "$(jq -c .live <<<"$conns")" "[]"
expect_eq "the three exchanges are remembered" "$(jq '.recent | length' <<<"$conns")" 3
expect_eq "each came from the node's own address" "$(jq -r '[.recent[].source] | unique | join(",")' <<<"$conns")" "$ADDR"
expect_eq "each ended cleanly" "$(jq -r '[.recent[].end | select(. != "client_closed" and . != "target_closed")] | length' <<<"$conns")" 0
expect_eq "their bytes add up to the rule's" "$(jq '[.recent[].bytes_in] | add' <<<"$conns") $(jq '[.recent[].bytes_out] | add' <<<"$conns")" "$in $out"
logged=$(grep -cE "connection: rule \"web\" from \[$ADDR\]:[0-9]+ (client|target)_closed after " "$WORK/service.log" || true)
expect_eq "each ended connection is logged once" "$logged" 3
expect_eq "an unknown rule has no connections" "$(api -o /dev/null -w '%{http_code}' "$API/api/rules/nope/connections")" 404

# --- the rule API ----------------------------------------------------------------
created=$(api -X POST -d "{\"name\":\"api\",\"listen_port\":18082,\"target_host\":\" $TARGET_IP \",\"target_port\":$TARGET_PORT,\"enabled\":true}" \
    -w '\n%{http_code}' "$API/api/rules")
expect_eq "create answers 201" "$(tail -n1 <<<"$created")" 201
new_id=$(head -n1 <<<"$created" | jq -r .id)
expect_eq "created rule runs" "$(rule_field "$new_id" running)" true
body=$(curl -sS --max-time 10 -g "http://[$ADDR]:18082/hello.txt")
expect_eq "created rule forwards" "$body" "hello from the target side"
code=$(api -o /dev/null -w '%{http_code}' -X POST -d '{"name":"x","listen_port":18083,"target_host":"127.1","target_port":80}' "$API/api/rules")
expect_eq "loopback target refused with 400" "$code" 400
conflict=$(api -w '\n%{http_code}' -X POST -d "{\"name\":\"x\",\"listen_port\":18082,\"target_host\":\"$TARGET_IP\",\"target_port\":80,\"enabled\":true}" "$API/api/rules")
expect_eq "port conflict answers 409 naming the holder" "$(tail -n1 <<<"$conflict") $(head -n1 <<<"$conflict" | jq -r .error)" \
    '409 port 18082 is already used by "api"'
# The refused start leaves the rule saved, enabled and not running.
conflict_id=$(api "$API/api/rules" | jq -r '.[] | select(.name == "x") | .id')
expect_eq "conflicting rule is saved but stopped" "$(rule_field "$conflict_id" enabled) $(rule_field "$conflict_id" running)" "true false"
answer=$(api -X POST -d "{\"name\":\"t\",\"listen_port\":1,\"target_host\":\"$TARGET_IP\",\"target_port\":$TARGET_PORT}" "$API/api/test-target")
expect_eq "target test reaches the target" "$(jq -r .reachable <<<"$answer")" true
answer=$(api -X POST -d "{\"name\":\"t\",\"listen_port\":1,\"target_host\":\"$ADDR\",\"target_port\":$MGMT_PORT}" -w '\n%{http_code}' "$API/api/test-target")
expect_eq "target test refuses this host's management port" "$(tail -n1 <<<"$answer") $(head -n1 <<<"$answer" | jq -r .error)" \
    "502 loopback targets are blocked to protect the management API"

# A rule pointing at the management API through this host's own address: the
# listener comes up, but no connection ever reaches the API.
created=$(api -X POST -d "{\"name\":\"sneaky\",\"listen_port\":18084,\"target_host\":\"$ADDR\",\"target_port\":$MGMT_PORT,\"enabled\":true}" "$API/api/rules")
sneaky=$(jq -r .id <<<"$created")
got=$(curl -s --max-time 5 -g "http://[$ADDR]:18084/healthz")
expect_eq "management API is not reachable through a rule" "$got" ""
wait_for 5 eval '! rule_is "$sneaky" last_error null'
expect_eq "the refusal is recorded" "$(rule_field "$sneaky" last_error)" "loopback targets are blocked to protect the management API"

code=$(api -o /dev/null -w '%{http_code}' -X POST "$API/api/rules/$new_id/stop")
expect_eq "stop answers 200" "$code" 200
if curl -s --max-time 5 -g -o /dev/null "http://[$ADDR]:18082/"; then not_ok "stopped rule no longer listens"; else ok "stopped rule no longer listens"; fi
code=$(api -o /dev/null -w '%{http_code}' -X DELETE "$API/api/rules/$new_id")
expect_eq "delete answers 204" "$code" 204
expect_eq "rules file keeps the stored rules" "$(jq -r '[.[].id] | join(",")' "$WORK/data/rules.json")" "rule-1,rule-2,$conflict_id,$sneaky"

# --- shutdown ----------------------------------------------------------------------
kill -TERM "$svc_pid"
status=0
wait "$svc_pid" || status=$?
svc_pid=""
expect_eq "service exits 0 on SIGTERM" "$status" 0
if curl -s --max-time 3 -g -o /dev/null "http://[$ADDR]:18080/" 2>/dev/null; then
    not_ok "forwarders are gone after shutdown"
else
    ok "forwarders are gone after shutdown"
fi

echo "# $passed passed, $failed failed"
((failed == 0))
