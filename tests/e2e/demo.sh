#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# demo.sh [--headless]: the Linux tool against a handful of simulated loudspeakers, all in
# network namespaces of their own (nothing reaches this machine's network).
#
# Adapter 1 (10.97.1.0/24, with the default gateway): two fresh loudspeakers, one already
# programmed, two that share a name, and a slow one (late discovery replies and answers).
# Adapter 2 (10.97.2.0/24): one more loudspeaker.
#
# With a display that the tool's namespace can reach (the X server's socket in
# /tmp/.X11-unix) and without --headless, the window opens there for the user, and the demo
# ends when it is closed. Otherwise the tool runs under Xvfb and one programming run is
# driven by real X input, with a screenshot of the window after each step; the run is then
# checked like a test: the fresh loudspeaker received its writes, no other loudspeaker
# received anything, and the tool closed with status 0.
#
# Paths come from the environment as for every e2e script (scripts/demo sets them).
set -uo pipefail
HERE=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR
source "$HERE/rig.sh"

HEADLESS=0
ARGS=()
for arg in "$@"; do
    case $arg in
        --headless) HEADLESS=1 ;;
        *) ARGS+=("$arg") ;;
    esac
done
rig_parse_args "${ARGS[@]}"
[ "$RIG_PLATFORM" = linux ] || { echo "the demo runs the Linux build" >&2; exit 2; }
rig_select_tool

