#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Chords as a fast hand or a macro types them, from the real display server: in the serial
# number field, Ctrl+A pressed and released within a few milliseconds (`xdotool key ctrl+a`)
# and then a new serial number typed must leave exactly the new text, 20 times over; each
# time the field's text is read back through the clipboard with Ctrl+C, another chord.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo xclip convert
rig_need_probe
rig_init "chord-$RIG_PLATFORM"

GUID=e2e-chord-1
NAME=Chord-Speaker
RECORD="$RIG_ART/sim-speakers.record"
TRIES=20

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10
rig_start_sim 1 speakers --speaker "address=10.97.1.10,guid=$GUID,name=$NAME"
rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "$GUID" || rig_fail "the loudspeaker did not answer discovery within 30 s"

drive_find_client
drive_run_probe --font "$DRIVE_FONT" --tick "$NAME" --model KMZ735TE --serial SN-PART-A --speaker "$GUID=$NAME"
drive_need checkbox serial
drive_click checkbox
rig_wait_for 10 rig_record_has "$RECORD" "$GUID" 2 || rig_fail "ticking the loudspeaker read nothing"
drive_click serial
drive_type SN-PART-A

# The field's text, as its Ctrl+C puts it on the clipboard; the clipboard is emptied first
# so that a copy that did not happen shows. Wine hands a new clipboard owner's text to X
# asynchronously and now and then drops one hand-over, so an empty clipboard is copied again
# (up to three presses): a copy changes nothing in the field, and an empty field stays empty.
clipboard() { rig_in_tool_ns timeout 5 xclip -o -selection clipboard 2>/dev/null; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
field_text() {
    printf '' | rig_in_tool_ns timeout 5 xclip -i -selection clipboard -loops 1 &
    rig_wait_for 5 clipboard_is "" >/dev/null
    local press
    for press in 1 2 3; do
        drive_xdo key ctrl+c
        rig_wait_for 3 eval '[ -n "$(clipboard)" ]' && break
        rig_log "copy $press left the clipboard empty"
    done
    clipboard
}

failed=()
for i in $(seq 1 "$TRIES"); do
    serial=$(printf 'SN-PART-%02d' "$i")
    drive_xdo key ctrl+a
    drive_xdo type --delay 20 "$serial"
    got=$(field_text)
    rig_log "try $i: typed $serial over Ctrl+A, the field holds '$got'"
    [ "$got" = "$serial" ] || failed+=("$i:$got")
done
rig_screenshot after-chords
rig_close_tool

rig_check "Ctrl+A then a new serial number left exactly the new text in all $TRIES tries (failed: ${failed[*]:-none})" \
    [ "${#failed[@]}" = 0 ]
rig_check "the tool ended with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
