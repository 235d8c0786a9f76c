#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# An empty datagram at the head of the adapter socket's queue: sent to the tool's adapter
# port before any loudspeaker answers, it must not keep the loudspeaker that answers next
# from being listed. Then the tool must still close promptly with status 0.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_init "empty-$RIG_PLATFORM"

GUID=e2e-after-empty
ADDRESS=10.97.1.10

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 "$ADDRESS"
rig_start_xvfb
rig_start_tool
rig_wait_window

# The tool's sockets are bound before its window shows. One datagram of the flood is the
# empty one; it goes to the adapter's own address only.
[ -x "${E2E_SIM:-}" ] || rig_skip "speaker-sim not built (E2E_SIM='${E2E_SIM:-}')"
ip netns exec "${RIG_PEERS[1]}" "$E2E_SIM" --flood 10.97.1.1 --flood-count 1 --flood-from 10.97.1.2 \
    >"$RIG_ART/flood.out" 2>&1 || rig_fail "the empty datagram could not be sent (see flood.out)"
grep -qx 'flood sent 1 failed 0' "$RIG_ART/flood.out" || rig_fail "the empty datagram was not sent: $(cat "$RIG_ART/flood.out")"
EMPTY_SENT_MS=$(rig_ms)
rig_start_sim 1 speaker --speaker "address=$ADDRESS,guid=$GUID,name=After-Empty"

# Cycles are ~3 s apart; the loudspeaker answers the first request after its start.
if rig_wait_for 20 rig_has_guids "$GUID"; then
    echo "info - the loudspeaker was listed $(($(rig_ms) - EMPTY_SENT_MS)) ms after the empty datagram"
fi
rig_close_tool

close_limit_ms=5000
# The empty reply's line ends right after its prefix.
empty_logged() { rig_log_text | grep -q 'Received response :: $'; }
empty_before_reply() {
    local empty reply
    empty=$(rig_log_text | grep -n -m1 'Received response :: $' | cut -d: -f1)
    reply=$(rig_log_text | grep -n -m1 -F "\"guid\":\"$GUID\"" | cut -d: -f1)
    [ -n "$empty" ] && [ -n "$reply" ] && [ "$empty" -lt "$reply" ]
}

rig_check "the empty datagram was taken off and logged as an empty reply" empty_logged
rig_check "\"Received response :: \" from $GUID" rig_has_guids "$GUID"
rig_check "the empty reply came before the loudspeaker's" empty_before_reply
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_check "exited within ${close_limit_ms} ms of the close (took ${RIG_CLOSE_MS:-never} ms)" rig_closed_within "$close_limit_ms"
rig_check "last log line is \"disco thread stopped!!!\"" rig_ends_with_stop
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
