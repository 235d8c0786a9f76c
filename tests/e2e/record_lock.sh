#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# One writer of the production record's files, across sessions: the window open in its
# session, and a command-line run on the same record folder started from outside it as cron
# or a service starts one (no XDG_RUNTIME_DIR, a HOME of its own). The run is turned away
# after a short wait with exit code 3 and writes nothing: no line to the loudspeaker, no row,
# no log. With the window closed the same run programs its loudspeaker. Then, while a
# command-line run is at work, a window start is turned away the same way before it opens a
# window or its log. The record ends with every run's row once.
# Windows (under Wine): another process of the prefix holds the lock alone (instance_guard_holder.exe, as
# a tool of another session would); the command-line run is turned away the same way, and goes
# through once that process has ended.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
if [ "$RIG_PLATFORM" = linux ]; then
    CLI_BINARY=${E2E_LINUX_CLI:-}
else
    CLI_BINARY=${E2E_WINDOWS_CLI:-}
    [ -f "${E2E_GUARD_HOLDER:-}" ] ||
        rig_skip "instance_guard_holder.exe not built (E2E_GUARD_HOLDER='${E2E_GUARD_HOLDER:-}')"
fi
[ -f "$CLI_BINARY" ] || rig_skip "command-line program not built ('$CLI_BINARY')"
rig_need xwininfo
rig_init "record-lock-$RIG_PLATFORM"

GUID=e2e-lock-1
SERIAL=SN-LOCK-0001
SIM_RECORD="$RIG_ART/sim-speakers.record"
RUN="$RIG_ART/run"
RECORD="$RUN/KMZ700PRG-record.csv"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.30
rig_start_sim 1 speakers --speaker "address=10.97.1.30,guid=$GUID,name=Lock-One"
lines_to_speaker() { grep -c -P "^\Q$GUID\E\t" "$SIM_RECORD" 2>/dev/null || true; }
# The record's rows by guid, read with the rig's CSV reader: all of them, and the guid's.
row_count() { rig_record_rows "$RECORD" guid | wc -l; }
rows_of() { rig_record_rows "$RECORD" guid | grep -cxF -- "$1" || true; }
nothing_written() { [ ! -e "$RECORD" ] && [ ! -e "$RUN/KMZ700PRG-record.journal" ] && [ ! -e "$RUN/KMZ700PRG-cli.log" ]; }

if [ "$RIG_PLATFORM" = windows ]; then
    # Under Wine both processes share the prefix's Wine server, so the session's mutex would
    # turn the run away before the lock is reached: the other process takes only the lock.
    rig_wine_prefix
    mkdir -p "$RUN"
    cp "$CLI_BINARY" "$RUN/"
    mkfifo "$RIG_ART/holder.in"
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" "$(rig_wine_run)" "$E2E_GUARD_HOLDER" window \
        "Z:$(tr / '\\' <<<"$RUN")" <"$RIG_ART/holder.in" >"$RIG_ART/holder.out" 2>&1 &
    HOLDER=$!
    RIG_BACKGROUND+=("$HOLDER")
    exec {holder_in}>"$RIG_ART/holder.in"
    holder_said() { grep -q . "$RIG_ART/holder.out" 2>/dev/null; }
    rig_wait_for 120 holder_said || rig_fail "the holder said nothing"
    grep -q '^acquired' "$RIG_ART/holder.out" || rig_fail "the holder did not get the lock: $(cat "$RIG_ART/holder.out")"
    # wine_cli OUT ARGS...: the command-line copy in the holder's Wine server; sets CLI_STATUS and CLI_MS.
    wine_cli() {
        local out=$1 before
        shift
        before=$(rig_ms)
        # Without the holder's pipe: a Wine service this run starts would keep it open, and the
        # holder would never see its end.
        ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
            WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' "$(rig_wine)" "$RUN/$(basename "$CLI_BINARY")" \
            "$@" >"$out.out" 2>"$out.err" {holder_in}>&-
        CLI_STATUS=$?
        CLI_MS=$(($(rig_ms) - before))
        rig_log "command line $* -> $CLI_STATUS in $CLI_MS ms"
        tr -d '\r' <"$out.err" | sed 's/^/  cli| /' >&2
    }
    wine_cli "$RIG_ART/held" program --ip 10.97.1.30 --model KMZ735TE --serial "$SERIAL"
    rig_check "lock held by another process: exit code 3 (got $CLI_STATUS)" [ "$CLI_STATUS" = 3 ]
    rig_check "lock held by another process: it named the holder" \
        eval "tr -d '\r' <'$RIG_ART/held.err' | grep -qE 'the window of $RIG_TITLE is running \(process id [0-9]+\)'"
    rig_check "lock held by another process: it waited for it first ($CLI_MS ms)" [ "$CLI_MS" -ge 1900 ]
    rig_check "lock held by another process: nothing sent to the loudspeaker" [ "$(lines_to_speaker)" = 0 ]
    rig_check "lock held by another process: no record, journal or log written" nothing_written
    exec {holder_in}>&-
    rig_wait_for 60 rig_gone "$HOLDER" || rig_fail "the holder did not end: $(cat "$RIG_ART/holder.out")"
    wine_cli "$RIG_ART/free" program --ip 10.97.1.30 --model KMZ735TE --serial "$SERIAL"
    rig_check "lock let go: the run programs the loudspeaker (exit code $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
    rig_check "the record holds one row, the run's" \
        eval "[ \"\$(row_count)\" = 1 ] && [ \"\$(rows_of '$GUID')\" = 1 ]"
    rig_finish
