#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Start and close: the window appears with its title, closing it as a window manager
# would ends the tool with status 0, and the log has the expected start and end.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_init "smoke-$RIG_PLATFORM"

rig_make_tool_ns
rig_add_adapter 1
rig_start_xvfb
rig_start_tool
rig_wait_window
rig_screenshot window
rig_close_tool

# Exiting within this bound (the tool's own process; for Windows, Wine's server stops
# after it) tells a clean close from one that hangs in shutdown.
close_limit_ms=5000

start_line() { rig_log_text | grep -n -m1 -F 'Starting disco thread!!!' | cut -d: -f1; }
first_response_line() { rig_log_text | grep -n -m1 -F 'Received response' | cut -d: -f1; }
starts_before_responses() {
    local start first
    start=$(start_line)
    first=$(first_response_line)
    [ -n "$start" ] && { [ -z "$first" ] || [ "$start" -lt "$first" ]; }
}

echo "info - window titled \"$RIG_TITLE\" mapped ${RIG_WINDOW_MS} ms after the start"
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_check "exited within ${close_limit_ms} ms of the close (took ${RIG_CLOSE_MS:-never} ms)" \
    rig_closed_within "$close_limit_ms"
rig_check "log file written beside the executable" [ -s "$RIG_TOOL_LOG" ]
rig_check "\"Starting disco thread!!!\" logged before any \"Received response\"" starts_before_responses
rig_check "last log line is \"disco thread stopped!!!\" (got: $(rig_last_log_line))" rig_ends_with_stop
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