# Where the user's X server can be reached from another network namespace: through its
# socket file in /tmp/.X11-unix, so only a local display (":N") qualifies.
display_reachable() {
    [[ ${DISPLAY:-} =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] || return 1
    [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ] || return 1
    timeout 5 xdpyinfo >/dev/null 2>&1
}

if [ "$HEADLESS" = 0 ] && [ -n "${DISPLAY:-}" ]; then
    # Under sudo the user's X authority file is not passed on by default.
    if [ -z "${XAUTHORITY:-}" ] && [ -n "${SUDO_USER:-}" ]; then
        home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
        [ -f "$home/.Xauthority" ] && export XAUTHORITY="$home/.Xauthority"
    fi
    if ! display_reachable; then
        echo "demo: display $DISPLAY cannot be reached from a network namespace (only a local \":N\"" \
            "display can); running headless instead" >&2
        HEADLESS=1
    fi
elif [ "$HEADLESS" = 0 ]; then
    HEADLESS=1
fi
if [ "$HEADLESS" = 0 ]; then
    # The window stays open as long as the user likes.
    rig_init demo-linux 86400
else
    rig_need xdotool xwininfo convert
    rig_need_probe
    rig_init demo-linux 180
fi

FRESH_GUID=demo-fresh-1
FRESH_NAME=Lab-Fresh-01
MODEL=KMZ735TE
SERIAL=SN-DEMO-0001
# guid, name, address, extra simulator settings
SPEAKERS_1=(
    "$FRESH_GUID|$FRESH_NAME|10.97.1.10|"
    "demo-fresh-2|Lab-Fresh-02|10.97.1.11|"
    "demo-done-1|Lab-Programmed|10.97.1.12|,model=KMZ731TE,serial=SN-2026-0417"
    "demo-twin-a|Lobby|10.97.1.13|"
    "demo-twin-b|Lobby|10.97.1.14|"
    "demo-slow-1|Lab-Slow|10.97.1.15|,fault=disco-delay:1500,fault=read-model-delay:150,fault=read-serial-delay:150,fault=write-model-delay:600,fault=write-serial-delay:600,fault=reset-delay:600"
)
SPEAKERS_2=("demo-stage-1|Stage-Right|10.97.2.10|")

declare -A NAME_OF
for entry in "${SPEAKERS_1[@]}" "${SPEAKERS_2[@]}"; do
    IFS='|' read -r guid name _ <<<"$entry"
    NAME_OF[$guid]=$name
done
ALL_GUIDS=("${!NAME_OF[@]}")
sim_args() {
    local entry guid name address extra
    for entry in "$@"; do
        IFS='|' read -r guid name address extra <<<"$entry"
        printf '%s\n' --speaker "address=$address,guid=$guid,name=$name$extra"
    done
}
addresses() { local entry; for entry in "$@"; do cut -d'|' -f3 <<<"$entry"; done; }

rig_make_tool_ns
rig_add_adapter 1 gateway
rig_add_adapter 2
mapfile -t list < <(addresses "${SPEAKERS_1[@]}")
rig_add_peer_addresses 1 "${list[@]}"
mapfile -t list < <(addresses "${SPEAKERS_2[@]}")
rig_add_peer_addresses 2 "${list[@]}"
mapfile -t list < <(sim_args "${SPEAKERS_1[@]}")
rig_start_sim 1 bench "${list[@]}"
mapfile -t list < <(sim_args "${SPEAKERS_2[@]}")
rig_start_sim 2 stage "${list[@]}"

if [ "$HEADLESS" = 0 ]; then
    # shellcheck disable=SC2034  # read by rig_start_tool
    RIG_DISPLAY=$DISPLAY
    rig_start_tool
    echo "The tool is open on display $DISPLAY with ${#ALL_GUIDS[@]} simulated loudspeakers;" \
        "close its window (or press Ctrl-C) to end the demo."
    echo "  fresh: Lab-Fresh-01, Lab-Fresh-02; programmed: Lab-Programmed; same name: Lobby (2);" \
        "slow: Lab-Slow; on the second adapter: Stage-Right"
    status=0
    wait "$RIG_TOOL_PID" || status=$?
    RIG_TOOL_PID=
    echo "The tool ended with status $status; its log and the loudspeakers' records are in $RIG_ART"
    exit 0
fi

# ---- headless: one programming run by real input ----------------------------------

RECORD="$RIG_ART/sim-bench.record"

# A screenshot of the window alone.
shot() {
    rig_screenshot "$1"
    convert "$RIG_ART/$1.png" -crop "${CLIENT_W}x$CLIENT_H+$CLIENT_X+$CLIENT_Y" +repage "$RIG_ART/$1.png" ||
        rig_fail "could not crop screenshot $1"
}

rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "${ALL_GUIDS[@]}" || rig_fail "not every loudspeaker answered within 30 s"
sleep 0.5
drive_find_client

speakers=()
while read -r guid; do
    [ -n "${NAME_OF[$guid]:-}" ] || rig_fail "unexpected loudspeaker $guid in the log"
    speakers+=("$guid=${NAME_OF[$guid]}")
done < <(rig_first_seen_guids)
drive_probe application "$FRESH_NAME" "$MODEL" "$SERIAL" "${speakers[@]}"

shot 1-discovered
drive_click checkbox
rig_wait_for 10 rig_record_has "$RECORD" "$FRESH_GUID" 2 || rig_log "ticking did not bring the two reads within 10 s"
sleep 0.3
shot 2-connected
drive_click model_combo
drive_click model_item
drive_click serial
drive_type "$SERIAL"
shot 3-entered
drive_click program
shot 4-confirm
# Yes acts when the button goes down.
drive_move yes
drive_xdo mousedown 1
rig_wait_for 15 rig_record_has "$RECORD" "$FRESH_GUID" 7 || rig_log "the run did not bring 7 lines within 15 s"
drive_xdo mouseup 1
rig_wait_for 5 rig_has_log 'GET Response ::  ' 2
sleep 0.5
drive_move program
shot 5-programmed
rig_close_tool

writes=(
    "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"$MODEL\"} \\n"
    "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"$SERIAL\"} \\n"
)
wrote() { grep -qxF -- "$FRESH_GUID	$1" "$RECORD"; }
others_silent() {
    local guid
    for guid in "${ALL_GUIDS[@]}"; do
        [ "$guid" = "$FRESH_GUID" ] || [ "$(rig_recorded_count "$RECORD" "$guid")" -eq 0 ] || return 1
    done
}
rig_check "all ${#ALL_GUIDS[@]} loudspeakers listed, on both adapters" rig_has_guids "${ALL_GUIDS[@]}"
rig_check "$FRESH_NAME received 7 lines (2 reads, 2 writes, reset, 2 read-backs)" \
    [ "$(rig_recorded_count "$RECORD" "$FRESH_GUID")" -eq 7 ]
rig_check "$FRESH_NAME received the model $MODEL" wrote "${writes[0]}"
rig_check "$FRESH_NAME received the serial number $SERIAL" wrote "${writes[1]}"
rig_check "no other loudspeaker received anything" others_silent
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
echo "screenshots of the run: $RIG_ART/{1-discovered,2-connected,3-entered,4-confirm,5-programmed}.png"
rig_finish
