#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The technician's whole job through real X input: tick a fresh loudspeaker, choose the
# model, type the serial number, press Program and Yes; the loudspeaker must receive
# exactly the reads, writes, reset and read-backs, byte for byte; the fields turn green;
# a second Program does nothing; the tool then closes with status 0.
#
# Where to click comes from e2e_layout_probe, which runs the tool's own drawing code with
# the window's font and client size and the loudspeakers in the order the tool listed them.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert compare
rig_need_probe
rig_init "program-$RIG_PLATFORM"

FRESH_GUID=e2e-fresh-1
FRESH_NAME=Fresh-Speaker
DONE_GUID=e2e-done-1
DONE_NAME=Done-Speaker
MODEL=KMZ735TE
SERIAL=SN-E2E-0001
RECORD="$RIG_ART/sim-speakers.record"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10 10.97.1.11
rig_start_sim 1 speakers \
    --speaker "address=10.97.1.10,guid=$FRESH_GUID,name=$FRESH_NAME" \
    --speaker "address=10.97.1.11,guid=$DONE_GUID,name=$DONE_NAME,model=KMZ731TE,serial=SN-OLD-0001"

rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "$FRESH_GUID" "$DONE_GUID" ||
    rig_fail "not every loudspeaker answered discovery within 30 s"
DISCOVERED_MS=$(($(rig_ms) - RIG_TOOL_START_MS))
# A few frames so the list on screen has caught up with the log.
sleep 0.5

# ---- where the client area is -------------------------------------------------------

drive_find_client
rig_in_tool_ns timeout 10 xwininfo -tree -root >"$RIG_ART/xwininfo-tree.txt" 2>&1

# The list shows loudspeakers in the order their first replies were logged.
speaker_args=()
while read -r guid; do
    case $guid in
        "$FRESH_GUID") speaker_args+=(--speaker "$guid=$FRESH_NAME") ;;
        "$DONE_GUID") speaker_args+=(--speaker "$guid=$DONE_NAME") ;;
        *) rig_fail "unexpected loudspeaker $guid in the log" ;;
    esac
done < <(rig_first_seen_guids)

drive_run_probe --font "$DRIVE_FONT" --tick "$FRESH_NAME" --model "$MODEL" --serial "$SERIAL" "${speaker_args[@]}"
drive_need checkbox model_combo model_item serial program yes dialog_min dialog_max model_field serial_field

# ---- real input ---------------------------------------------------------------------

# Pixels that differ, within the Confirm dialog's rectangle, between two screenshots.
dialog_difference() {
    local x0 y0 x1 y1 crop
    read -r x0 y0 <<<"${AT[dialog_min]}"
    read -r x1 y1 <<<"${AT[dialog_max]}"
    crop="$((x1 - x0))x$((y1 - y0))+$((CLIENT_X + x0))+$((CLIENT_Y + y0))"
    convert "$RIG_ART/$1.png" -crop "$crop" +repage "$RIG_ART/.a.png" &&
        convert "$RIG_ART/$2.png" -crop "$crop" +repage "$RIG_ART/.b.png" || return 1
    compare -metric AE "$RIG_ART/.a.png" "$RIG_ART/.b.png" null: 2>&1 | awk '{ printf "%d\n", $1 }'
    rm -f "$RIG_ART/.a.png" "$RIG_ART/.b.png"
}

rig_screenshot 1-discovered
TICK_MS=$(rig_ms)
drive_click checkbox
# Connecting reads the model and the serial number.
rig_wait_for 10 rig_record_has "$RECORD" "$FRESH_GUID" 2 || rig_log "ticking did not bring the two reads within 10 s"
CONNECTED_MS=$(($(rig_ms) - TICK_MS))
sleep 0.3
rig_screenshot 2-ticked

drive_click model_combo
rig_screenshot 3-combo-open
drive_click model_item
drive_click serial
drive_type "$SERIAL"
rig_screenshot 4-entered
drive_click program
rig_wait_for 30 drive_shows_dialog 5-confirm || rig_log "no Confirm dialog on screen within 30 s"

