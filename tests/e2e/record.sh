#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The production record as a bench lives with it. First, the record is held against writing
# (Windows: another process holds it with read-only sharing, as a spreadsheet does; Linux: the
# file is made immutable, which stops root too) while a loudspeaker is programmed through real
# input: its row waits in the journal, the record is untouched, and once released the row
# goes in by itself. The record of earlier shifts ends in a row cut off inside a quoted cell (a
# power loss while it was written): the fragment goes out into a side file before any row is
# appended (Linux: the record is held from before the start, so that waits for the release too),
# and the record stays CSV that Python's csv module reads whole. Then a run is cut off by killing
# the tool between the set lines and the read-back: the journal holds the write-ahead row, and the
# next start puts it into the record.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo chattr python3
rig_need_probe
if [ "$RIG_PLATFORM" = windows ]; then
    [ -f "${E2E_HOLDFILE:-}" ] || rig_skip "holdfile.exe not built (E2E_HOLDFILE='${E2E_HOLDFILE:-}')"
fi
rig_init "record-$RIG_PLATFORM"

HELD_GUID=e2e-rec-held
HELD_NAME=Held-Unit
CUT_GUID=e2e-rec-cut
CUT_NAME=Cut-Unit
MODEL=KMZ735TE
HELD_SERIAL=SN-REC-0001
CUT_SERIAL=SN-REC-0002
SIM_RECORD="$RIG_ART/sim-speakers.record"
RUN="$RIG_ART/run"
RECORD="$RUN/KMZ700PRG-record.csv"
JOURNAL="$RUN/KMZ700PRG-record.journal"
DAMAGED="$RUN/KMZ700PRG-record.damaged"
FRAGMENT='2026-12-01T09:00:00+01:00,PC,e2e-rec-torn,"Stage, le'

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.20 10.97.1.21
# The second loudspeaker answers its reset late: time to end the tool mid-run.
rig_start_sim 1 speakers \
    --speaker "address=10.97.1.20,guid=$HELD_GUID,name=$HELD_NAME" \
    --speaker "address=10.97.1.21,guid=$CUT_GUID,name=$CUT_NAME,fault=reset-delay:20000"
rig_start_xvfb

# A record of earlier shifts, its last row cut off inside a quoted cell.
mkdir -p "$RUN"
printf '\xef\xbb\xbftime,host,guid,name,ip,model read,serial read,model sent,serial sent,model read back,serial read back,model result,serial result,outcome,failure line\r\n2026-12-01T08:00:00+01:00,PC,e2e-rec-old,Old,10.97.1.9,None,,KMZ731TE,SN-OLD,KMZ731TE,SN-OLD,verified,verified,programmed,\r\n%s' "$FRAGMENT" >"$RECORD"

HOLDER_PID=
release() {
    if [ "$RIG_PLATFORM" = linux ]; then
        chattr -i "$RECORD" 2>/dev/null
    elif [ -n "$HOLDER_PID" ]; then
        kill -9 "$HOLDER_PID" 2>/dev/null
        wait "$HOLDER_PID" 2>/dev/null
        HOLDER_PID=
    fi
}
# The record is released before the rig cleans up, keeping the script's exit status.
trap 'status=$?; release; (exit "$status"); rig_cleanup' EXIT

hold() {
    cp "$RECORD" "$RIG_ART/record-at-hold"
    if [ "$RIG_PLATFORM" = linux ]; then
        chattr +i "$RECORD" || rig_fail "chattr +i failed"
        return
    fi
    # Joins the tool's Wine server (same prefix, same namespace) without restarting it.
    local wine
    wine=$(command -v /usr/lib/wine/wine64 wine64 wine 2>/dev/null | head -n1)
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
        "$wine" "$E2E_HOLDFILE" "Z:${RECORD//\//\\}" >"$RIG_ART/holdfile.out" 2>&1 &
    HOLDER_PID=$!
    rig_wait_for 60 grep -q '^held' "$RIG_ART/holdfile.out" || rig_fail "holdfile did not take the record"
}

# start_and_find: the tool up with both loudspeakers listed, its client area known.
start_and_find() {
    rig_start_tool run
    rig_wait_window
    rig_wait_for 30 rig_has_guids "$HELD_GUID" "$CUT_GUID" || rig_fail "the loudspeakers were not listed within 30 s"
    sleep 0.5
    drive_find_client
}
speakers() {
    local guid
    while read -r guid; do
        case $guid in
            "$HELD_GUID") echo "$guid=$HELD_NAME" ;;
            "$CUT_GUID") echo "$guid=$CUT_NAME" ;;
        esac
    done < <(rig_first_seen_guids)
}
# program NAME GUID SERIAL LINES: through real input, up to LINES lines received by GUID.
program() {
    mapfile -t listed < <(speakers)
    drive_probe "$DRIVE_FONT" "$1" "$MODEL" "$3" "${listed[@]}"
    local before
    before=$(rig_recorded_count "$SIM_RECORD" "$2")
    drive_click checkbox
    rig_wait_for 10 rig_record_has "$SIM_RECORD" "$2" $((before + 2)) || rig_fail "ticking $1 did not bring the two reads"
    sleep 0.3
    drive_click model_combo
    drive_click model_item
    drive_click serial
    drive_type "$3"
    drive_click program
    rig_wait_for 30 drive_shows_dialog "confirm-$1" || rig_log "no Confirm dialog on screen within 30 s"
    drive_move yes
    drive_xdo mousedown 1
    rig_wait_for 20 rig_record_has "$SIM_RECORD" "$2" $((before + $4)) || rig_fail "the run on $1 did not bring $4 lines"
    drive_xdo mouseup 1
}
journal_gone() { [ ! -e "$JOURNAL" ]; }

