# shellcheck shell=bash
# Test rig for running KMZ700PRG end to end, sourced by tests/e2e/*.sh and bench/.
#
# Everything runs inside network namespaces made here: one for the tool (with Xvfb and,
# for the Windows build, Wine's server), and one peer namespace per adapter, joined to
# it by a veth pair, where simulated loudspeakers run. The tool broadcasts, so it must
# never see the machine's own adapters: nothing here touches the initial namespace's
# links, and everything is torn down on exit, also on failure or timeout.
#
# Adapter k: 10.97.k.1/24 on the tool side (interface adpK), 10.97.k.2/24 and the
# loudspeakers' addresses on the peer side (interface veth0).
#
# Inputs (environment, set by tests/e2e/CMakeLists.txt or by hand):
#   E2E_LINUX_TOOL    the Linux KMZ700PRG
#   E2E_WINDOWS_TOOL  KMZ700PRG.exe of the Windows build (Windows runs skip without it)
#   E2E_SIM           speaker-sim
#   E2E_XCLOSE        xclose
#   E2E_WINE_RUN      scripts/wine-run (found from this file when unset)
#   E2E_ARTEFACTS     parent folder of each run's artefact folder
#   E2E_KEEP=1        leave namespaces and processes alone on exit (debugging)
#   E2E_DEADLINE=S    end the run after S seconds instead of the default

export LC_ALL=C
RIG_PREFIX=kmze2e
RIG_TITLE="Velmor KMZ700 Program Tool v1.0"
RIG_SKIP=77
RIG_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

RIG_NAMESPACES=()
RIG_PEERS=()
RIG_BACKGROUND=()
RIG_FAILURES=0
RIG_TOOL_PID=
RIG_DISPLAY=
RIG_WINEPREFIX=
RIG_RUNTIME_DIR=

rig_log() { printf '[%s] %s\n' "$(date +%H:%M:%S.%3N)" "$*" >&2; }
rig_fail() {
    rig_log "FAIL: $*"
    exit 1
}
rig_skip() {
    echo "SKIP: $*"
    exit "$RIG_SKIP"
}

# Milliseconds on a clock that only moves forward within a run.
rig_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}

# rig_check DESCRIPTION COMMAND... : records a failure instead of stopping, so one run
# reports every check.
rig_check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   - $what"
    else
        echo "FAIL - $what"
        RIG_FAILURES=$((RIG_FAILURES + 1))
    fi
}

rig_finish() {
    if [ "$RIG_FAILURES" -gt 0 ]; then
        echo "$RIG_FAILURES check(s) failed; artefacts in $RIG_ART"
        exit 1
    fi
    echo "all checks passed; artefacts in $RIG_ART"
    exit 0
}

# --platform linux|windows, shared by every test script.
# rig_need TOOL...: skips the test unless every tool is on the PATH.
rig_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || rig_skip "$tool not found (scripts/install-deps installs it)"
    done
}

# rig_need_probe: skips the test unless the layout probe is built.
rig_need_probe() {
    [ -x "${E2E_PROBE:-}" ] || rig_skip "e2e_layout_probe not built (E2E_PROBE='${E2E_PROBE:-}')"
}

rig_parse_args() {
    RIG_PLATFORM=linux
    while [ $# -gt 0 ]; do
        case $1 in
            --platform)
                RIG_PLATFORM=${2:-}
                shift 2
                ;;
            *)
                echo "unknown argument: $1" >&2
                exit 2
                ;;
        esac
    done
    case $RIG_PLATFORM in linux | windows) ;; *)
        echo "--platform must be linux or windows" >&2
        exit 2
        ;;
    esac
}

rig_alive() {
    local pid=$1 stat
    [ -n "$pid" ] || return 1
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # A zombie has ended; it only waits to be reaped.
    [ "${stat%% *}" != Z ]
}