# Yes acts when the button goes down.
drive_move yes
YES_MS=$(rig_ms)
drive_xdo mousedown 1
rig_wait_for 15 rig_record_has "$RECORD" "$FRESH_GUID" 7 || rig_log "the run did not bring 7 lines to the loudspeaker within 15 s"
RUN_MS=$(($(rig_ms) - YES_MS))
drive_xdo mouseup 1
# The last read-back's answer is logged after it arrives.
rig_wait_for 5 rig_has_log 'GET Response ::  ' 2
drive_move program
rig_wait_for 10 drive_shows_green 6-programmed || rig_log "the fields did not turn green within 10 s"
record_after_run=$(wc -c <"$RECORD")
sends_after_run=$(rig_log_count 'Send message ::')

# Second attempt: the button must be inert now.
drive_click program
sleep 1
rig_screenshot 7-second-attempt
record_after_second=$(wc -c <"$RECORD")
sends_after_second=$(rig_log_count 'Send message ::')

rig_close_tool

# ---- checks -------------------------------------------------------------------------

rig_run_lines "$MODEL" "$SERIAL"
EXPECTED=("${RIG_RUN_LINES[@]}")
record_exact() { rig_record_exact "$FRESH_GUID" "$RECORD"; }

closed_with_zero() { [ "$RIG_TOOL_STATUS" = 0 ]; }

RUN_OWN_MS=$(rig_run_ms)
[ -n "$RUN_OWN_MS" ] && echo "info - the tool's own run, first write to last read-back answer: $RUN_OWN_MS ms"
echo "info - window after ${RIG_WINDOW_MS} ms, both loudspeakers listed after ${DISCOVERED_MS} ms;" \
    "tick to both reads ${CONNECTED_MS} ms; Yes to the last read-back ${RUN_MS} ms"
rig_check "the fresh loudspeaker received exactly the 2 reads, 2 writes, reset and 2 read-backs, in order" \
    record_exact
rig_check "the programmed loudspeaker received nothing" [ "$(rig_recorded_count "$RECORD" "$DONE_GUID")" -eq 0 ]
rig_check "log: \"Send message ::  \" for the model write" \
    rig_has_log "Send message ::  ${EXPECTED[2]%\\n}"
rig_check "log: \"Send message ::  \" for the serial number write" \
    rig_has_log "Send message ::  ${EXPECTED[3]%\\n}"
rig_check "log: \"Send message ::  \" for the reset" rig_has_log "Send message ::  ${EXPECTED[4]%  \\n}"
rig_check "log: a \"Response ::  \" line for each write and the reset" rig_has_log '| Response ::  ' 3
rig_check "log: \"Send message :: GET speaker Model \"" rig_has_log 'Send message :: GET speaker Model '
rig_check "log: \"GET Response ::  \" for both read-backs" rig_has_log 'GET Response ::  ' 2
rig_check "Model number field green after the run" drive_green 6-programmed model_field
rig_check "Serial number field green after the run" drive_green 6-programmed serial_field
rig_check "Model number field not green before the run" eval '! drive_green 5-confirm model_field'
confirm_shown=$(dialog_difference 6-programmed 5-confirm)
rig_check "the Confirm dialog showed on the first Program ($confirm_shown pixels differ where it was)" \
    [ "${confirm_shown:-0}" -gt 1000 ]
second_shown=$(dialog_difference 6-programmed 7-second-attempt)
rig_check "no Confirm dialog on the second Program (${second_shown:-?} pixels differ where it was)" \
    [ "${second_shown:-1}" -eq 0 ]
rig_check "the second Program sent nothing (record $record_after_run -> $record_after_second bytes)" \
    [ "$record_after_run" -eq "$record_after_second" ]
rig_check "the second Program logged no send ($sends_after_run -> $sends_after_second)" \
    [ "$sends_after_run" -eq "$sends_after_second" ]
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" closed_with_zero
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