# ---- held record -------------------------------------------------------------------
# Windows: the holder joins the tool's Wine server, so it holds the record once the tool runs.
if [ "$RIG_PLATFORM" = linux ]; then
    hold
    start_and_find
else
    start_and_find
    hold
fi
program "$HELD_NAME" "$HELD_GUID" "$HELD_SERIAL" 7
rig_wait_for 10 rig_record_holds "$JOURNAL" "$HELD_GUID,$HELD_SERIAL,verified,programmed" || rig_log "no waiting row in the journal"
sleep 0.5
rig_screenshot 1-rows-wait
cp "$JOURNAL" "$RIG_ART/journal-while-held" 2>/dev/null
cp "$RECORD" "$RIG_ART/record-while-held" 2>/dev/null
release
RELEASED_MS=$(rig_ms)
rig_wait_for 15 rig_record_holds "$RECORD" "$HELD_GUID,$HELD_SERIAL,verified,programmed" || rig_log "the row did not reach the record"
MOVED_MS=$(($(rig_ms) - RELEASED_MS))
rig_wait_for 5 journal_gone
rig_screenshot 2-released
rig_close_tool
FIRST_STATUS=$RIG_TOOL_STATUS
cp "$RIG_TOOL_LOG" "$RIG_ART/log-first-session" 2>/dev/null

# ---- a run cut off -------------------------------------------------------------------
start_and_find
# Two reads and the two writes: the reset is out and answered late.
program "$CUT_NAME" "$CUT_GUID" "$CUT_SERIAL" 5
CODE=$(rig_tool_code_pid)
kill -9 "${CODE:-$RIG_TOOL_PID}"
rig_wait_exit 20 || rig_fail "the killed tool did not end"
cp "$JOURNAL" "$RIG_ART/journal-after-kill" 2>/dev/null
start_and_find
rig_wait_for 15 rig_record_holds "$RECORD" "$CUT_GUID,$CUT_SERIAL,not read back,did not finish" || rig_log "no row for the cut run"
rig_screenshot 3-after-restart
rig_close_tool
LAST_STATUS=$RIG_TOOL_STATUS

# ---- checks -------------------------------------------------------------------------
expected_rows() {
    printf '%s\n' "e2e-rec-old,SN-OLD,verified,programmed" "$HELD_GUID,$HELD_SERIAL,verified,programmed" \
        "$CUT_GUID,$CUT_SERIAL,not read back,did not finish"
}
rows_exact() {
    if ! cmp -s <(expected_rows) <(rig_record_rows "$RECORD"); then
        diff <(expected_rows) <(rig_record_rows "$RECORD") | sed 's/^/       /'
        return 1
    fi
}
while_held_untouched() { cmp -s "$RIG_ART/record-at-hold" "$RIG_ART/record-while-held"; }
fragment_beside() { [ "$(cat "$DAMAGED" 2>/dev/null)" = "$FRAGMENT" ]; }
# Every row whole for a reader that follows RFC 4180: the header and the old row of the record's
# first layout, and two runs' rows in the tool's own.
csv_whole() {
    python3 - "$RECORD" <<'PY'
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8-sig")))
ok = [len(r) for r in rows] == [15, 15, 19, 19] and not any("\n" in c or "\r" in c for r in rows for c in r)
sys.exit(0 if ok else 1)
PY
}
# The two runs' rows name the account the tool ran as (Wine's own name for it on Windows).
runs_name_the_user() {
    local users
    users=$(rig_record_rows "$RECORD" guid user | grep -v '^e2e-rec-old,' | cut -d, -f2- | sort -u)
    if [ "$RIG_PLATFORM" = linux ]; then
        [ "$users" = "$(id -un)" ]
    else
        [ -n "$users" ] && [ "$(printf '%s\n' "$users" | wc -l)" = 1 ]
    fi
}
held_in_journal() {
    rig_record_holds "$RIG_ART/journal-while-held" "$HELD_GUID,$HELD_SERIAL,verified,programmed"
}
write_ahead_after_kill() {
    rig_record_holds "$RIG_ART/journal-after-kill" "$CUT_GUID,$CUT_SERIAL,not read back,did not finish"
}

rig_check "the held record was not touched by the run" while_held_untouched
rig_check "the run's row waited in the journal while the record was held" held_in_journal
rig_check "released, the row went into the record by itself (${MOVED_MS} ms)" [ "$MOVED_MS" -le 15000 ]
rig_check "the killed run left its write-ahead row in the journal" write_ahead_after_kill
rig_check "the record holds the old row, the held run's row and the cut run's row, each once, in order" rows_exact
rig_check "no journal is left" journal_gone
rig_check "the cut-off row is kept whole beside the record" fragment_beside
rig_check "Python's csv module reads every row of the record whole" csv_whole
rig_check "the runs' rows name the user the tool ran as" runs_name_the_user
rig_check "the first session's log says where the cut-off row went" \
    grep -q "a cut-off row at its end was moved to .*KMZ700PRG-record\.damaged" "$RIG_ART/log-first-session"
rig_check "the record still starts with the byte-order mark and its header" \
    eval "head -c 8 '$RECORD' | grep -q \$'^\\xef\\xbb\\xbftime,'"
rig_check "the restart's log says the rows were moved" rig_has_log "waiting rows were moved into the production record"
both_zero() { [ "$FIRST_STATUS" = 0 ] && [ "$LAST_STATUS" = 0 ]; }
rig_check "exit status 0 after both closes (got $FIRST_STATUS, $LAST_STATUS)" both_zero
cp "$RECORD" "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
