#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Load and fault: 200 loudspeakers are listed, then junk floods the bench network (empty
# datagrams, random bytes, forged replies with thousands of guids, very long names, deep
# nesting, other families, "%" texts, oversize datagrams) while one loudspeaker is
# programmed through real X input. Its wire lines must be byte-exact, every real
# loudspeaker stays listed, the tool's memory and log stay within bounds, and it closes
# with status 0.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo
rig_need_probe
[ -x "${E2E_SIM:-}" ] || rig_skip "speaker-sim not built (E2E_SIM='${E2E_SIM:-}')"
rig_init "flood-$RIG_PLATFORM"

SPEAKERS=200
MODEL=KMZ735TE
SERIAL=SN-FLOOD-0001
RECORD="$RIG_ART/sim-bench.record"
# The flood: bounded in count and time, to the tool's adapter address only.
FLOOD_COUNT=40000
FLOOD_MS=25000
FLOOD_GUIDS=6000
# What the tool may grow by while it takes the flood, and the log's bound plus room for
# the lines that are always written (start, stop, command exchanges).
MEMORY_LIMIT_KB=$((64 * 1024))
LOG_LIMIT_BYTES=$((64 * 1024 * 1024 + 1024 * 1024))

rig_make_tool_ns
rig_add_adapter 1
# shellcheck disable=SC2046
rig_add_peer_addresses 1 $(rig_address_range 10.97.1.10 "$SPEAKERS")
rig_start_sim 1 bench --many "$SPEAKERS" --base 10.97.1.10 --name-prefix Bench
GUIDS=()
for ((k = 1; k <= SPEAKERS; k++)); do GUIDS+=("Bench-$k"); done

rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 40 rig_has_guids "${GUIDS[@]}" ||
    rig_fail "only $(rig_received_guid_count) of $SPEAKERS loudspeakers answered within 40 s"
LISTED_MS=$(($(rig_ms) - RIG_TOOL_START_MS))
sleep 0.5

# Resident memory of the process that runs the tool's code, in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$(rig_tool_code_pid)/status" 2>/dev/null; }
RSS_LISTED=$(rss_kb)

# The list shows loudspeakers in the order their first replies were logged; the first is
# the one programmed, so its row stays in view whatever the flood adds below it.
ORDER=()
while read -r guid; do ORDER+=("$guid"); done < <(rig_log_text | grep -F 'Received response :: ' |
    grep -o '"guid"[[:space:]]*:[[:space:]]*"Bench-[0-9]*"' | sed 's/.*:[[:space:]]*"//; s/"$//' | awk '!seen[$0]++')
