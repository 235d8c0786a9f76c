#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The scan-back check through real X input, with verify-scan = yes in the settings file beside
# the tool (labels to a command, so no printer is needed): a loudspeaker programmed by a scan
# and Enter, then its label scanned back wrong (LABEL MISMATCH in the log, a red line, and the
# next loudspeaker's scan and Enter program nothing), then right (the next one is programmed);
# after that run the check is overridden with a reason typed into the override's dialog, and
# the third loudspeaker may be programmed at once.
#
# Where to click comes from e2e_layout_probe (see program.sh).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert
rig_need_probe
# Three runs and a dozen screenshots: more than the default watchdog allows.
deadline=180
[ "$RIG_PLATFORM" = windows ] && deadline=280
rig_init "label-scan-$RIG_PLATFORM" "$deadline"

GUIDS=(e2e-label-a e2e-label-b e2e-label-c)
NAMES=(Unit-A Unit-B Unit-C)
SERIALS=(SN-LBL-0001 SN-LBL-0002 SN-LBL-0003)
WRONG=SN-LBL-000X
REASON="label printer jammed, label checked by eye"
SIM_RECORD="$RIG_ART/sim-speakers.record"

# The settings file beside the copy the rig starts: only a [label] section, so no register.
mkdir -p "$RIG_ART/run"
if [ "$RIG_PLATFORM" = linux ]; then
    cat >"$RIG_ART/print-label.sh" <<EOF
#!/bin/sh
echo "\$1" >>"$RIG_ART/labels-printed.txt"
EOF
    chmod +x "$RIG_ART/print-label.sh"
    DESTINATION="command = $RIG_ART/print-label.sh {serial}"
else
    DESTINATION="command = cmd.exe /c exit 0"
fi
printf '[label]\n%s\nverify-scan = yes\n' "$DESTINATION" >"$RIG_ART/run/KMZ700PRG.ini"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.30 10.97.1.31 10.97.1.32
rig_start_sim 1 speakers \
    --speaker "address=10.97.1.30,guid=${GUIDS[0]},name=${NAMES[0]}" \
    --speaker "address=10.97.1.31,guid=${GUIDS[1]},name=${NAMES[1]}" \
    --speaker "address=10.97.1.32,guid=${GUIDS[2]},name=${NAMES[2]}"

rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "${GUIDS[@]}" || rig_fail "not every loudspeaker answered discovery within 30 s"
sleep 0.5

# ---- where the client area is ---------------------------------------------------------

drive_find_client

speaker_args=()
while read -r guid; do
    for i in 0 1 2; do
        [ "$guid" = "${GUIDS[$i]}" ] && speaker_args+=(--speaker "$guid=${NAMES[$i]}")
    done
done < <(rig_first_seen_guids)
[ "${#speaker_args[@]}" -eq 6 ] || rig_fail "unexpected loudspeakers in the log"

for i in 0 1 2; do
    drive_probe_into "u$i" --font "$DRIVE_FONT" --labels on --scan-back on --tick "${NAMES[$i]}" \
        --serial "${SERIALS[$i]}" "${speaker_args[@]}"
    drive_need "u$i/checkbox" "u$i/yes" "u$i/no" "u$i/label_scan" "u$i/override" "u$i/override_ok"
done

# ---- real input ---------------------------------------------------------------------

# Text and Enter into whatever field has the keyboard, as a scanner sends them.
scan() {
    drive_xdo type --delay 12 "$1"
    drive_xdo key Return
    sleep 0.3
}

# Ticks loudspeaker I and waits for its two reads (COUNT lines in all).
tick() {
    drive_click "u$1/checkbox"
    rig_wait_for 10 rig_record_has "$SIM_RECORD" "${GUIDS[$1]}" "$2" ||
        rig_log "ticking ${NAMES[$1]} did not bring its reads"
    sleep 0.3
}

# Scans loudspeaker I's serial into the field that took the keyboard, confirms with Yes and
# waits for the run's end (the tool then awaits the label's scan).
program_unit() {
    scan "${SERIALS[$1]}"
    rig_wait_for 30 drive_shows_dialog "confirm-$1" "u$1" || rig_log "no Confirm dialog for ${NAMES[$1]} within 30 s"
    drive_move "u$1/yes"
    drive_xdo mousedown 1
    rig_wait_for 20 rig_has_log "Label scan awaited for serial ${SERIALS[$1]}" ||
        rig_log "the run of ${NAMES[$1]} did not end awaiting its label within 20 s"
    drive_xdo mouseup 1
    sleep 0.5
}

