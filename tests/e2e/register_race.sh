#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Two benches of one line race for one serial number through the line's serial register: the
# Linux build and the Windows build under Wine, each in a network namespace of its own with its
# own display and its own simulated loudspeaker, both joined to one register server. Each is
# driven through real input up to the open Confirm dialog for the same serial; then Yes is
# pressed on both at once. Exactly one loudspeaker gets the serial; the other bench writes
# nothing, and its log names the bench and loudspeaker that hold the serial.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
RIG_PLATFORM=windows
rig_select_tool
WINDOWS_BINARY=$RIG_TOOL_BINARY
RIG_PLATFORM=linux
rig_select_tool
rig_need xdotool xwininfo psql
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || rig_skip "PostgreSQL server not installed"
rig_need_probe
rig_init register_race 330

MODEL=KMZ735TE
SERIAL=SN-RACE-0001
declare -A GUID=([linux]=e2e-race-linux [windows]=e2e-race-windows)
declare -A NAME=([linux]=Race-Linux [windows]=Race-Windows)
declare -A BENCH_NAME=([linux]="Bench Linux" [windows]="Bench Windows")

# The rig keeps one tool's state in globals: each bench's copy is kept here and swapped in.
BENCH_VARS=(RIG_TOOL_NS RIG_DISPLAY RIG_PLATFORM RIG_TOOL_BINARY RIG_TOOL_PID RIG_TOOL_LOG RIG_TOOL_OUT
    RIG_TOOL_START_MS RIG_WINEPREFIX RIG_WINE_FRESH RIG_RUNTIME_DIR CLIENT_X CLIENT_Y CLIENT_W CLIENT_H DRIVE_FONT)
declare -A SAVED
CURRENT=
use_bench() {
    local var
    if [ -n "$CURRENT" ]; then
        for var in "${BENCH_VARS[@]}"; do SAVED[$CURRENT:$var]=${!var-}; done
    fi
    for var in "${BENCH_VARS[@]}"; do printf -v "$var" '%s' "${SAVED[$1:$var]-}"; done
    CURRENT=$1
}

rig_start_register
k=0
for bench in linux windows; do
    k=$((k + 1))
    use_bench "$bench"
    RIG_PLATFORM=$bench
    RIG_TOOL_BINARY=$E2E_LINUX_TOOL
    [ "$bench" = linux ] || RIG_TOOL_BINARY=$WINDOWS_BINARY
    rig_make_tool_ns "tool-$bench"
    rig_add_adapter "$k"
    rig_add_peer_addresses "$k" "10.97.$k.20"
    rig_start_sim "$k" "$bench" --speaker "address=10.97.$k.20,guid=${GUID[$bench]},name=${NAME[$bench]}"
    rig_join_register $((239 + k))
    rig_start_xvfb "xvfb-$bench"
    mkdir -p "$RIG_ART/run-$bench"
    printf 'dsn = corvel-register\r\nuser = corvel\r\npassword = register-test-password\r\nbench = %s\r\n' \
        "${BENCH_NAME[$bench]}" >"$RIG_ART/run-$bench/KMZ700PRG.ini"
    chmod 600 "$RIG_ART/run-$bench/KMZ700PRG.ini"  # it holds the password
    rig_start_tool "run-$bench"
done

record_of() { echo "$RIG_ART/sim-$1.record"; }
recorded() { [ "$(rig_recorded_count "$(record_of "$1")" "${GUID[$1]}")" -ge "$2" ]; }

# Each bench up to its open Confirm dialog; where its Yes is, in root coordinates.
for bench in linux windows; do
    use_bench "$bench"
    rig_wait_window
    rig_wait_for 30 rig_has_guids "${GUID[$bench]}" || rig_fail "$bench: the loudspeaker was not listed within 30 s"
    rig_wait_for 20 rig_has_log "Serial register reached" || rig_fail "$bench: the register was not reached"
    sleep 0.5
    drive_find_client
    drive_probe "$DRIVE_FONT" "${NAME[$bench]}" "$MODEL" "$SERIAL" "${GUID[$bench]}=${NAME[$bench]}"
    cp "$RIG_ART/layout.txt" "$RIG_ART/layout-$bench.txt"
    drive_click checkbox
    rig_wait_for 10 recorded "$bench" 2 || rig_fail "$bench: ticking did not bring the two reads"
    sleep 0.3
    drive_click model_combo
    drive_click model_item
    drive_click serial
    drive_type "$SERIAL"
    drive_click program
    read -r x y <<<"${AT[yes]}"
    drive_xdo mousemove $((CLIENT_X + x)) $((CLIENT_Y + y))
