#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The window's Rack view through real X input: eight fresh loudspeakers (and one programmed
# already) programmed at once from a list file by clicks on Rack, the list file's field and
# Start; every bar ends verified (green on screen, no red), each loudspeaker received its own
# serial in the lines of a single run, the record has a row per unit with its serial and slot;
# then Auto programs a loudspeaker whose simulator starts later; the tool closes with status 0.
# Its screenshots during and after the run are the README's (scripts/screenshots).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert
command -v python3 >/dev/null 2>&1 || rig_skip "python3 not found"
rig_need_probe
rig_init "rack-view-$RIG_PLATFORM"

UNITS=8
rig_make_tool_ns
rig_add_adapter 1
sim_args=(--speaker "address=10.97.1.19,guid=e2e-rv-done,name=RV-Done,model=KMZ731TE,serial=SN-OLD")
addresses=(10.97.1.19)
guids=(e2e-rv-done)
for i in $(seq 1 "$UNITS"); do
    n=$(printf '%02d' "$i")
    sim_args+=(--speaker "address=10.97.1.$((19 + i)),guid=e2e-rv-$n,name=RV-$n")
    addresses+=("10.97.1.$((19 + i))")
    guids+=("e2e-rv-$n")
done
rig_add_peer_addresses 1 "${addresses[@]}" 10.97.1.40
rig_start_sim 1 rack "${sim_args[@]}"
SIM_RECORD="$RIG_ART/sim-rack.record"

rig_start_xvfb
rig_start_tool
RUN="$RIG_ART/run"
RECORD="$RUN/KMZ700PRG-record.csv"
LIST="$RUN/serials.txt"
for i in $(seq 1 10); do printf 'SN-RV-%02d\n' "$i"; done >"$LIST"
LIST_TYPED=$LIST
[ "$RIG_PLATFORM" = linux ] || LIST_TYPED="Z:${LIST//\//\\}"
rig_wait_window
rig_wait_for 30 rig_has_guids "${guids[@]}" || rig_fail "not every loudspeaker answered discovery within 30 s"
sleep 0.5

drive_find_client
drive_run_probe --font "$DRIVE_FONT" --rack open
drive_need rack rack_list rack_start rack_auto

# Pixels of a screenshot in a colour: the bars' fill once verified or failed.
GOOD_FILL="rgb(36,89,36)"
BAD_FILL="rgb(89,36,36)"
pixels_of() {
    convert "$RIG_ART/$1.png" -fill black +opaque "$2" -fill white -opaque "$2" -colorspace gray \
        -format '%[fx:round(mean*w*h)]' info: 2>/dev/null
}

# ---- Start --------------------------------------------------------------------------------
drive_click rack
# The view reads each listed loudspeaker's identity (its two reads) to find the fresh ones.
identities_read() {
    local guid
    for guid in "${guids[@]}"; do rig_record_has "$SIM_RECORD" "$guid" 2 || return 1; done
}
rig_wait_for 20 identities_read || rig_fail "the Rack view did not read every loudspeaker within 20 s"
sleep 0.5
rig_screenshot 1-rack-open
drive_click rack_list
drive_type "$LIST_TYPED"
START_MS=$(rig_ms)
drive_click rack_start
# The view while the units run (a picture for the README), once a unit has had its serial sent.
one_written() {
    local guid
    for guid in "${guids[@]:1}"; do rig_record_has "$SIM_RECORD" "$guid" 3 && return 0; done
    return 1
}
rig_wait_for 30 one_written && rig_screenshot 2-rack-running
rows_verified() { [ "$(rig_record_rows "$RECORD" guid outcome | grep -c '^e2e-rv-[0-9]*,programmed$')" -ge "$1" ]; }
rig_wait_for 60 rows_verified "$UNITS" || rig_log "not every unit was programmed within 60 s"
RACK_MS=$(($(rig_ms) - START_MS))
sleep 1
rig_screenshot 3-rack-done
good=$(pixels_of 3-rack-done "$GOOD_FILL")
bad=$(pixels_of 3-rack-done "$BAD_FILL")
good_before=$(pixels_of 1-rack-open "$GOOD_FILL")

rig_record_rows "$RECORD" guid "serial sent" "serial read back" "serial result" outcome slot >"$RIG_ART/rows.txt"
every_row() {
    local i n guid serials
    for i in $(seq 1 "$UNITS"); do
        n=$(printf '%02d' "$i")
        guid=e2e-rv-$n
        # Slot 1 is the programmed unit's address, .19: the fresh ones follow.
        grep -cE "^$guid,(SN-RV-[0-9]+),\1,verified,programmed,$((i + 1))$" "$RIG_ART/rows.txt" >/dev/null ||
            { echo "       no row for $guid in slot $((i + 1))"; return 1; }
    done
    serials=$(grep '^e2e-rv-[0-9]' "$RIG_ART/rows.txt" | cut -d, -f2 | sort -u | wc -l)
    [ "$serials" = "$UNITS" ] || { echo "       $serials different serials"; return 1; }
}
# Each unit: its two identity reads, then the single run of a serial only: the write, the
# reset and the serial's read-back.
every_unit_exact() {
    local guid serial ok=0
    while IFS=, read -r guid serial _; do
        case $guid in e2e-rv-[0-9]*) ;; *) continue ;; esac
        RIG_RUN_LINES=(
            'get {"path":"/Speaker/Model","format":"string"}\n'
            'get {"path":"/configuration/device/serialnumber","format":"string"}\n'
            "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"$serial\"} \\n"
            'exec {"arguments":[""],"command":"reset","path":"/"}  \n'
            'get {"path":"/configuration/device/serialnumber","format":"string"}\n'
        )
        grep -P "^$guid\t" "$SIM_RECORD" >"$RIG_ART/$guid.record"
        rig_record_exact "$guid" "$RIG_ART/$guid.record" || { echo "       ($guid)"; ok=1; }
    done <"$RIG_ART/rows.txt"
    return $ok
}
rig_check "Start: the record has a row per unit, verified, with its own serial from the list and its slot" every_row
rig_check "Start: each loudspeaker received the lines of a single run with its serial, byte for byte" \
    every_unit_exact
rig_check "Start: the programmed loudspeaker got its two reads only" \
    [ "$(rig_recorded_count "$SIM_RECORD" e2e-rv-done)" = 2 ]
# A bar is the view's width less its other columns, a row high: 8 of them well over 8 x 100 x 10.
rig_check "Start: the bars ended in the verified fill ($good pixels; before Start $good_before), none failed ($bad)" \
    eval "[ '${good:-0}' -gt 8000 ] && [ '${good_before:-1}' = 0 ] && [ '${bad:-1}' = 0 ]"

# ---- Auto ---------------------------------------------------------------------------------
drive_click rack_auto
rig_start_sim 1 later --speaker "address=10.97.1.40,guid=e2e-rv-later,name=RV-Later"
later_row() { rig_record_rows "$RECORD" guid "serial read back" outcome | grep -cE '^e2e-rv-later,SN-RV-(09|10),programmed$' >/dev/null; }
rig_check "Auto: a loudspeaker that starts later is programmed with the next serial" rig_wait_for 60 later_row
sleep 1
rig_screenshot 4-auto
drive_click rack_auto

rig_close_tool
closed_with_zero() { [ "$RIG_TOOL_STATUS" = 0 ]; }
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" closed_with_zero
rig_check "the record holds nine rows, none twice" \
    [ "$(rig_record_rows "$RECORD" guid | grep -c '^e2e-rv-')" = 9 ]
echo "info - $UNITS units by Start: ${RACK_MS} ms from the click to the last row"
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