# Pixels in the mismatch colour (1.0, 0.3, 0.3) in the client area of SHOT.
red_pixels() {
    convert "$RIG_ART/$1.png" -crop "${CLIENT_W}x$CLIENT_H+$CLIENT_X+$CLIENT_Y" +repage -alpha off -fuzz 6% \
        -fill black +opaque 'rgb(255,77,77)' -fill white -opaque 'rgb(255,77,77)' \
        -format '%[fx:round(mean * w * h)]' info: 2>/dev/null
}

# Unit A, then its label scanned wrong.
tick 0 2
program_unit 0
rig_screenshot 1-awaiting-label
scan "$WRONG"
rig_wait_for 10 rig_has_log "LABEL MISMATCH" || rig_log "no LABEL MISMATCH in the log within 10 s"
sleep 0.3
rig_screenshot 2-mismatch

# Unit B waits: its serial scanned and Enter program nothing (the scanner field has the
# keyboard, so it is taken as another label, which differs too).
tick 1 2
lines_b_before=$(rig_recorded_count "$SIM_RECORD" "${GUIDS[1]}")
scan "${SERIALS[1]}"
rig_wait_for 10 rig_has_log "LABEL MISMATCH" 2 || rig_log "the second scan was not taken within 10 s"
sleep 1
rig_screenshot 3-next-unit-blocked
blocked_dialog=0
drive_shows_dialog 3-next-unit-blocked u1 && blocked_dialog=1
lines_b_blocked=$(rig_recorded_count "$SIM_RECORD" "${GUIDS[1]}")

# The right label: the serial number field is back with the keyboard, and B is programmed.
scan "${SERIALS[0]}"
rig_wait_for 10 rig_has_log "Label scan matches serial ${SERIALS[0]}" || rig_log "the right label was not taken"
sleep 0.3
rig_screenshot 4-matched
program_unit 1

# After B's run: the override, with a reason typed into its dialog.
drive_click u1/override
sleep 0.5
rig_screenshot 5-override-dialog
drive_type "$REASON"
drive_click u1/override_ok
rig_wait_for 10 rig_has_log "LABEL CHECK OVERRIDDEN for serial ${SERIALS[1]}" || rig_log "no override in the log"

# Unit C may go at once.
tick 2 2
program_unit 2
rig_screenshot 6-third-programmed

rig_close_tool

# ---- checks -------------------------------------------------------------------------

write_line() { printf 'set {"format":"string","path":"/configuration/device/serialnumber","value":"%s"} \\n' "$1"; }
wrote() { rig_recorded "$SIM_RECORD" "$1" | grep -qxF -- "$(write_line "$2")"; }
closed_with_zero() { [ "$RIG_TOOL_STATUS" = 0 ]; }
awaiting_red=$(red_pixels 1-awaiting-label)
mismatch_red=$(red_pixels 2-mismatch)
matched_red=$(red_pixels 4-matched)

rig_check "${NAMES[0]} got ${SERIALS[0]} by a scan" wrote "${GUIDS[0]}" "${SERIALS[0]}"
rig_check "log: LABEL MISMATCH naming the serial written and the label scanned" \
    rig_has_log "LABEL MISMATCH: serial ${SERIALS[0]} was written (GUID ${GUIDS[0]}), the label scanned reads '$WRONG'"
red_only_on_mismatch() { [ "${mismatch_red:-0}" -gt 50 ] && [ "${awaiting_red:-1}" -eq 0 ]; }
rig_check "the mismatch line is red on screen (${mismatch_red:-?} pixels; ${awaiting_red:-?} before the scan)" \
    red_only_on_mismatch
rig_check "while the label was wrong, ${NAMES[1]}'s scan opened no Confirm dialog" [ "$blocked_dialog" -eq 0 ]
only_reads() { [ "$lines_b_before" -eq 2 ] && [ "$lines_b_blocked" -eq 2 ]; }
rig_check "while the label was wrong, ${NAMES[1]} received only its reads ($lines_b_before -> $lines_b_blocked lines)" \
    only_reads
rig_check "the right label ended the check (no red line left: ${matched_red:-?} pixels)" \
    [ "${matched_red:-1}" -eq 0 ]
rig_check "${NAMES[1]} got ${SERIALS[1]} once the right label was scanned" wrote "${GUIDS[1]}" "${SERIALS[1]}"
rig_check "log: the override with its reason" \
    rig_has_log "LABEL CHECK OVERRIDDEN for serial ${SERIALS[1]} (GUID ${GUIDS[1]}): $REASON"
rig_check "${NAMES[2]} got ${SERIALS[2]} right after the override" wrote "${GUIDS[2]}" "${SERIALS[2]}"
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" closed_with_zero
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
