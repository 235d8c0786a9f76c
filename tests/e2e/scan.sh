#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# A production bench with a barcode scanner: two fresh loudspeakers programmed one after
# the other, each serial number typed fast into the field that took the keyboard on the
# tick and ended with Enter. The production record beside the tool must hold both runs; the
# second loudspeaker, offered the first one's serial number, must show the duplicate
# warning in the Confirm dialog (the technician says No, unticks and ticks it again and scans
# the right one).
#
# Where to click comes from e2e_layout_probe (see program.sh).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert
rig_need_probe
rig_init "scan-$RIG_PLATFORM"

FIRST_GUID=e2e-scan-a
FIRST_NAME=Unit-A
SECOND_GUID=e2e-scan-b
SECOND_NAME=Unit-B
SERIAL1=SN-SCAN-0001
SERIAL2=SN-SCAN-0002
SIM_RECORD="$RIG_ART/sim-speakers.record"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.20 10.97.1.21
rig_start_sim 1 speakers \
    --speaker "address=10.97.1.20,guid=$FIRST_GUID,name=$FIRST_NAME" \
    --speaker "address=10.97.1.21,guid=$SECOND_GUID,name=$SECOND_NAME"

rig_start_xvfb
rig_start_tool
PRODUCTION_RECORD="$RIG_ART/run/KMZ700PRG-record.csv"
rig_wait_window
rig_wait_for 30 rig_has_guids "$FIRST_GUID" "$SECOND_GUID" ||
    rig_fail "not every loudspeaker answered discovery within 30 s"
sleep 0.5

# ---- where the client area is ---------------------------------------------------------

drive_find_client

speaker_args=()
while read -r guid; do
    case $guid in
        "$FIRST_GUID") speaker_args+=(--speaker "$guid=$FIRST_NAME") ;;
        "$SECOND_GUID") speaker_args+=(--speaker "$guid=$SECOND_NAME") ;;
        *) rig_fail "unexpected loudspeaker $guid in the log" ;;
    esac
done < <(rig_first_seen_guids)

# One screen in three states: positions in AT as LAYOUT/NAME.
probe() {
    local layout=$1
    shift
    drive_probe_into "$layout" --font "$DRIVE_FONT" "$@" "${speaker_args[@]}"
    drive_need "$layout/checkbox" "$layout/serial" "$layout/yes" "$layout/no" "$layout/dialog_min" "$layout/dialog_max"
}
probe first --tick "$FIRST_NAME" --serial "$SERIAL1"
probe guard --tick "$SECOND_NAME" --serial "$SERIAL1" --duplicate "$FIRST_GUID=$FIRST_NAME"
probe second --tick "$SECOND_NAME" --serial "$SERIAL2"

# ---- real input ---------------------------------------------------------------------

# A scanner types much faster than a person and ends with Enter. Each key and character
# reaches the tool in a frame of its own, so a long serial number takes a few dozen frames:
# the screenshot SHOT is taken once the dialog of LAYOUT shows.
scan() {
    drive_xdo type --delay 12 "$1"
    drive_xdo key Return
    rig_wait_for 30 drive_shows_dialog "$2" "$3" || rig_log "no Confirm dialog on screen within 30 s of the scan"
}

# Pixels in the warning colour (1.0, 1.0, 0.4) within the dialog of LAYOUT in SHOT.
warning_pixels() {
    local x0 y0 x1 y1
    read -r x0 y0 <<<"${AT[$2/dialog_min]}"
    read -r x1 y1 <<<"${AT[$2/dialog_max]}"
    convert "$RIG_ART/$1.png" -crop "$((x1 - x0))x$((y1 - y0))+$((CLIENT_X + x0))+$((CLIENT_Y + y0))" +repage \
        -fx '(r > 0.75 && g > 0.75 && b < 0.6) ? 1 : 0' -format '%[fx:round(mean * w * h)]' info: 2>/dev/null
}

