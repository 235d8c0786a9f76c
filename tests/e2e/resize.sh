#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Another X client moves and resizes the window while a programming run blocks the frame
# loop (as a taskbar, snapping or a display change does): the run ends as usual, its fields
# turn green, and the frames after it draw at the new size with the layout made for it;
# then status 0 on close. On Windows the size change reaches the window procedure inside the
# run's look at the queue, in the middle of a frame whose draw commands still name the
# swap chain's buffers and the font texture.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert
rig_need_probe
[ -x "${E2E_XWATCH:-}" ] || rig_skip "xwatch not built (E2E_XWATCH='${E2E_XWATCH:-}', needs libxdamage-dev)"
rig_init "resize-$RIG_PLATFORM"

GUID=e2e-resize-1
NAME=Resize-Speaker
MODEL=KMZ735TE
SERIAL=SN-SIZE-0001
RECORD="$RIG_ART/sim-speakers.record"
# Late answers to the writes and the reset: a run of about 3 s to move the window in.
LATE_MS=380
late=()
for command in write-model write-serial reset; do late+=("fault=$command-delay:$LATE_MS"); done

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10
rig_start_sim 1 speakers --speaker "address=10.97.1.10,guid=$GUID,name=$NAME$(printf ',%s' "${late[@]}")"

rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "$GUID" || rig_fail "the loudspeaker did not answer discovery within 30 s"
TOP_ID=$(rig_in_tool_ns timeout 10 "$E2E_XCLOSE" --wait-title "$RIG_TITLE" --timeout 5)
[ -n "$TOP_ID" ] || rig_fail "no window to move"

drive_find_client
BEFORE_W=$CLIENT_W
BEFORE_H=$CLIENT_H
drive_run_probe --font "$DRIVE_FONT" --tick "$NAME" --model "$MODEL" --serial "$SERIAL" --speaker "$GUID=$NAME"


drive_click checkbox
rig_wait_for 10 rig_record_has "$RECORD" "$GUID" 2 || rig_fail "the tick brought no reads"
drive_click model_combo
drive_click model_item
drive_click serial
drive_type "$SERIAL"
drive_click program
rig_wait_for 30 drive_shows_dialog 1-confirm || rig_log "no Confirm dialog on screen within 30 s"

# ---- the run, and the window moved and resized meanwhile -----------------------------

drive_click yes
RUN_START_MS=$(rig_ms)
MOVES=0
for geometry in "1200 680 40 30" "1300 720 10 60" "1240 700 70 20"; do
    read -r w h x y <<<"$geometry"
    rig_in_tool_ns timeout 10 xdotool windowsize "$TOP_ID" "$w" "$h" windowmove "$TOP_ID" "$x" "$y" &&
        MOVES=$((MOVES + 1))
    sleep 0.4
done
MOVED_MS=$(($(rig_ms) - RUN_START_MS))
rig_wait_for 20 rig_record_has "$RECORD" "$GUID" 7 || rig_log "the run did not bring its lines within 20 s"
rig_wait_for 10 rig_has_log 'GET Response ::  ' 2 || rig_log "the run's read-backs are not in the log"
sleep 1

# ---- the frames after it ----------------------------------------------------------

drive_find_client
drive_run_probe --font "$DRIVE_FONT" --tick "$NAME" --model "$MODEL" --serial "$SERIAL" --speaker "$GUID=$NAME"
read -r CLIENT_ID _ <<<"$(rig_client_window)"
# Input wakes the loop from its idle rate; the frames it then draws are counted.
drive_move program
FRAMES=$(rig_in_tool_ns timeout 20 "$E2E_XWATCH" frames "$CLIENT_ID" 2)
rig_screenshot after-run
rig_close_tool

# ---- checks -------------------------------------------------------------------------

frames_drawn() { awk -v f="$(awk '{ print $2 }' <<<"$FRAMES")" 'BEGIN { exit !(f > 0) }'; }
rig_run_lines "$MODEL" "$SERIAL"
record_exact() { rig_record_exact "$GUID" "$RECORD"; }

echo "info - client ${BEFORE_W}x$BEFORE_H before, ${CLIENT_W}x$CLIENT_H after; $MOVES moves within $MOVED_MS ms of Yes; frames: ${FRAMES:-none}"
rig_check "the window was moved and resized $MOVES times during the run" [ "$MOVES" -eq 3 ]
rig_check "the moves came while the run still went on (last at $MOVED_MS ms)" [ "$MOVED_MS" -lt 2500 ]
rig_check "the client area took the new size (${CLIENT_W}x$CLIENT_H)" [ "$CLIENT_W" -ne "$BEFORE_W" ]
rig_check "the run sent exactly its seven lines, byte for byte" record_exact
rig_check "the frames after the run draw (${FRAMES:-none})" frames_drawn
rig_check "Model number field green, where the layout for the new size has it" drive_green after-run model_field
rig_check "Serial number field green, where the layout for the new size has it" drive_green after-run serial_field
rig_check "then the tool ended with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