# rig_init NAME [DEADLINE_S]: checks what the rig needs (skipping when it can't run here),
# makes the artefact folder and arms cleanup plus a watchdog that ends the run after
# DEADLINE_S seconds (default 120, or 240 for Windows runs), cleanup included.
rig_init() {
    RIG_NAME=$1
    local deadline=${2:-120}
    [ $# -ge 2 ] || [ "${RIG_PLATFORM:-linux}" != windows ] || deadline=240
    deadline=${E2E_DEADLINE:-$deadline}
    RIG_ID="$RIG_PREFIX-$$-$RANDOM"
    RIG_ART="${E2E_ARTEFACTS:-${TMPDIR:-/tmp}/kmz700-e2e}/$RIG_NAME"
    trap rig_cleanup EXIT
    trap 'rig_log "interrupted"; exit 130' INT
    trap 'rig_log "terminated (watchdog or caller)"; exit 143' TERM

    [ "$(id -u)" -eq 0 ] || rig_skip "needs root to create network namespaces"
    local tool
    rig_need ip Xvfb import timeout flock pgrep
    [ -x "${E2E_XCLOSE:-}" ] || rig_skip "xclose not built (E2E_XCLOSE='${E2E_XCLOSE:-}')"

    rig_reap_stale
    if ! ip netns add "$RIG_ID-probe" 2>/dev/null; then
        rig_skip "cannot create a network namespace here (no CAP_SYS_ADMIN or no netns support)"
    fi
    ip netns del "$RIG_ID-probe"

    rm -rf "$RIG_ART"
    mkdir -p "$RIG_ART"
    # Its sleep keeps no output open, so ctest never waits for a stray one.
    (
        # Ctrl-C goes to the whole process group: it must not end the sleep early and
        # set the watchdog off (the script's own INT trap handles it).
        trap '' INT
        sleep "$deadline" >/dev/null 2>&1
        echo "[watchdog] $RIG_NAME exceeded ${deadline}s" >&2
        kill -TERM $$ 2>/dev/null
    ) &
    RIG_WATCHDOG=$!
    rig_log "$RIG_NAME: namespaces $RIG_ID-*, artefacts $RIG_ART"
}

# Namespaces of this prefix whose creating shell has gone: an aborted run's leftovers.
rig_reap_stale() {
    local ns owner
    while read -r ns _; do
        [[ $ns =~ ^$RIG_PREFIX-([0-9]+)- ]] || continue
        owner=${BASH_REMATCH[1]}
        [ "$owner" != "$$" ] || continue
        kill -0 "$owner" 2>/dev/null && continue
        rig_log "removing stale namespace $ns"
        rig_kill_namespace "$ns"
    done < <(ip netns list 2>/dev/null)
}

rig_kill_namespace() {
    local ns=$1 pids i
    pids=$(ip netns pids "$ns" 2>/dev/null)
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null
        for i in $(seq 20); do
            pids=$(ip netns pids "$ns" 2>/dev/null)
            [ -n "$pids" ] || break
            sleep 0.1
        done
        # shellcheck disable=SC2086
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
    fi
    ip netns del "$ns" 2>/dev/null
}

rig_cleanup() {
    local status=$?
    set +e
    trap - EXIT INT TERM
    if [ -n "${RIG_WATCHDOG:-}" ]; then
        # The watchdog first, so its sleep ending can't set it off.
        local sleeper
        sleeper=$(pgrep -P "$RIG_WATCHDOG")
        kill "$RIG_WATCHDOG" 2>/dev/null
        # shellcheck disable=SC2086
        [ -z "$sleeper" ] || kill $sleeper 2>/dev/null
    fi
    if [ "${E2E_KEEP:-0}" = 1 ]; then
        rig_log "E2E_KEEP=1: left namespaces ${RIG_NAMESPACES[*]} running"
        exit "$status"
    fi
    if rig_alive "$RIG_TOOL_PID"; then
        rig_log "tool still running at cleanup: killing it"
        kill -KILL "$RIG_TOOL_PID" 2>/dev/null
    fi
    if [ -n "$RIG_WINEPREFIX" ]; then
        WINEPREFIX=$RIG_WINEPREFIX timeout 10 "$(rig_wineserver)" -k >/dev/null 2>&1
    fi
    rig_stop_register
    local ns
    # Peers first: their simulators get TERM and write their records out.
    for ((i = ${#RIG_NAMESPACES[@]} - 1; i >= 0; i--)); do
        rig_kill_namespace "${RIG_NAMESPACES[i]}"
    done
    for pid in "${RIG_BACKGROUND[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "${RIG_NAMESPACES[@]}"; do
        [ -e "/run/netns/$ns" ] && rig_log "namespace $ns could not be removed"
    done
    exit "$status"
}

# ---- network ------------------------------------------------------------------------

# rig_make_tool_ns [NAME]: the tool namespace ($RIG_ID-NAME, default "tool"); a test with two
# benches makes one for each.
rig_make_tool_ns() {
    RIG_TOOL_NS="$RIG_ID-${1:-tool}"
    ip netns add "$RIG_TOOL_NS" || rig_fail "ip netns add $RIG_TOOL_NS"
    RIG_NAMESPACES+=("$RIG_TOOL_NS")
    ip -n "$RIG_TOOL_NS" link set lo up
}

# rig_add_adapter K [gateway]: adapter adpK in the tool namespace, leading to peer
# namespace K. With "gateway" the tool namespace's default route goes via 10.97.K.254,
# an address of the peer side, so the tool takes 10.97.K.255 as its directed broadcast.
rig_add_adapter() {
    local k=$1 gateway=${2:-} peer="$RIG_ID-p$1"
    ip netns add "$peer" || rig_fail "ip netns add $peer"
    RIG_NAMESPACES+=("$peer")
    RIG_PEERS[k]=$peer
    ip -n "$peer" link set lo up
    ip -n "$RIG_TOOL_NS" link add "adp$k" type veth peer name veth0 netns "$peer" ||
        rig_fail "veth pair for adapter $k"
    # brd +: without a broadcast address the kernel would treat 10.97.K.255 as a host.
    ip -n "$RIG_TOOL_NS" addr add "10.97.$k.1/24" brd + dev "adp$k" || rig_fail "address on adp$k"
    ip -n "$peer" addr add "10.97.$k.2/24" brd + dev veth0 || rig_fail "address in $peer"
    ip -n "$RIG_TOOL_NS" link set "adp$k" up
    ip -n "$peer" link set veth0 up
    if [ "$gateway" = gateway ]; then
        ip -n "$peer" addr add "10.97.$k.254/24" brd + dev veth0
        ip -n "$RIG_TOOL_NS" route add default via "10.97.$k.254" dev "adp$k" || rig_fail "default route"
    fi
}

# ---- the line's serial register -------------------------------------------------------

# rig_start_register: a throw-away PostgreSQL server (scripts/pg-scratch) in a namespace of
# its own, listening only on RIG_REGISTER_ADDRESS there (10.97.250.1, on its loopback
# device); tool namespaces reach it through rig_join_register. Its env file is sourced:
# ODBCSYSINI and ODBCINI (exported, so tools started after this get them) name an ODBC
# configuration whose data source corvel-register is that server.
RIG_REGISTER_ADDRESS=10.97.250.1
rig_start_register() {
    RIG_REGISTER_NS="$RIG_ID-register"
    ip netns add "$RIG_REGISTER_NS" || rig_fail "ip netns add $RIG_REGISTER_NS"
    RIG_NAMESPACES+=("$RIG_REGISTER_NS")
    ip -n "$RIG_REGISTER_NS" link set lo up
    ip -n "$RIG_REGISTER_NS" addr add "$RIG_REGISTER_ADDRESS/32" dev lo || rig_fail "register address"
    # PostgreSQL runs as its own account: the folder must be one it can reach.
    RIG_REGISTER_DIR=$(mktemp -d "/tmp/$RIG_ID-register.XXXXXX")
    ip netns exec "$RIG_REGISTER_NS" "$RIG_HERE/../../scripts/pg-scratch" start "$RIG_REGISTER_DIR" \
        "$RIG_REGISTER_ADDRESS" >"$RIG_ART/pg-scratch.log" 2>&1 || {
        cat "$RIG_ART/pg-scratch.log" >&2
        rig_fail "the register's server did not start"
    }
    # shellcheck disable=SC1091
    . "$RIG_REGISTER_DIR/env"
    rig_log "register server at $RIG_REGISTER_ADDRESS:$CORVEL_TEST_REGISTER_PORT in $RIG_REGISTER_NS"
}

# Stops the register's server and removes its folder; the rig's cleanup calls it.
rig_stop_register() {
    [ -n "${RIG_REGISTER_DIR:-}" ] || return 0
    ip netns exec "$RIG_REGISTER_NS" "$RIG_HERE/../../scripts/pg-scratch" stop "$RIG_REGISTER_DIR" 2>/dev/null
    RIG_REGISTER_DIR=
}

# rig_join_register K: a veth pair regK from the tool namespace to the register's (10.97.K.0/24
# with K from 240 up), and a route to the server's address through it.
rig_join_register() {
    local k=$1
    ip -n "$RIG_TOOL_NS" link add "reg$k" type veth peer name "reg$k" netns "$RIG_REGISTER_NS" ||
        rig_fail "veth pair to the register"
    ip -n "$RIG_TOOL_NS" addr add "10.97.$k.1/24" brd + dev "reg$k"
    ip -n "$RIG_REGISTER_NS" addr add "10.97.$k.2/24" brd + dev "reg$k"
    ip -n "$RIG_TOOL_NS" link set "reg$k" up
    ip -n "$RIG_REGISTER_NS" link set "reg$k" up
    ip -n "$RIG_TOOL_NS" route add "$RIG_REGISTER_ADDRESS/32" via "10.97.$k.2" dev "reg$k" || rig_fail "route to the register"
}

# rig_register_sql SQL: runs SQL with psql in the register's namespace; unaligned rows, "|"
# between fields.
rig_register_sql() {
    ip netns exec "$RIG_REGISTER_NS" env PGPASSWORD=register-test-password psql -X -q -At -v ON_ERROR_STOP=1 \
        -h "$RIG_REGISTER_ADDRESS" -p "$CORVEL_TEST_REGISTER_PORT" -U corvel -d postgres -c "$1"
}

# rig_address_range FIRST N: N consecutive addresses from FIRST (within its /24).
rig_address_range() {
    local first=$1 n=$2 last=${1##*.} net=${1%.*} i
    [ $((last + n - 1)) -le 253 ] || rig_fail "address range $first+$n leaves the /24"
    for ((i = 0; i < n; i++)); do echo "$net.$((last + i))"; done
}

# rig_add_peer_addresses K ADDRESS...: where loudspeakers of peer K listen.
rig_add_peer_addresses() {
    local k=$1
    shift
    local address
    for address in "$@"; do echo "addr add $address/24 brd + dev veth0"; done |
        ip -n "${RIG_PEERS[k]}" -batch - || rig_fail "loudspeaker addresses in peer $k"
}

# ---- processes ----------------------------------------------------------------------

# rig_wait_for SECONDS COMMAND...: polls until COMMAND succeeds; false on timeout.
rig_wait_for() {
    local deadline=$(($(rig_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(rig_ms)" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# rig_start_xvfb [NAME]: Xvfb in the tool namespace; its log is NAME.log (default xvfb.log).
# RIG_SCREEN: the screen's size, 1600x900 unless a test needs room for a larger window.
rig_start_xvfb() {
    local name=${1:-xvfb}
    local fdfile="$RIG_ART/$name.display"
    : >"$fdfile"
    ip netns exec "$RIG_TOOL_NS" Xvfb -displayfd 3 -screen 0 "${RIG_SCREEN:-1600x900}x24" -nolisten tcp -noreset \
        3>"$fdfile" >"$RIG_ART/$name.log" 2>&1 &
    RIG_BACKGROUND+=($!)
    local xvfb=$!
    rig_wait_for 20 grep -q '^[0-9]' "$fdfile" || rig_fail "Xvfb did not start (see $name.log)"
    rig_alive "$xvfb" || rig_fail "Xvfb exited (see $name.log)"
    RIG_DISPLAY=":$(head -n1 "$fdfile")"
    rig_log "Xvfb on display $RIG_DISPLAY in $RIG_TOOL_NS"
}

# Runs a command in the tool namespace with the test display.
rig_in_tool_ns() {
    ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" "$@"
}

rig_ready_or_gone() { grep -qx ready "$1" || ! rig_alive "$2"; }

# rig_start_sim K NAME SIM-ARGS...: a speaker-sim in peer namespace K receiving broadcasts;
# its output goes to sim-NAME.out and it records command lines to sim-NAME.record.
# Sets RIG_SIM_PID.
rig_start_sim() {
    local k=$1 name=$2
    shift 2
    [ -x "${E2E_SIM:-}" ] || rig_skip "speaker-sim not built (E2E_SIM='${E2E_SIM:-}')"
    local out="$RIG_ART/sim-$name.out"
    ip netns exec "${RIG_PEERS[k]}" "$E2E_SIM" --discovery-bind 0.0.0.0 --record "$RIG_ART/sim-$name.record" \
        "$@" >"$out" 2>&1 &
    local pid=$!
    RIG_BACKGROUND+=("$pid")
    rig_wait_for 15 rig_ready_or_gone "$out" "$pid"
    if ! grep -qx ready "$out" || ! rig_alive "$pid"; then
        sed 's/^/  sim| /' "$out" >&2
        rig_fail "speaker-sim $name did not get ready"
    fi
    # shellcheck disable=SC2034  # read by the callers
    RIG_SIM_PID=$pid
    rig_log "speaker-sim $name ready in ${RIG_PEERS[k]} (pid $pid)"
}

# rig_stop_sim PID: ends a simulator and waits for it.
rig_stop_sim() {
    kill -TERM "$1" 2>/dev/null
    rig_wait_for 10 rig_gone "$1" || kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

rig_gone() { ! rig_alive "$1"; }

rig_wineserver() {
    local candidate
    for candidate in /usr/lib/wine/wineserver64 wineserver64 wineserver; do
        command -v "$candidate" 2>/dev/null && return 0
    done
    echo wineserver
}

# rig_select_tool: sets RIG_TOOL_BINARY for the platform, skipping a Windows run that
# can't happen here. Call it early, before any setup, so a skip costs nothing.
rig_select_tool() {
    if [ "$RIG_PLATFORM" = linux ]; then
        [ -x "${E2E_LINUX_TOOL:-}" ] || rig_fail "Linux tool not built (E2E_LINUX_TOOL='${E2E_LINUX_TOOL:-}')"
        RIG_TOOL_BINARY=$E2E_LINUX_TOOL
    else
        [ -f "${E2E_WINDOWS_TOOL:-}" ] ||
            rig_skip "Windows build not found (E2E_WINDOWS_TOOL='${E2E_WINDOWS_TOOL:-}'); build it into build-win/"
        command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ] || command -v wine >/dev/null 2>&1 ||
            rig_skip "Wine not installed (scripts/install-deps installs it)"
        [ -x "$(rig_wine_run)" ] || rig_skip "scripts/wine-run not found"
        RIG_TOOL_BINARY=$E2E_WINDOWS_TOOL
    fi
}

# rig_select_cli: CLI_BINARY, the command-line program of the platform under test (skips the
# test when it is not built).
rig_select_cli() {
    if [ "$RIG_PLATFORM" = linux ]; then
        CLI_BINARY=${E2E_LINUX_CLI:-}
    else
        CLI_BINARY=${E2E_WINDOWS_CLI:-}
    fi
    [ -f "$CLI_BINARY" ] || rig_skip "command-line program not built ('$CLI_BINARY')"
}

rig_wine_run() { echo "${E2E_WINE_RUN:-$RIG_HERE/../../scripts/wine-run}"; }

rig_wine() {
    local candidate
    for candidate in /usr/lib/wine/wine64 wine64 wine; do command -v "$candidate" 2>/dev/null && return 0; done
}

# rig_wine_prefix: RIG_WINEPREFIX, this test's Wine prefix, made now if it does not exist yet
# (RIG_WINE_FRESH=1 then). Kept beside the artefacts so it is made once, and private to this
# test so tests running side by side don't take turns on it. Making one is not: two prefixes
# made at once once failed to initialise, so tests take turns on that through a lock shared
# by all of them. Needs the tool namespace, where Wine's server then runs.
rig_wine_prefix() {
    RIG_WINEPREFIX="$RIG_ART.wine-prefix"
    RIG_WINE_FRESH=0
    [ -f "$RIG_WINEPREFIX/system.reg" ] && return 0
    RIG_WINE_FRESH=1
    local lock
    exec {lock}>"$(dirname "$RIG_ART")/.wine-prefix-making.lock"
    flock "$lock"
    rig_log "making Wine prefix $RIG_WINEPREFIX (slow; one test at a time)"
    # The lock's descriptor stays out of Wine's processes: its server outlives this.
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
        WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' timeout 180 "$(rig_wine)" wineboot --init \
        >"$RIG_ART/wineboot.out" 2>&1 {lock}>&-
    local status=$?
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" timeout 60 "$(rig_wineserver)" -w {lock}>&-
    exec {lock}>&-
    [ "$status" = 0 ] && [ -f "$RIG_WINEPREFIX/system.reg" ] ||
        rig_fail "making the Wine prefix failed with status $status (see wineboot.out)"
    rig_log "Wine prefix made"
}

# rig_start_tool [RUN]: starts a private copy of the tool in the folder RUN (default "run")
# of the artefacts, so its log, written beside it, is never shared; its console output
# goes to RUN.out. Sets RIG_TOOL_PID, RIG_TOOL_START_MS, RIG_TOOL_LOG, RIG_TOOL_OUT, and
# for Linux RIG_RUNTIME_DIR (the session folder it was given), for Windows RIG_WINEPREFIX.
rig_start_tool() {
    [ -n "${RIG_TOOL_BINARY:-}" ] || rig_select_tool
    local binary=$RIG_TOOL_BINARY run="$RIG_ART/${1:-run}" file
    mkdir -p "$run"
    cp "$binary" "$run/"
    for file in "$(dirname "$binary")"/*.dll "$(dirname "$binary")"/help.htm; do
        [ -f "$file" ] && cp "$file" "$run/"
    done
    local copy
    copy="$run/$(basename "$binary")"
    RIG_TOOL_LOG="$run/KMZ700PRG.log"
    RIG_TOOL_OUT="$run.out"
    RIG_TOOL_START_MS=$(rig_ms)
    if [ "$RIG_PLATFORM" = linux ]; then
        # A session folder of this test's own: the tool allows one of itself per session, and
        # tests run beside each other (as root, with no session folder of their own).
        RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
        mkdir -p -m 700 "$RIG_RUNTIME_DIR"
        # Not through rig_in_tool_ns: a function would leave a subshell as the pid.
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" XDG_RUNTIME_DIR="$RIG_RUNTIME_DIR" "$copy" \
            >"$RIG_TOOL_OUT" 2>&1 &
        RIG_TOOL_PID=$!
    else
        rig_wine_prefix
        # wine-run starts the Wine server here, inside the namespace, before the program.
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" WINEPREFIX="$RIG_WINEPREFIX" \
            "$(rig_wine_run)" "$copy" >"$RIG_TOOL_OUT" 2>&1 &
        RIG_TOOL_PID=$!
    fi
    rig_log "started $RIG_PLATFORM tool (pid $RIG_TOOL_PID)"
}

# Seconds to allow for the window to appear: a new Wine prefix is made on first start.
rig_window_timeout() {
    if [ "$RIG_PLATFORM" = windows ] && [ "$RIG_WINE_FRESH" = 1 ]; then
        echo 150
    elif [ "$RIG_PLATFORM" = windows ]; then
        echo 60
    else
        echo 30
    fi
}

# rig_wait_window [SECONDS]: waits until the tool's window is mapped; sets RIG_WINDOW_MS
# (milliseconds since the start) or fails, also as soon as the tool exits.
rig_wait_window() {
    local seconds=${1:-$(rig_window_timeout)}
    local deadline=$(($(rig_ms) + seconds * 1000))
    while :; do
        if rig_in_tool_ns timeout 10 "$E2E_XCLOSE" --wait-title "$RIG_TITLE" --timeout 1 >/dev/null 2>&1; then
            RIG_WINDOW_MS=$(($(rig_ms) - RIG_TOOL_START_MS))
            rig_log "window \"$RIG_TITLE\" mapped after ${RIG_WINDOW_MS} ms"
            return 0
        fi
        if ! rig_alive "$RIG_TOOL_PID"; then
            local status=0
            wait "$RIG_TOOL_PID" || status=$?
            RIG_TOOL_PID=
            sed 's/^/  tool| /' "$RIG_TOOL_OUT" >&2
            rig_fail "the tool exited with status $status before its window appeared"
        fi
        [ "$(rig_ms)" -lt "$deadline" ] || rig_fail "no window titled \"$RIG_TITLE\" within ${seconds}s"
    done
}

rig_screenshot() {
    local name=$1
    rig_in_tool_ns timeout 30 import -window root "$RIG_ART/$name.png" 2>>"$RIG_ART/import.log" ||
        rig_fail "screenshot $name failed (see import.log)"
    rig_log "screenshot $RIG_ART/$name.png"
}

# rig_wait_exit SECONDS: waits for the tool to end; sets RIG_TOOL_STATUS. False on timeout.
rig_wait_exit() {
    rig_wait_for "$1" rig_tool_ended || return 1
    RIG_TOOL_STATUS=0
    wait "$RIG_TOOL_PID" || RIG_TOOL_STATUS=$?
    RIG_TOOL_PID=
}

rig_tool_ended() { ! rig_alive "$RIG_TOOL_PID"; }

# rig_close_tool [SECONDS]: closes the window as a window manager would and waits for the
# tool to end. Sets RIG_TOOL_STATUS ("timeout" when it didn't end in time), RIG_CLOSE_MS
# (message sent until the process running the tool's code is gone: the tool itself, or
# the .exe's Wine process) and RIG_EXIT_MS (until the started process is gone, for
# Windows after wine-run has also stopped the Wine server).
rig_close_tool() {
    local seconds=${1:-20}
    rig_alive "$RIG_TOOL_PID" || rig_fail "the tool had already exited before it was closed"
    local code before sent=0
    code=$(rig_tool_code_pid)
    [ -n "$code" ] || code=$RIG_TOOL_PID
    before=$(rig_ms)
    # --wait-gone: xclose also keeps WM_STATE as a window manager would, without which
    # Wine waits 2 s before it unmaps the window.
    rig_in_tool_ns timeout 15 "$E2E_XCLOSE" --wait-gone --timeout 10 "$RIG_TITLE" >>"$RIG_ART/xclose.log" 2>&1 ||
        sent=$?
    case $sent in
        0) ;;
        4) rig_log "the window was still mapped 10 s after the close" ;;
        *) rig_fail "xclose could not close the window (status $sent, see xclose.log)" ;;
    esac
    RIG_CLOSE_MS=
    RIG_EXIT_MS=
    if rig_wait_for "$seconds" rig_gone "$code"; then
        RIG_CLOSE_MS=$(($(rig_ms) - before))
    fi
    if rig_wait_exit "$seconds"; then
        RIG_EXIT_MS=$(($(rig_ms) - before))
        rig_log "tool exited with status $RIG_TOOL_STATUS ${RIG_CLOSE_MS:-?} ms after the close" \
            "(started process gone after ${RIG_EXIT_MS} ms)"
    else
        RIG_TOOL_STATUS=timeout
        rig_log "tool still running ${seconds}s after the close"
    fi
}

# "ID X Y W H" of an X window, its position in root coordinates.
rig_window_geometry() {
    rig_in_tool_ns timeout 10 xwininfo -id "$1" 2>/dev/null |
        awk -v id="$1" '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                        /  Width:/ { w = $2 } /  Height:/ { h = $2 }
                        END { if (h != "") print id, x, y, w, h }'
}

# The X window that shows the tool's client area. GLFW's window is the client area itself.
# Under Wine without a window manager the named window is placed at the client area (Wine
# keeps the frame to itself) and holds a child of the same size; take the largest child, or
# the window itself when it has none.
rig_client_window() {
    local top
    top=$(rig_in_tool_ns timeout 10 xwininfo -name "$RIG_TITLE" 2>/dev/null | awk '/Window id:/ { print $4 }')
    [ -n "$top" ] || return 1
    if [ "$RIG_PLATFORM" = linux ]; then
        rig_window_geometry "$top"
        return
    fi
    local id best="" best_area=0 geometry w h
    for id in $(rig_in_tool_ns timeout 10 xwininfo -children -id "$top" 2>/dev/null |
        awk '/^ +0x[0-9a-f]+ / { print $1 }'); do
        geometry=$(rig_window_geometry "$id")
        read -r _ _ _ w h <<<"$geometry"
        [ -n "${h:-}" ] || continue
        if [ $((w * h)) -gt "$best_area" ]; then
            best=$geometry
            best_area=$((w * h))
        fi
    done
    [ -n "$best" ] || best=$(rig_window_geometry "$top")
    [ -n "$best" ] || return 1
    echo "$best"
}

# The first font file of those the Windows build looks for (in its order) that the Wine
# prefix's fonts folder holds; empty when none, so the build draws with Dear ImGui's
# built-in font, the one the layout probe reproduces for it.
rig_wine_application_font() {
    local file found
    for file in segoeui.ttf tahoma.ttf arial.ttf verdana.ttf micross.ttf; do
        found=$(find "$RIG_WINEPREFIX/drive_c/windows/Fonts" -maxdepth 1 -iname "$file" 2>/dev/null | head -n1)
        if [ -n "$found" ]; then
            basename "$found"
            return
        fi
    done
}

# ---- a programming run on the wire -----------------------------------------------------

# rig_run_lines MODEL SERIAL: RIG_RUN_LINES, the seven lines a full programming run sends, as
# the simulator records them (escaped): two reads, two writes, the reset, two read-backs.
rig_run_lines() {
    RIG_RUN_LINES=(
        'get {"path":"/Speaker/Model","format":"string"}\n'
        'get {"path":"/configuration/device/serialnumber","format":"string"}\n'
        "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"$1\"} \\n"
        "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"$2\"} \\n"
        'exec {"arguments":[""],"command":"reset","path":"/"}  \n'
        'get {"path":"/Speaker/Model","format":"string"}\n'
        'get {"path":"/configuration/device/serialnumber","format":"string"}\n'
    )
}

# rig_recorded RECORD-FILE GUID: the lines a simulator recorded for one loudspeaker, as
# recorded (escaped); rig_recorded_count: how many; rig_record_has RECORD-FILE GUID N: at least N.
rig_recorded() { awk -F '\t' -v g="$2" '$1 == g { sub(/^[^\t]*\t/, ""); print }' "$1" 2>/dev/null; }
rig_recorded_count() { rig_recorded "$1" "$2" | wc -l; }
rig_record_has() { [ "$(rig_recorded_count "$1" "$2")" -ge "$3" ]; }

# rig_record_exact GUID RECORD-FILE: the simulator's record holds exactly RIG_RUN_LINES, all
# received by GUID; the difference is shown when it does not.
rig_record_exact() {
    local expected
    expected=$(for line in "${RIG_RUN_LINES[@]}"; do printf '%s\t%s\n' "$1" "$line"; done)
    if ! cmp -s <(printf '%s\n' "$expected") "$2"; then
        diff <(printf '%s\n' "$expected") "$2" | head -n 20 | sed 's/^/       /'
        return 1
    fi
}

# ---- the production record -------------------------------------------------------------

# rig_cli_folder NAME: a folder in the artefacts with a copy of the command-line program
# $CLI_BINARY (and its DLLs), as the zip unpacks it; prints its path.
rig_cli_folder() {
    local folder="$RIG_ART/$1" file
    mkdir -p "$folder"
    cp "$CLI_BINARY" "$folder/"
    for file in "$(dirname "$CLI_BINARY")"/*.dll; do [ -f "$file" ] && cp "$file" "$folder/"; done
    echo "$folder"
}

RIG_CLI_N=0
# rig_cli FOLDER ARGS...: one run of the folder's command-line program in the tool's namespace
# (the session's XDG_RUNTIME_DIR on Linux, the prefix's Wine server on Windows); sets
# CLI_STATUS, CLI_OUT, CLI_ERR (CLI_OUT.txt without CRs) and CLI_MS.
rig_cli() {
    local folder=$1 program before
    shift
    program="$folder/$(basename "$CLI_BINARY")"
    RIG_CLI_N=$((RIG_CLI_N + 1))
    CLI_OUT="$RIG_ART/cli-$RIG_CLI_N.out"
    CLI_ERR="$RIG_ART/cli-$RIG_CLI_N.err"
    printf '%s\n' "$*" >"$RIG_ART/cli-$RIG_CLI_N.args"
    before=$(rig_ms)
    if [ "$RIG_PLATFORM" = linux ]; then
        ip netns exec "$RIG_TOOL_NS" env XDG_RUNTIME_DIR="$RIG_RUNTIME_DIR" "$program" "$@" >"$CLI_OUT" 2>"$CLI_ERR"
    else
        # Wine reads the arguments' bytes in the locale's character set (the rig's is ASCII) and
        # hands the program UTF-16, as a Windows console does.
        ip netns exec "$RIG_TOOL_NS" env LC_ALL=C.UTF-8 WINEPREFIX="$RIG_WINEPREFIX" \
            "$(rig_wine_run)" "$program" "$@" >"$CLI_OUT" 2>"$CLI_ERR"
    fi
    CLI_STATUS=$?
    CLI_MS=$(($(rig_ms) - before))
    tr -d '\r' <"$CLI_OUT" >"$CLI_OUT.txt"
    rig_log "cli #$RIG_CLI_N $* -> $CLI_STATUS in $CLI_MS ms"
}

# rig_record_rows FILE [COLUMN...]: the rows of a production record, or of its journal (no
# header line: the tool's own column order), as the named columns joined by commas, one row a
# line; by default "guid,serial sent,serial result,outcome". Read with a CSV parser, so a
# comma or quote in a name keeps to its cell; a cell's leading quote (a value that would start
# a formula) is taken off as the tool reads it. Nothing when the file is missing.
rig_record_rows() {
    local file=$1
    shift
    [ $# -gt 0 ] || set -- guid "serial sent" "serial result" outcome
    [ -f "$file" ] || return 0
    PYTHONIOENCODING=utf-8 python3 - "$file" "$@" <<'PY'
import csv, sys
layout = ["time", "host", "guid", "name", "ip", "model read", "serial read", "model sent", "serial sent",
          "model read back", "serial read back", "model result", "serial result", "outcome", "failure line", "run id",
          "user", "slot", "label"]
path, wanted = sys.argv[1], sys.argv[2:]
with open(path, encoding="utf-8-sig", errors="replace", newline="") as f:
    rows = list(csv.reader(f))
columns = layout
if rows and rows[0] and rows[0][0] == "time":
    columns, rows = rows[0], rows[1:]
# A column the header lacks (a record begun by an earlier tool) stands where the tool's layout has it.
at = [columns.index(name) if name in columns else layout.index(name) for name in wanted]
for row in rows:
    cells = [row[i] if i < len(row) else "" for i in at]
    print(",".join(c[1:] if c.startswith("'") else c for c in cells))
PY
}
# rig_record_holds FILE ROW: one of the file's rows, as rig_record_rows gives them by default, is
# ROW. grep reads to the end (no -q), so the reader never writes into a closed pipe.
rig_record_holds() { rig_record_rows "$1" | grep -xF -- "$2" >/dev/null; }

# ---- the tool's log -----------------------------------------------------------------

# The log without carriage returns (the Windows build writes CRLF). A reader that stops at
# the first match (grep -q) may end tr with SIGPIPE: under pipefail that must not count as
# the pipeline failing.
rig_log_text() { tr -d '\r' <"$RIG_TOOL_LOG" 2>/dev/null || true; }

# Guids of the "Received response :: " lines, one a line, in the order they were logged.
rig_reply_guids() {
    rig_log_text | grep -F 'Received response :: ' |
        grep -o '"guid"[[:space:]]*:[[:space:]]*"[^"]*"' | sed 's/.*:[[:space:]]*"//; s/"$//'
}

# Distinct guids in "Received response :: " lines, one a line, sorted.
rig_received_guids() { rig_reply_guids | sort -u; }

# Guids in the order the tool first logged a reply from them: the list's order.
rig_first_seen_guids() { rig_reply_guids | awk '!seen[$0]++'; }

rig_received_guid_count() { rig_received_guids | wc -l; }

# rig_has_guids GUID...: every one of them has been received.
rig_has_guids() {
    local received guid
    received=$(rig_received_guids)
    for guid in "$@"; do
        grep -qxF -- "$guid" <<<"$received" || return 1
    done
}

rig_last_log_line() { rig_log_text | sed '/^[[:space:]]*$/d' | tail -n 1; }

# rig_log_count TEXT: log lines holding TEXT; rig_has_log TEXT [N]: at least N (default 1).
rig_log_count() { rig_log_text | grep -cF -- "$1"; }
rig_has_log() { [ "$(rig_log_count "$1")" -ge "${2:-1}" ]; }

# Milliseconds of the day of each log line read (the log's own clock, "LEVEL HH:MM:SS.mmm ...").
rig_line_ms() { awk '{ split($2, t, /[:.]/); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }'; }

# The tool's own programming run by its log: milliseconds from its first write to the last
# read-back's answer; nothing when the log lacks either.
rig_run_ms() {
    local first last
    first=$(rig_log_text | grep -F -m1 'Send message ::  set ' | rig_line_ms)
    last=$(rig_log_text | grep -F 'GET Response ::  ' | tail -n1 | rig_line_ms)
    [ -n "$first" ] && [ -n "$last" ] && echo $((last - first))
}

# rig_closed_within MS: the tool's code ended within MS of the close (see rig_close_tool).
rig_closed_within() { [ -n "$RIG_CLOSE_MS" ] && [ "$RIG_CLOSE_MS" -lt "$1" ]; }

# The discovery thread's last words are the log's last line.
rig_ends_with_stop() { [[ $(rig_last_log_line) == *'disco thread stopped!!!' ]]; }

# Cpu time of a process in clock ticks (user + system).
rig_cpu_ticks() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # After the command: state is field 3, utime 14 and stime 15 of the whole line.
    awk '{ print $12 + $13 }' <<<"$stat"
}

# The process that runs the tool's code: the tool itself on Linux, the Wine process of the
# .exe (named after it) for Windows; empty when there is none.
rig_tool_code_pid() {
    if [ "$RIG_PLATFORM" = linux ]; then
        echo "$RIG_TOOL_PID"
        return
    fi
    local pid
    for pid in $(ip netns pids "$RIG_TOOL_NS" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = KMZ700PRG.exe ]; then
            echo "$pid"
            return
        fi
    done
}

# ---- real X input ---------------------------------------------------------------------
# Where the tool's client area is, where its widgets are (from e2e_layout_probe, which runs
# the tool's own drawing code) and clicks and typing through xdotool. Needs E2E_PROBE and,
# once the window is up, drive_find_client; drive_probe, drive_run_probe and drive_probe_into
# fill AT.

declare -gA AT

# Sets CLIENT_ID CLIENT_X CLIENT_Y CLIENT_W CLIENT_H and DRIVE_FONT, the font the layout probe must use:
# the Windows build under Wine draws with Dear ImGui's built-in one when the prefix holds
# none of the fonts it looks for.
drive_find_client() {
    read -r CLIENT_ID CLIENT_X CLIENT_Y CLIENT_W CLIENT_H <<<"$(rig_client_window)"
    [ -n "${CLIENT_H:-}" ] || rig_fail "could not find the tool's client area among the X windows"
    rig_log "client area: window $CLIENT_ID at $CLIENT_X,$CLIENT_Y size ${CLIENT_W}x$CLIENT_H"
    DRIVE_FONT=application
    if [ "$RIG_PLATFORM" = windows ]; then
        DRIVE_FONT=default
        [ -z "$(rig_wine_application_font)" ] ||
            rig_fail "the Wine prefix holds a font the layout probe cannot reproduce; remove the prefix"
    fi
}

# drive_probe FONT TICK-NAME MODEL SERIAL GUID=NAME...: positions into AT. The probe finds
# checkboxes by label, so a name that repeats is given a suffix: only the row matters.
drive_probe() {
    local font=$1 tick=$2 model=$3 serial=$4 entry name
    shift 4
    local -A seen
    local args=()
    for entry in "$@"; do
        name=${entry#*=}
        if [ -n "${seen[$name]:-}" ]; then
            seen[$name]=$((seen[$name] + 1))
            name="$name (${seen[$name]})"
        else
            seen[$name]=1
        fi
        args+=(--speaker "${entry%%=*}=$name")
    done
    drive_run_probe --font "$font" --tick "$tick" --model "$model" --serial "$serial" "${args[@]}"
}

# drive_run_probe PROBE-ARGS...: the layout probe for the client area, positions into AT.
drive_run_probe() { drive_probe_into "" "$@"; }

# drive_probe_into LAYOUT PROBE-ARGS...: the same for a test that needs several layouts (one
# screen in different states): positions go into AT as LAYOUT/NAME, the probe's output to
# layout-LAYOUT.txt. With LAYOUT empty, as drive_run_probe.
drive_probe_into() {
    local layout=$1 file=layout prefix="" name x y
    shift
    if [ -n "$layout" ]; then
        file="layout-$layout"
        prefix="$layout/"
    fi
    "$E2E_PROBE" --size "${CLIENT_W}x$CLIENT_H" "$@" >"$RIG_ART/$file.txt" 2>"$RIG_ART/$file.err" ||
        rig_fail "layout probe ${layout:+($layout) }failed: $(cat "$RIG_ART/$file.err")"
    while read -r name x y; do AT[$prefix$name]="$x $y"; done <"$RIG_ART/$file.txt"
}

# drive_need NAME...: the probe gave a position for each.
drive_need() {
    local name
    for name in "$@"; do
        [ -n "${AT[$name]:-}" ] || rig_fail "layout probe gave no position for $name"
    done
}

drive_xdo() { rig_in_tool_ns timeout 20 xdotool "$@" || rig_fail "xdotool $*"; }

# drive_move NAME: the pointer to the position the probe gave for NAME.
drive_move() {
    local x y
    [ -n "${AT[$1]:-}" ] || rig_fail "layout probe gave no position for $1"
    read -r x y <<<"${AT[$1]}"
    # Not --sync: it waits for a motion that never comes when the pointer is there already.
    drive_xdo mousemove $((CLIENT_X + x)) $((CLIENT_Y + y))
    # Idle frames come ten a second: let one see the pointer before the button.
    sleep 0.3
}

drive_click() {
    drive_move "$1"
    drive_xdo mousedown 1
    sleep 0.15
    drive_xdo mouseup 1
    sleep 0.3
}

drive_type() {
    drive_xdo type --delay 60 "$1"
    sleep 0.3
}

# drive_pixel SHOT X Y: the colour "R G B" (0-255) at a client-area point of a screenshot.
drive_pixel() {
    convert "$RIG_ART/$1.png" -crop "1x1+$((CLIENT_X + $2))+$((CLIENT_Y + $3))" +repage \
        -format '%[fx:round(255*r)] %[fx:round(255*g)] %[fx:round(255*b)]' info: 2>/dev/null
}

# drive_shows_dialog SHOT [LAYOUT]: a screenshot SHOT taken now shows the Confirm dialog: its
# Yes button's colour, blue over grey, where the probe put it. Wait for it with rig_wait_for
# before pressing Yes: under Wine on a busy machine a frame takes longer than any fixed pause.
drive_shows_dialog() {
    local prefix=${2:+$2/} x y r g b
    read -r x _ <<<"${AT[${prefix}yes_min]:-}"
    read -r _ y <<<"${AT[${prefix}yes]:-}"
    [ -n "${y:-}" ] || return 1
    rig_screenshot "$1"
    read -r r g b <<<"$(drive_pixel "$1" $((x + 2)) "$y")"
    [ -n "${b:-}" ] && [ "$b" -gt $((r + 40)) ]
}

# drive_shows_green SHOT: a screenshot SHOT taken now shows both identity fields green, as
# after a verified run; wait for it with rig_wait_for rather than for a time.
drive_shows_green() { rig_screenshot "$1" && drive_green "$1" model_field && drive_green "$1" serial_field; }

# drive_green SHOT NAME: the identity fields' "Success" colour (0.3, 0.7, 0.3) where the probe
# put NAME.
drive_green() {
    local x y r g b
    read -r x y <<<"${AT[$2]}"
    read -r r g b <<<"$(drive_pixel "$1" "$x" "$y")"
    [ -n "$b" ] && [ "$r" -ge 60 ] && [ "$r" -le 95 ] && [ "$g" -ge 160 ] && [ "$g" -le 195 ] &&
        [ "$b" -ge 60 ] && [ "$b" -le 95 ]
}