# First loudspeaker: tick, scan, confirm.
drive_click first/checkbox
rig_wait_for 10 rig_record_has "$SIM_RECORD" "$FIRST_GUID" 2 || rig_log "ticking $FIRST_NAME did not bring the two reads"
sleep 0.3
scan "$SERIAL1" 1-first-confirm first
drive_move first/yes
drive_xdo mousedown 1
rig_wait_for 15 rig_record_has "$SIM_RECORD" "$FIRST_GUID" 5 || rig_log "the first run did not bring 5 lines within 15 s"
drive_xdo mouseup 1
sleep 0.5

# Second loudspeaker: the first serial number again is caught, then the right one.
drive_click second/checkbox
rig_wait_for 10 rig_record_has "$SIM_RECORD" "$SECOND_GUID" 2 || rig_log "ticking $SECOND_NAME did not bring the two reads"
sleep 0.3
scan "$SERIAL1" 2-duplicate-warning guard
drive_click guard/no
# Unticking and ticking again empties the field and gives it the keyboard once more.
drive_click second/checkbox
drive_click second/checkbox
rig_wait_for 10 rig_record_has "$SIM_RECORD" "$SECOND_GUID" 4 || rig_log "ticking $SECOND_NAME again did not bring the two reads"
sleep 0.3
scan "$SERIAL2" 3-second-confirm second
drive_move second/yes
drive_xdo mousedown 1
rig_wait_for 15 rig_record_has "$SIM_RECORD" "$SECOND_GUID" 7 || rig_log "the second run did not bring 7 lines within 15 s"
drive_xdo mouseup 1
sleep 0.5
rig_screenshot 4-done

rig_close_tool

# ---- checks -------------------------------------------------------------------------

write_line() { printf 'set {"format":"string","path":"/configuration/device/serialnumber","value":"%s"} \\n' "$1"; }
wrote() { rig_recorded "$SIM_RECORD" "$1" | grep -qxF -- "$(write_line "$2")"; }

expected_rows() {
    printf '%s,%s,verified,programmed\n' "$FIRST_GUID" "$SERIAL1" "$SECOND_GUID" "$SERIAL2"
}
rows_exact() {
    if ! cmp -s <(expected_rows) <(rig_record_rows "$PRODUCTION_RECORD"); then
        diff <(expected_rows) <(rig_record_rows "$PRODUCTION_RECORD") | sed 's/^/       /'
        return 1
    fi
}

first_warning=$(warning_pixels 1-first-confirm first)
guard_warning=$(warning_pixels 2-duplicate-warning guard)
second_warning=$(warning_pixels 3-second-confirm second)
closed_with_zero() { [ "$RIG_TOOL_STATUS" = 0 ]; }

rig_check "the first scan ended in Enter opened the Confirm dialog and Yes wrote $SERIAL1" wrote "$FIRST_GUID" "$SERIAL1"
rig_check "the second loudspeaker got $SERIAL2 by a scan" wrote "$SECOND_GUID" "$SERIAL2"
rig_check "the second loudspeaker never got $SERIAL1" eval "! wrote $SECOND_GUID $SERIAL1"
rig_check "the production record holds both runs, verified, in order" rows_exact
rig_check "no warning line in the first dialog (${first_warning:-?} warning-coloured pixels)" \
    [ "${first_warning:-1}" -eq 0 ]
rig_check "the duplicate warning line in the dialog for $SERIAL1 on $SECOND_NAME (${guard_warning:-?} pixels)" \
    [ "${guard_warning:-0}" -gt 30 ]
rig_check "no warning line once the right serial number was scanned (${second_warning:-?} pixels)" \
    [ "${second_warning:-1}" -eq 0 ]
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" closed_with_zero
cp "$RIG_TOOL_LOG" "$PRODUCTION_RECORD" "$RIG_ART/" 2>/dev/null
rig_finish