done
# The dialogs asked the register once (free for both) and the pointers rest on Yes.
sleep 1.5
rig_screenshot 1-both-dialogs

# Yes on both at once.
press() {
    use_bench "$1"
    rig_in_tool_ns timeout 20 xdotool mousedown 1 sleep 0.15 mouseup 1
}
press linux >"$RIG_ART/press-linux.out" 2>&1 &
PRESS_LINUX=$!
press windows >"$RIG_ART/press-windows.out" 2>&1 &
PRESS_WINDOWS=$!
wait "$PRESS_LINUX" || rig_fail "xdotool on the Linux bench failed"
wait "$PRESS_WINDOWS" || rig_fail "xdotool on the Windows bench failed"
rig_log "Yes pressed on both benches"

refused_on() {
    use_bench "$1"
    rig_has_log "Serial $SERIAL refused: the serial register gives it to"
}
decided() {
    local b
    for b in linux windows; do recorded "$b" 7 || refused_on "$b" || return 1; done
}
rig_wait_for 60 decided || rig_log "the race did not end in time"
WINNER=
LOSER=
for bench in linux windows; do
    if recorded "$bench" 7; then WINNER="$WINNER$bench"; else LOSER="$LOSER$bench"; fi
done
rig_log "winner: ${WINNER:-none}, loser: ${LOSER:-none}"
registered() {
    [ "$(rig_register_sql "SELECT guid || '|' || bench || '|' || state FROM kmz700_serials WHERE serial = '$SERIAL'")" = \
        "${GUID[$WINNER]}|${BENCH_NAME[$WINNER]}|verified" ]
}
one_winner() { [ "$WINNER" = linux ] || [ "$WINNER" = windows ]; }
one_winner && rig_wait_for 20 registered
sleep 0.5
use_bench linux
rig_screenshot 2-after-linux
use_bench windows
rig_screenshot 2-after-windows

declare -A STATUS
for bench in linux windows; do
    use_bench "$bench"
    rig_close_tool
    STATUS[$bench]=$RIG_TOOL_STATUS
    cp "$RIG_TOOL_LOG" "$RIG_ART/KMZ700PRG-$bench.log" 2>/dev/null
done

# ---- checks -------------------------------------------------------------------------
sets() { grep -c "^${GUID[$1]}"$'\t''set ' "$(record_of "$1")" 2>/dev/null; }
winner_exact() {
    rig_run_lines "$MODEL" "$SERIAL"
    rig_record_exact "${GUID[$WINNER]}" "$(record_of "$WINNER")"
}
loser_nothing_written() { [ "$(sets "$LOSER")" = 0 ] && [ "$(rig_recorded_count "$(record_of "$LOSER")" "${GUID[$LOSER]}")" = 2 ]; }
loser_names_winner() {
    # grep -q may end the pipeline early: tr's broken pipe is no failure.
    { tr -d '\r' <"$RIG_ART/KMZ700PRG-$LOSER.log" || true; } | grep -F "Serial $SERIAL refused: the serial register gives it to" |
        grep -qF "${NAME[$WINNER]} (GUID ${GUID[$WINNER]}) on bench ${BENCH_NAME[$WINNER]}"
}
runs_once() {
    [ "$(rig_register_sql "SELECT count(*) FROM kmz700_runs WHERE serial_sent = '$SERIAL'")" = 1 ] &&
        [ "$(rig_register_sql "SELECT guid FROM kmz700_runs WHERE serial_sent = '$SERIAL'")" = "${GUID[$WINNER]}" ]
}
rig_check "exactly one bench wrote the serial (winner: ${WINNER:-none}, other: ${LOSER:-none})" one_winner
if one_winner; then
    rig_check "the winner's loudspeaker got the whole run, byte for byte" winner_exact
    rig_check "the other bench wrote nothing to its loudspeaker (two reads only)" loser_nothing_written
    rig_check "the other bench's log names the loudspeaker, GUID and bench that hold the serial" loser_names_winner
    rig_check "the register gives the serial to the winner, verified" registered
    rig_check "the register holds the winner's run once and no run of the other bench" runs_once
fi
both_zero() { [ "${STATUS[linux]}" = 0 ] && [ "${STATUS[windows]}" = 0 ]; }
rig_check "both benches close with status 0 (linux ${STATUS[linux]}, windows ${STATUS[windows]})" both_zero
rig_finish
