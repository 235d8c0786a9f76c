#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Input as it really comes, and a window that stays alive while the tool blocks:
#   - with no input at all the window settles at the idle frame rate;
#   - a tap (press and release with no hold) ticks a loudspeaker's checkbox;
#   - a serial number typed at scanner speed, ending with Enter, arrives whole and the
#     Enter is seen: it ends the field's editing, so a key typed afterwards stays out;
#   - a "Yes" tap starts the run, and during the run against a loudspeaker that answers
#     every write late the window answers each window-manager ping (Linux: within 0.5 s);
#   - a close during the run ends the tool, with status 0, once the run is over.
# Prints "metric NAME VALUE UNIT" lines for bench/desktop-bench.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert
rig_need_probe
[ -x "${E2E_XWATCH:-}" ] || rig_skip "xwatch not built (E2E_XWATCH='${E2E_XWATCH:-}', needs libxdamage-dev)"
rig_init "input-$RIG_PLATFORM"

GUID=e2e-input-1
NAME=Input-Speaker
SERIAL=SN-SCAN-0001
RECORD="$RIG_ART/sim-speakers.record"
# A write's answer this late comes at the second poll of its wait: a run of about 3 s.
LATE_MS=380
IDLE_FPS_LIMIT=15
PING_LIMIT_MS=500

# Reads are left on time: connecting polls for only 250 ms.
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

drive_find_client
TOP_ID=$(rig_in_tool_ns timeout 10 "$E2E_XCLOSE" --wait-title "$RIG_TITLE" --timeout 5)
[ -n "$TOP_ID" ] || rig_fail "no window to ping"

# ---- idle: nothing has touched the window since it was mapped -----------------------

sleep 1.5  # past the idle delay
idle=$(rig_in_tool_ns timeout 20 "$E2E_XWATCH" frames "$CLIENT_ID" 4)
IDLE_FPS=$(awk '{ print $4 }' <<<"$idle")
echo "metric idle_fps ${IDLE_FPS:-none} frames/s"

# ---- where to click -----------------------------------------------------------------

drive_run_probe --font "$DRIVE_FONT" --tick "$NAME" --model KMZ735TE --serial "$SERIAL" --speaker "$GUID=$NAME"
drive_need checkbox model_combo model_item serial program yes

# Press and release in one go, with no time between them.
tap() {
    drive_move "$1"
    drive_xdo mousedown 1 mouseup 1
    sleep 0.3
}

# ---- a tap ticks the loudspeaker ----------------------------------------------------

tap checkbox
rig_wait_for 10 rig_record_has "$RECORD" "$GUID" 2
TAP_READS=$(rig_recorded_count "$RECORD" "$GUID")

# ---- the model, then a scanner types the serial number ------------------------------

drive_click model_combo
drive_click model_item
drive_click serial
# The scanner's Enter ends the field's editing: a key typed after it must not land there.
# One xdotool run, so the Enter follows the last character as closely as a scanner's does
# ("type" would make a newline a Linefeed key, which no scanner sends).
printf 'type --delay 1 %s\nkey Return\n' "$SERIAL" | rig_in_tool_ns timeout 20 xdotool - ||
    rig_fail "xdotool could not type the serial number"
sleep 0.3
drive_xdo type --delay 100 Z
sleep 0.3
rig_screenshot 1-scanned

# ---- a tap on Yes, a slow run, pings all the while, and a close before it ends --------

drive_click program
rig_wait_for 30 drive_shows_dialog 2-confirm || rig_log "no Confirm dialog on screen within 30 s"
BEFORE_RUN=$(rig_recorded_count "$RECORD" "$GUID")
# The run takes at least 2.9 s from the press (its fixed waits and the late answers at
# their polls); the pings stop 2.2 s into it and the close follows while it still goes on.
rig_in_tool_ns timeout 30 "$E2E_XWATCH" ping "$TOP_ID" 3 >"$RIG_ART/pings.txt" 2>&1 &
PINGER=$!
sleep 0.5
tap yes
wait "$PINGER"
PINGS=$(cat "$RIG_ART/pings.txt")
PING_WORST=$(awk '{ print $6 }' <<<"$PINGS")
echo "metric ping_worst_ms ${PING_WORST:-none} ms"
AT_CLOSE=$(($(rig_recorded_count "$RECORD" "$GUID") - BEFORE_RUN))
rig_close_tool
RUN_LINES=$(($(rig_recorded_count "$RECORD" "$GUID") - BEFORE_RUN))

# ---- checks -------------------------------------------------------------------------

RUN_MS=$(rig_run_ms)
serial_line="set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"$SERIAL\"} \\n"
serial_written() { grep -qxF "$GUID	$serial_line" "$RECORD"; }
idle_rate() { [ -n "$IDLE_FPS" ] && awk -v f="$IDLE_FPS" -v l="$IDLE_FPS_LIMIT" 'BEGIN { exit !(f > 0 && f <= l) }'; }
pings_all_answered() {
    read -r _ sent _ answered _ <<<"$PINGS"
    [ -n "${answered:-}" ] && [ "$sent" -ge 10 ] && [ "$sent" = "$answered" ]
}
pings_answered() {
    pings_all_answered && awk -v w="$(awk '{ print $6 }' <<<"$PINGS")" -v l="$PING_LIMIT_MS" 'BEGIN { exit !(w < l) }'
}

echo "info - idle: ${idle:-nothing}; pings during the run: ${PINGS:-nothing}; the run took ${RUN_MS:-?} ms"
rig_check "idle with no input: at most $IDLE_FPS_LIMIT frames a second, but drawing ($IDLE_FPS)" idle_rate
rig_check "a tap ticked the loudspeaker: its model and serial number were read ($TAP_READS lines)" \
    [ "$TAP_READS" -ge 2 ]
rig_check "the scanned serial number was written whole and nothing after its Enter, from a tap on Yes (run sent $RUN_LINES lines)" \
    serial_written
rig_check "the run lasted long enough to be pinged throughout (${RUN_MS:-?} ms)" [ "${RUN_MS:-0}" -ge 2000 ]
if [ "$RIG_PLATFORM" = linux ]; then
    rig_check "every ping during the run answered within ${PING_LIMIT_MS} ms (${PINGS:-none})" pings_answered
else
    # Windows judges a window by whether it looks at its queue, which the run does every 100 ms.
    # Wine answers the X pings in the run's fixed pauses but not while it polls for an answer
    # (up to 0.7 s seen), although both wait alike; bench/desktop-bench reports the worst.
    rig_check "every ping during the run answered (${PINGS:-none})" pings_all_answered
fi
rig_check "the close came during the run (it had sent $AT_CLOSE of its 5 lines)" [ "$AT_CLOSE" -lt 5 ]
rig_check "the run went on to its end after the close (5 lines, got $RUN_LINES)" [ "$RUN_LINES" -eq 5 ]
rig_check "then the tool ended with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
