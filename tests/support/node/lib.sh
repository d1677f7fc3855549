# shellcheck shell=bash
# Test nodes: isolated Yggdrasil nodes for tests, started through the real
# launcher (deploy/start-yggdrasil) so tests exercise what production runs.
#
# Source this file from bash tests, or call the small executables beside it
# (start-node, stop-node, node-ctl, wait-peers), which wrap these functions.
#
# A node lives in one directory DIR:
#   DIR/conf/yggdrasil.conf  its configuration (the launcher's YGGDRASIL_DATA_DIR)
#   DIR/run/                 its run directory (RUN_DIR): admin.sock,
#                            address.txt, status, yggdrasil.pid
#   DIR/pid                  pid of the node (the launcher exec's the daemon)
#   DIR/node.log             the launcher's and the daemon's output
#
# Every node has multicast off, no listener unless asked for one on loopback,
# and only loopback peers; anything else is refused.

YGG_SUPPORT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
YGG_LAUNCHER=${YGG_LAUNCHER:-$(cd "$YGG_SUPPORT_DIR/../../.." && pwd)/deploy/start-yggdrasil}

ygg_err() { printf '%s\n' "$*" >&2; }

ygg_abs() { # path -> absolute path, the directory need not exist
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s\n' "$PWD/$1" ;;
    esac
}