[ "${#ORDER[@]}" -eq "$SPEAKERS" ] || rig_fail "expected $SPEAKERS loudspeakers in the log, found ${#ORDER[@]}"
TARGET=${ORDER[0]}
TARGET_NAME=Bench${TARGET#Bench-}
speaker_args=()
for guid in "${ORDER[@]}"; do speaker_args+=(--speaker "$guid=Bench${guid#Bench-}"); done

drive_find_client
drive_run_probe --font "$DRIVE_FONT" --tick "$TARGET_NAME" --model "$MODEL" --serial "$SERIAL" "${speaker_args[@]}"
for name in checkbox model_combo model_item serial program yes; do
    [ -n "${AT[$name]:-}" ] || rig_fail "layout probe gave no position for $name"
done
rig_screenshot 1-listed

# ---- the flood ----------------------------------------------------------------------

ip netns exec "${RIG_PEERS[1]}" "$E2E_SIM" --flood 10.97.1.1 --flood-from 10.97.1.2 \
    --flood-count "$FLOOD_COUNT" --flood-ms "$FLOOD_MS" --flood-guids "$FLOOD_GUIDS" >"$RIG_ART/flood.out" 2>&1 &
FLOOD_PID=$!
RIG_BACKGROUND+=("$FLOOD_PID")
FLOOD_START_MS=$(rig_ms)
rig_log "flood of $FLOOD_COUNT datagrams over $FLOOD_MS ms started (pid $FLOOD_PID)"

# A whole cycle (two requests) with junk in it before the loudspeaker is ticked; under Wine
# a cycle that reads its full share of junk takes several seconds.
REQUEST_LINE='from IP : 10.97.1.1'
requests_at_flood=$(rig_log_count "$REQUEST_LINE")
flooded_cycles() { rig_has_log '"guid":"flood-' && rig_has_log "$REQUEST_LINE" $((requests_at_flood + 2)); }
rig_wait_for 20 flooded_cycles || rig_log "no cycle of junk within 20 s"
rig_screenshot 2-flooded

# ---- programming through real input, as the flood goes on -----------------------------

# A tick is real input into a busy tool: tick again only when the first brought no reads.
for attempt in 1 2 3; do
    drive_click checkbox
    rig_wait_for 5 rig_record_has "$RECORD" "$TARGET" 2 && break
    rig_log "tick $attempt brought no reads within 5 s"
done
sleep 0.3
drive_click model_combo
drive_click model_item
drive_click serial
drive_xdo type --delay 60 "$SERIAL"
sleep 0.3
drive_click program
rig_wait_for 30 drive_shows_dialog 2-confirm || rig_log "no Confirm dialog on screen within 30 s"
drive_move yes
drive_xdo mousedown 1
rig_wait_for 15 rig_record_has "$RECORD" "$TARGET" 7 || rig_log "the run did not bring 7 lines to the loudspeaker within 15 s"
drive_xdo mouseup 1
rig_wait_for 5 rig_has_log 'GET Response ::  ' 2
PROGRAMMED_DURING_FLOOD=0
rig_alive "$FLOOD_PID" && PROGRAMMED_DURING_FLOOD=1
# Frames after the run, which blocked the one it was clicked in.
drive_move program
rig_wait_for 10 drive_shows_green 3-programmed || rig_log "the fields did not turn green within 10 s"

rig_wait_for $((FLOOD_MS / 1000 + 15)) rig_gone "$FLOOD_PID" || rig_fail "the flood did not end in time"
wait "$FLOOD_PID" 2>/dev/null
FLOOD_OVER_MS=$(($(rig_ms) - FLOOD_START_MS))
RSS_AFTER=$(rss_kb)
rig_close_tool

# ---- checks -------------------------------------------------------------------------

rig_run_lines "$MODEL" "$SERIAL"
record_exact() { rig_record_exact "$TARGET" "$RECORD"; }
flood_sent() { grep -o '^flood sent [0-9]*' "$RIG_ART/flood.out" | awk '{ print $3 }'; }
# Every real loudspeaker was listed before the flood, and entries leave the list only on
# Refresh, which nobody pressed: none may be missing from the log before the first junk.
all_listed_before_flood() {
    local first_junk_line
    first_junk_line=$(rig_log_text | grep -n -m1 -F '"guid":"flood-' | cut -d: -f1)
    [ -n "$first_junk_line" ] || return 1
    local before
    before=$(rig_log_text | head -n "$first_junk_line" | grep -F 'Received response :: ' |
        grep -o '"guid":"Bench-[0-9]*"' | sort -u | wc -l)
    [ "$before" -eq "$SPEAKERS" ]
}
log_size() { wc -c <"$RIG_TOOL_LOG"; }
# Replies read in the busiest cycle: those logged (at most 256) and those counted after them.
# One adapter, so at most the adapter's share of 1024.
busiest_cycle() {
    rig_log_text | awk '/ more responses received in this cycle and not logged/ {
        for (i = 1; i < NF; i++) if ($(i + 1) == "more") { n = $i; if (n > max) max = n } }
        END { print 256 + max }'
}
memory_growth_kb() { echo $((${RSS_AFTER:-0} - ${RSS_LISTED:-0})); }
memory_within_bound() { [ -n "${RSS_AFTER:-}" ] && [ -n "${RSS_LISTED:-}" ] && [ "$(memory_growth_kb)" -le "$MEMORY_LIMIT_KB" ]; }

echo "info - $SPEAKERS loudspeakers listed ${LISTED_MS} ms after the start; flood over after ${FLOOD_OVER_MS} ms;" \
    "memory ${RSS_LISTED:-?} kB listed, ${RSS_AFTER:-?} kB after the flood; log $(log_size) bytes"
rig_check "the flood sent datagrams ($(flood_sent) of $FLOOD_COUNT)" [ "$(flood_sent)" -gt 0 ]
rig_check "the tool read junk (forged replies logged)" rig_has_log '"guid":"flood-'
rig_check "at most 1024 replies read in a cycle ($(busiest_cycle) in the busiest)" [ "$(busiest_cycle)" -le 1024 ]
rig_check "programmed while the flood was still running" [ "$PROGRAMMED_DURING_FLOOD" = 1 ]
rig_check "$TARGET received exactly the 2 reads, 2 writes, reset and 2 read-backs, byte for byte" record_exact
rig_check "every one of the $SPEAKERS loudspeakers was listed before the junk" all_listed_before_flood
rig_check "memory grew by at most $MEMORY_LIMIT_KB kB (grew by $(memory_growth_kb) kB)" memory_within_bound
rig_check "log file within $LOG_LIMIT_BYTES bytes ($(log_size))" [ "$(log_size)" -le "$LOG_LIMIT_BYTES" ]
rig_check "log: \"GET Response ::  \" for both read-backs" rig_has_log 'GET Response ::  ' 2
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