fi

rig_start_xvfb
rig_start_tool
cp "$CLI_BINARY" "$RUN/"
rig_wait_window
rig_wait_for 20 rig_has_log 'Starting disco thread!!!' || rig_fail "the window logged no start"

CLI_N=0
# from_cron ARGS...: the command-line copy beside the window's, outside the window's session.
# Sets CLI_STATUS, CLI_OUT, CLI_ERR, CLI_MS.
from_cron() {
    CLI_N=$((CLI_N + 1))
    CLI_OUT="$RIG_ART/cli-$CLI_N.out"
    CLI_ERR="$RIG_ART/cli-$CLI_N.err"
    mkdir -p "$RIG_ART/cron-home"
    local before
    before=$(rig_ms)
    ip netns exec "$RIG_TOOL_NS" env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME HOME="$RIG_ART/cron-home" \
        "$RUN/$(basename "$CLI_BINARY")" "$@" >"$CLI_OUT" 2>"$CLI_ERR"
    CLI_STATUS=$?
    CLI_MS=$(($(rig_ms) - before))
    rig_log "command line #$CLI_N $* -> $CLI_STATUS in $CLI_MS ms"
    sed 's/^/  cli| /' "$CLI_ERR" >&2
}
tool_windows() { rig_in_tool_ns xwininfo -root -tree 2>/dev/null | grep -cF "\"$RIG_TITLE\":"; }

# ---- the window open, a run from cron --------------------------------------------------
from_cron program --ip 10.97.1.30 --model KMZ735TE --serial "$SERIAL"
rig_check "beside the open window: exit code 3 (got $CLI_STATUS)" [ "$CLI_STATUS" = 3 ]
rig_check "beside the open window: it named the window" \
    grep -qF "the window of $RIG_TITLE is running (process id $RIG_TOOL_PID)" "$CLI_ERR"
rig_check "beside the open window: it waited for the window to let go first ($CLI_MS ms)" [ "$CLI_MS" -ge 1900 ]
rig_check "beside the open window: nothing sent to the loudspeaker ($(lines_to_speaker) lines)" \
    [ "$(lines_to_speaker)" = 0 ]
rig_check "beside the open window: no record, journal or log written" nothing_written
rig_close_tool
rig_check "the window closed with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/log-first"

# ---- the window closed: the same run goes through ------------------------------------
from_cron program --ip 10.97.1.30 --model KMZ735TE --serial "$SERIAL"
rig_check "with the window closed: the run programs the loudspeaker (exit code $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
rig_check "with the window closed: its row in the record" [ "$(rows_of "$GUID")" = 1 ]

# ---- a command-line run at work, a window start ---------------------------------------
# Started here rather than through from_cron, so that its process id is the program's.
ip netns exec "$RIG_TOOL_NS" env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME HOME="$RIG_ART/cron-home" \
    "$RUN/$(basename "$CLI_BINARY")" list --time 8 >"$RIG_ART/list.out" 2>"$RIG_ART/list.err" &
LISTER=$!
holds_lock() { grep -qx "$LISTER command-line" "$RUN/KMZ700PRG-record.lock" 2>/dev/null; }
rig_wait_for 10 holds_lock || rig_fail "the listing run did not take the record's lock"
rig_start_tool
most_windows=0
while rig_alive "$RIG_TOOL_PID" && [ $(($(rig_ms) - RIG_TOOL_START_MS)) -lt 20000 ]; do
    count=$(tool_windows)
    [ "$count" -le "$most_windows" ] || most_windows=$count
    sleep 0.05
done
rig_wait_exit 1 || rig_fail "the window start went on beside the command-line run"
wait "$LISTER"
LIST_STATUS=$?
rig_check "beside the command-line run: the window start ended with status 3 (got $RIG_TOOL_STATUS)" \
    [ "$RIG_TOOL_STATUS" = 3 ]
rig_check "beside the command-line run: it named the run" grep -qxF \
    "KMZ700PRG: a command-line run of $RIG_TITLE is at work (process id $LISTER); start the window once it has ended" \
    "$RIG_TOOL_OUT"
rig_check "beside the command-line run: no window mapped (most seen: $most_windows)" [ "$most_windows" = 0 ]
rig_check "beside the command-line run: the window's log untouched" cmp -s "$RIG_ART/log-first" "$RIG_TOOL_LOG"
rig_check "the command-line run itself ended with status 0 (got $LIST_STATUS)" [ "$LIST_STATUS" = 0 ]

# ---- the record ----------------------------------------------------------------------
rig_check "the record holds one row, the run's (rows: $(row_count))" \
    eval "[ \"\$(row_count)\" = 1 ] && [ \"\$(rows_of '$GUID')\" = 1 ]"
rig_check "no journal left" [ ! -e "$RUN/KMZ700PRG-record.journal" ]
rig_finish