# Test nodes may only talk to this machine.
ygg_is_loopback_uri() {
    [[ $1 =~ ^(tcp|tls)://(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|\[::1\]):[0-9]{1,5}(\?.*)?$ ]]
}

ygg_tun_usable() {
    [[ -c /dev/net/tun && -r /dev/net/tun && -w /dev/net/tun ]] || return 1
    local key value
    while read -r key value; do
        [[ $key == CapEff: ]] && { (((0x$value >> 12) & 1)); return; }
    done </proc/self/status
    return 1
}

# An IPv6 address as the 32 hex digits of /proc/net/if_inet6.
ygg_ipv6_hex() {
    local addr=$1 head tail out="" group i
    local -a h=() t=()
    if [[ $addr == *::* ]]; then head=${addr%%::*} tail=${addr#*::}; else head=$addr tail=""; fi
    [[ -n $head ]] && IFS=: read -ra h <<<"$head"
    [[ -n $tail ]] && IFS=: read -ra t <<<"$tail"
    for group in "${h[@]}"; do out+=$(printf '%04x' "0x$group"); done
    for ((i = ${#h[@]} + ${#t[@]}; i < 8; i++)); do out+=0000; done
    for group in "${t[@]}"; do out+=$(printf '%04x' "0x$group"); done
    printf '%s\n' "$out"
}

# Alive means running: a zombie nobody has reaped yet counts as dead.
ygg_pid_alive() {
    local stat
    [[ $1 =~ ^[0-9]+$ ]] || return 1
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z && ${stat:0:1} != X ]]
}

# Processes belonging to the node in DIR: the daemon and the launcher's status
# loop, recognised by the RUN_DIR they were started with. Anything else that
# carries the same RUN_DIR (a meshporter under test, say) is left alone.
ygg_node_pids() {
    local run_dir proc pid cmd
    run_dir=$(ygg_abs "$1")/run
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        [[ $pid == "$BASHPID" ]] && continue
        grep -qzxF -- "RUN_DIR=$run_dir" "$proc/environ" 2>/dev/null || continue
        cmd=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
        case $cmd in
            yggdrasil\ * | *start-yggdrasil*) ygg_pid_alive "$pid" && printf '%s\n' "$pid" ;;
        esac
    done
}

ygg_node_ctl() { # DIR yggdrasilctl-arguments...
    local dir
    dir=$(ygg_abs "$1")
    shift
    yggdrasilctl -endpoint="unix://$dir/run/admin.sock" "$@"
}

# The control tool exits 0 when it cannot reach the socket, so JSON output is
# the only trustworthy sign that the node answered.
ygg_node_ctl_json() { # DIR yggdrasilctl-arguments...
    local dir out
    dir=$(ygg_abs "$1")
    shift
    out=$(yggdrasilctl -json -endpoint="unix://$dir/run/admin.sock" "$@" 2>&1) || {
        printf '%s\n' "$out" >&2
        return 1
    }
    jq -e 'type == "object"' >/dev/null 2>&1 <<<"$out" || {
        printf '%s\n' "$out" >&2
        return 1
    }
    printf '%s\n' "$out"
}

ygg_node_address() { # DIR
    local dir
    dir=$(ygg_abs "$1")
    [[ -s $dir/run/address.txt ]] && tr -d '[:space:]' <"$dir/run/address.txt" && echo
}

ygg_node_peer_count() { # DIR
    ygg_node_ctl_json "$1" getPeers 2>/dev/null | jq '.peers | length'
}

ygg_node_wait_peers() { # DIR COUNT [TIMEOUT_SECONDS]
    local dir=$1 want=$2 timeout=${3:-15} i n
    for ((i = 0; i < timeout * 5; i++)); do
        n=$(ygg_node_peer_count "$dir") && ((n >= want)) && return 0
        sleep 0.2
    done
    ygg_err "wait-peers: $dir has ${n:-no answer} peer(s), wanted $want within ${timeout}s"
    return 1
}

# A TCP port on HOST that nothing listens on right now.
ygg_free_port() { # HOST
    local host=${1:-127.0.0.1} port i
    for ((i = 0; i < 50; i++)); do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null || { printf '%s\n' "$port"; return 0; }
    done
    ygg_err "no free port found on $host"
    return 1
}

ygg_node_usage() {
    ygg_err "usage: start-node DIR [--tun] [--listen URI]... [--peer URI]... [--timeout SECONDS] [--conf-only]
  URIs must be tcp:// or tls:// on 127.0.0.0/8 or [::1].
  --tun        give the node a TUN interface (needs root or CAP_NET_ADMIN)
  --conf-only  only write DIR/conf/yggdrasil.conf (peers set) and stop there,
               e.g. for a node that meshporter itself starts with
               YGGDRASIL_DATA_DIR=DIR/conf RUN_DIR=DIR/run
Prints the node's address once it is up and its admin socket answers."
}

# Starts a node in DIR and prints its address. Peers given replace the peers
# of an existing configuration; without any, an existing configuration keeps
# its peers and a new one gets none.
ygg_node_start() { # DIR [options]
    local dir tun=0 timeout=15 conf_only=0 uri
    local -a listen=() peers=()
    [[ $# -ge 1 && $1 != -* ]] || { ygg_node_usage; return 2; }
    dir=$(ygg_abs "$1")
    shift
    while (($#)); do
        case $1 in
            --tun) tun=1 ;;
            --conf-only) conf_only=1 ;;
            --listen | --peer | --timeout)
                [[ $# -ge 2 ]] || { ygg_node_usage; return 2; }
                case $1 in
                    --listen) listen+=("$2") ;;
                    --peer) peers+=("$2") ;;
                    --timeout) timeout=$2 ;;
                esac
                shift
                ;;
            *) ygg_node_usage; return 2 ;;
        esac
        shift
    done
    for uri in "${listen[@]}" "${peers[@]}"; do
        ygg_is_loopback_uri "$uri" || { ygg_err "start-node: refusing non-loopback URI: $uri"; return 2; }
    done
    [[ $timeout =~ ^[1-9][0-9]*$ ]] || { ygg_err "start-node: --timeout takes whole seconds"; return 2; }
    if ((tun)) && ! ygg_tun_usable; then
        ygg_err "start-node: --tun needs root or CAP_NET_ADMIN and a usable /dev/net/tun"
        return 1
    fi

    mkdir -p "$dir/conf" "$dir/run" || return 1
    chmod 0700 "$dir/conf"
    if [[ -f $dir/pid ]] && ygg_pid_alive "$(<"$dir/pid")" && [[ -n $(ygg_node_pids "$dir") ]]; then
        ygg_err "start-node: a node already runs in $dir (pid $(<"$dir/pid"))"
        return 1
    fi

    local conf=$dir/conf/yggdrasil.conf current updated peers_json
    peers_json=$(jq -cn '$ARGS.positional' --args "${peers[@]}")
    if [[ -s $conf ]]; then
        current=$(<"$conf")
    else
        current=$(yggdrasil -genconf -json | jq '.Peers = []') || return 1
    fi
    # Multicast and listeners are set again by the launcher from its
    # environment; setting them here too keeps a --conf-only file safe for
    # whoever starts it.
    updated=$(jq --argjson peers "$peers_json" --argjson n "${#peers[@]}" '
        .MulticastInterfaces = [] | .Listen = [] | .AdminListen = "none"
        | if $n > 0 then .Peers = $peers else .Peers = (.Peers // []) end
        ' <<<"$current") || return 1
    (umask 077 && printf '%s\n' "$updated" >"$conf.tmp" && mv -f "$conf.tmp" "$conf") || return 1
    ((conf_only)) && return 0

    local joined
    joined=$(IFS=,; printf '%s' "${listen[*]}")
    rm -f "$dir/pid"
    env -u YGGDRASIL_MULTICAST \
        RUN_DIR="$dir/run" \
        YGGDRASIL_DATA_DIR="$dir/conf" \
        YGGDRASIL_LISTEN="$joined" \
        YGGDRASIL_IFNAME="$( ((tun)) && echo auto || echo none)" \
        YGGDRASIL_STATUS_INTERVAL=1 \
        "$YGG_LAUNCHER" </dev/null >>"$dir/node.log" 2>&1 &
    local pid=$!
    printf '%s\n' "$pid" >"$dir/pid"

    local i address
    for ((i = 0; i < timeout * 10; i++)); do
        if ! ygg_pid_alive "$pid"; then
            ygg_err "start-node: the node in $dir exited during start-up; end of $dir/node.log:"
            tail -n 20 "$dir/node.log" >&2
            ygg_node_stop "$dir"
            return 1
        fi
        address=$(ygg_node_address "$dir") && ygg_node_ctl_json "$dir" getSelf >/dev/null 2>&1 && {
            printf '%s\n' "$address"
            return 0
        }
        sleep 0.1
    done
    ygg_err "start-node: the node in $dir did not come up within ${timeout}s; end of $dir/node.log:"
    tail -n 20 "$dir/node.log" >&2
    ygg_node_stop "$dir"
    return 1
}

# Stops the node in DIR: SIGTERM, then SIGKILL for whatever is left after 5 s.
# Safe to call when nothing runs. A TUN interface goes away with the daemon;
# should one outlive it, it is deleted.
ygg_node_stop() { # DIR
    local dir pid i address hex a dev
    [[ $# -ge 1 ]] || { ygg_err "usage: stop-node DIR"; return 2; }
    dir=$(ygg_abs "$1")
    address=$(ygg_node_address "$dir" 2>/dev/null)
    local -a pids
    mapfile -t pids < <(ygg_node_pids "$dir")
    if [[ -f $dir/pid ]]; then
        pid=$(<"$dir/pid")
        # Only the recorded pid if it is still this node's, never a reused one.
        [[ " ${pids[*]} " == *" $pid "* ]] && kill -TERM "$pid" 2>/dev/null
    fi
    for ((i = 0; i < 50; i++)); do
        mapfile -t pids < <(ygg_node_pids "$dir")
        ((${#pids[@]} == 0)) && break
        sleep 0.1
    done
    if ((${#pids[@]})); then
        kill -KILL "${pids[@]}" 2>/dev/null
        for ((i = 0; i < 50; i++)); do
            mapfile -t pids < <(ygg_node_pids "$dir")
            ((${#pids[@]} == 0)) && break
            sleep 0.1
        done
    fi
    rm -f "$dir/pid"
    if [[ -n $address ]]; then
        hex=$(ygg_ipv6_hex "$address")
        while read -r a _ _ _ _ dev; do
            [[ $a == "$hex" ]] && ip link delete dev "$dev" 2>/dev/null
        done </proc/net/if_inet6
    fi
    if ((${#pids[@]})); then
        ygg_err "stop-node: processes of $dir survived SIGKILL: ${pids[*]}"
        return 1
    fi
    return 0
}
