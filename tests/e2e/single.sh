#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# One tool per session: a second start of the same copy, beside the running one, ends within
# a few seconds with status 3, shows no window of its own, leaves the first one's log as it
# was and brings the first window to the front; the first killed outright, the next start
# opens its window at once and starts a log of its own.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_init "single-$RIG_PLATFORM"

rig_make_tool_ns
rig_add_adapter 1
rig_start_xvfb
rig_start_tool
rig_wait_window
first_pid=$RIG_TOOL_PID
copy="$RIG_ART/run/$(basename "$RIG_TOOL_BINARY")"

wine_binary() {
    local candidate
    for candidate in /usr/lib/wine/wine64 wine64 wine; do
        command -v "$candidate" 2>/dev/null && return 0
    done
}

# start_again OUT: the same copy started once more in the tool namespace, as a second
# double-click would. Under Wine it joins the running Wine server (wine-run would restart
# it), so both starts share one session. Sets AGAIN_PID.
start_again() {
    if [ "$RIG_PLATFORM" = linux ]; then
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" XDG_RUNTIME_DIR="$RIG_RUNTIME_DIR" "$copy" >"$1" 2>&1 &
    else
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 \
            WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' "$(wine_binary)" "$copy" \
            >"$1" 2>&1 &
    fi
    AGAIN_PID=$!
}

tool_windows() { rig_in_tool_ns xwininfo -root -tree 2>/dev/null | grep -cF "\"$RIG_TITLE\":"; }
log_starts() { rig_log_text | grep -cF 'Starting disco thread!!!'; }

