#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# `--help` of the window program: a short usage that names the command-line program, exit
# status 0, no window and nothing written. On Linux first with no display at all, as in a
# terminal; then beside an open window of the same copy, where it still answers rather than
# being turned away as a second start (status 3): it takes no guard.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xwininfo
rig_init "help-$RIG_PLATFORM"

if [ "$RIG_PLATFORM" = linux ]; then
    CLI_NAME=kmz700prg-cli
else
    CLI_NAME=KMZ700PRG-cli.exe
fi

rig_make_tool_ns
rig_add_adapter 1
rig_start_xvfb
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix

tool_windows() { rig_in_tool_ns xwininfo -root -tree 2>/dev/null | grep -cF "\"$RIG_TITLE\":"; }

# ask_help PROGRAM NAME [joins]: PROGRAM --help in the tool namespace; its output in NAME.out
# (carriage returns taken out), HELP_STATUS, and HELP_MOST_WINDOWS, the most tool windows
# seen while it ran. Under Wine "joins" runs it in the running Wine server, as a second
# start from the same session would be.
ask_help() {
    local program=$1 out="$RIG_ART/$2.out" pid start
    if [ "$RIG_PLATFORM" = linux ]; then
        # No display: a terminal's, or a script's over ssh.
        ip netns exec "$RIG_TOOL_NS" env -u DISPLAY XDG_RUNTIME_DIR="$RIG_ART/xdg-runtime" "$program" --help \
            >"$out.raw" 2>"$RIG_ART/$2.err" &
    elif [ "${3:-}" = joins ]; then
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 \
            WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' "$(rig_wine)" "$program" --help \
            >"$out.raw" 2>"$RIG_ART/$2.err" &
    else
        ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" WINEPREFIX="$RIG_WINEPREFIX" \
            "$(rig_wine_run)" "$program" --help >"$out.raw" 2>"$RIG_ART/$2.err" &
    fi
    pid=$!
    start=$(rig_ms)
    HELP_MOST_WINDOWS=0
    while rig_alive "$pid" && [ $(($(rig_ms) - start)) -lt 60000 ]; do
        local count
        count=$(tool_windows)
        [ "$count" -le "$HELP_MOST_WINDOWS" ] || HELP_MOST_WINDOWS=$count
        sleep 0.05
    done
    if rig_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null
        HELP_STATUS=running
    else
        HELP_STATUS=0
        wait "$pid" || HELP_STATUS=$?
    fi
    tr -d '\r' <"$out.raw" >"$out"
    rig_log "$program --help: status $HELP_STATUS"
    sed 's/^/  help| /' "$out" >&2
}
names_command_line() { grep -qF -- "$CLI_NAME" "$1" && grep -qF -- "$CLI_NAME --help" "$1"; }
short() { [ "$(grep -c . "$1")" -le 10 ]; }

# ---- no window open: a copy of its own, whose folder must stay as it was ----------------
ALONE="$RIG_ART/alone"
mkdir -p "$ALONE"
cp "$RIG_TOOL_BINARY" "$ALONE/"
ask_help "$ALONE/$(basename "$RIG_TOOL_BINARY")" alone
rig_check "alone: exit status 0 (got $HELP_STATUS)" [ "$HELP_STATUS" = 0 ]
rig_check "alone: a short usage naming $CLI_NAME and its --help" eval "names_command_line '$RIG_ART/alone.out' && short '$RIG_ART/alone.out'"
rig_check "alone: the usage names the tool" grep -qxF "$RIG_TITLE" "$RIG_ART/alone.out"
rig_check "alone: no window was mapped (most seen: $HELP_MOST_WINDOWS)" [ "$HELP_MOST_WINDOWS" = 0 ]
rig_check "alone: nothing written beside the program ($(ls "$ALONE" | tr '\n' ' '))" \
    [ "$(find "$ALONE" -mindepth 1 | wc -l)" = 1 ]

# ---- beside the open window of the same copy -----------------------------------------
rig_start_tool
rig_wait_window
copy="$RIG_ART/run/$(basename "$RIG_TOOL_BINARY")"
rig_wait_for 20 rig_has_log 'Starting disco thread!!!' || rig_fail "the window logged no start"
cp "$RIG_TOOL_LOG" "$RIG_ART/log-before-help"
ask_help "$copy" beside joins
log_unchanged() {
    local size
    size=$(stat -c %s "$RIG_ART/log-before-help")
    cmp -s -n "$size" "$RIG_ART/log-before-help" "$RIG_TOOL_LOG" &&
        [ "$(rig_log_count 'Starting disco thread!!!')" = 1 ]
}
rig_check "beside the window: exit status 0, not turned away (got $HELP_STATUS)" [ "$HELP_STATUS" = 0 ]
rig_check "beside the window: the same usage" cmp -s "$RIG_ART/alone.out" "$RIG_ART/beside.out"
rig_check "beside the window: no second window (most seen: $HELP_MOST_WINDOWS)" [ "$HELP_MOST_WINDOWS" -le 1 ]
rig_check "beside the window: the window's log untouched" log_unchanged
rig_close_tool
rig_check "the window then closed with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_finish
