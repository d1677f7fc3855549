# Shared by the deployment tests: paths, podman settings and check helpers.
# shellcheck shell=bash
set -uo pipefail

DEPLOY_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${BUILD_DIR:?BUILD_DIR is set by CTest}
export CONTAINERS_CONF=${CONTAINERS_CONF:-$DEPLOY_ROOT/deploy/podman/containers.conf}
IMAGE=${MESHPORTER_IMAGE:-localhost/meshporter:latest}
# Nothing a test starts may reach the public peer directory.
UNREACHABLE_URL=https://127.0.0.1:9/

passed=0 failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $1"; failed=$((failed + 1)); }
expect_eq() { # description got want
    if [[ $2 == "$3" ]]; then ok "$1"; else not_ok "$1: got '$2', want '$3'"; fi
}
expect() { # description command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else not_ok "$what"; fi
}
finish() {
    echo "# $passed passed, $failed failed"
    ((failed == 0))
}
die() { echo "not ok - $*"; exit 1; }

# Seconds since the epoch, with fractions, for the figures the tests report.
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# Runs "$@" every 0.1 s until it succeeds or SECONDS seconds have passed.
wait_for() { # seconds command...
    local deadline=$(($(date +%s%N) + $1 * 1000000000))
    shift
    until "$@"; do
        (($(date +%s%N) > deadline)) && return 1
        sleep 0.1
    done
}

require_root() {
    [[ $(id -u) -eq 0 ]] || die "the deployment tests need root (podman, dpkg, systemd-nspawn)"
}