# The top-level windows, top first (as xwininfo lists them); "above A B": A is stacked above B.
stacking() { rig_in_tool_ns xwininfo -root -children 2>/dev/null | awk '/^ +0x[0-9a-f]+ / { print $1 }'; }
above() {
    local order a b
    order=$(stacking)
    a=$(grep -nx -- "$1" <<<"$order" | cut -d: -f1)
    b=$(grep -nx -- "$2" <<<"$order" | cut -d: -f1)
    [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}
window_id() { rig_in_tool_ns xwininfo -name "$1" 2>/dev/null | awk '/Window id:/ { print $4 }'; }

# The first has its log open and running; what it holds now must still be there after.
logged_start() { [ "$(log_starts)" -ge 1 ]; }
rig_wait_for 20 logged_start || rig_fail "the first start logged no \"Starting disco thread!!!\""
cp "$RIG_TOOL_LOG" "$RIG_ART/log-before-second"
first_line=$(head -n1 "$RIG_ART/log-before-second")

# A window over the tool's, so bringing it to the front shows in the stacking order.
rig_in_tool_ns xmessage -name cover -title cover -geometry 1500x850+0+0 "covering the tool" \
    >"$RIG_ART/xmessage.out" 2>&1 &
RIG_BACKGROUND+=($!)
cover_shown() { [ -n "$(window_id cover)" ]; }
rig_wait_for 10 cover_shown || rig_fail "the covering window did not appear"
tool_window=$(window_id "$RIG_TITLE")
cover_window=$(window_id cover)
rig_wait_for 5 above "$cover_window" "$tool_window" || rig_fail "the covering window is not above the tool"
rig_in_tool_ns xwininfo -root -children >"$RIG_ART/stacking-before-second.txt" 2>&1

# ---- the second start -------------------------------------------------------------------
second_limit_s=5
[ "$RIG_PLATFORM" = linux ] || second_limit_s=15  # Wine loads its libraries first
second_out="$RIG_ART/second.out"
start_again "$second_out"
second_pid=$AGAIN_PID
second_start=$(rig_ms)
most_windows=0
while rig_alive "$second_pid" && [ $(($(rig_ms) - second_start)) -lt $((second_limit_s * 1000)) ]; do
    count=$(tool_windows)
    [ "$count" -le "$most_windows" ] || most_windows=$count
    sleep 0.05
done
second_ms=$(($(rig_ms) - second_start))
second_status=running
if ! rig_alive "$second_pid"; then
    second_status=0
    wait "$second_pid" || second_status=$?
else
    kill -KILL "$second_pid" 2>/dev/null
fi
rig_log "second start: status $second_status after $second_ms ms"
rig_in_tool_ns xwininfo -root -children >"$RIG_ART/stacking-after-second.txt" 2>&1
sed 's/^/  second| /' "$second_out" >&2

log_unchanged() {
    local size
    size=$(stat -c %s "$RIG_ART/log-before-second")
    cmp -s -n "$size" "$RIG_ART/log-before-second" "$RIG_TOOL_LOG" && [ "$(head -n1 "$RIG_TOOL_LOG")" = "$first_line" ]
}
says_running() {
    if [ "$RIG_PLATFORM" = linux ]; then
        grep -qxF "KMZ700PRG: $RIG_TITLE is already running (process id $first_pid)" "$second_out"
    else
        # Wine numbers its processes itself.
        tr -d '\r' <"$second_out" | grep -qE "^KMZ700PRG: $RIG_TITLE is already running \(process id [0-9]+\)$"
    fi
}
rig_check "second start ended within ${second_limit_s} s (status $second_status after $second_ms ms)" \
    [ "$second_status" != running ]
rig_check "second start ended with status 3 (got $second_status)" [ "$second_status" = 3 ]
rig_check "second start said on standard error that the tool is already running" says_running
rig_check "only the first window while the second start ran (at most $most_windows)" [ "$most_windows" -le 1 ]
rig_check "the first window is still there" [ "$(tool_windows)" -eq 1 ]
rig_check "the first one's log unchanged from its first line on" log_unchanged
rig_check "the first one's log holds one start only (got $(log_starts))" [ "$(log_starts)" -eq 1 ]
if [ "$RIG_PLATFORM" = linux ]; then
    rig_check "the first window was brought in front of the covering window" rig_wait_for 5 above "$tool_window" "$cover_window"
else
    # Wine counts its window as the active one already (the cover is no window of Wine's), so
    # activating it restacks nothing here; on Windows itself it comes to the front.
    above "$tool_window" "$cover_window" && raised=yes || raised=no
    echo "info - under Wine the first window in front of the covering window: $raised"
fi
cp "$RIG_TOOL_LOG" "$RIG_ART/log-first"

# ---- the first killed outright ----------------------------------------------------------
code_pid=$(rig_tool_code_pid)
if [ "$RIG_PLATFORM" = windows ]; then
    # wine-run first, so it can't stop the Wine server the next start joins.
    kill -KILL "$RIG_TOOL_PID"
fi
kill -KILL "${code_pid:-$RIG_TOOL_PID}"
rig_wait_for 10 rig_gone "${code_pid:-$RIG_TOOL_PID}" || rig_fail "the killed tool did not end"
wait "$RIG_TOOL_PID" 2>/dev/null
no_tool_window() { [ "$(tool_windows)" -eq 0 ]; }
rig_wait_for 10 no_tool_window || rig_fail "the killed tool's window stayed"
rig_log "killed the first start (pid ${code_pid:-$RIG_TOOL_PID})"

start_again "$RIG_ART/next.out"
RIG_TOOL_PID=$AGAIN_PID
# shellcheck disable=SC2034  # read by rig_wait_window
{
    RIG_TOOL_OUT="$RIG_ART/next.out"
    RIG_TOOL_START_MS=$(rig_ms)
    RIG_WINE_FRESH=0
}
rig_wait_window
rig_close_tool

echo "info - the next start after the kill opened its window ${RIG_WINDOW_MS} ms after it was started"
own_log() { [ "$(log_starts)" -eq 1 ] && [ "$(head -n1 "$RIG_TOOL_LOG")" != "$first_line" ]; }
rig_check "next start's own log: one start, first line new" own_log
rig_check "next start closed with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_check "its last log line is \"disco thread stopped!!!\" (got: $(rig_last_log_line))" rig_ends_with_stop
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
