#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Discovery across two adapters: loudspeakers behind each adapter, each in its own
# network, answer the tool's broadcasts; the first adapter has the default gateway, so
# the tool also sends to that network's directed broadcast address. Then the tool must
# still close promptly.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_init "discovery-$RIG_PLATFORM"

# guid, address, name per adapter
SPEAKERS_1=("e2e-a-1 10.97.1.10 Lobby-left" "e2e-a-2 10.97.1.11 Lobby-right")
SPEAKERS_2=("e2e-b-1 10.97.2.10 Hall")
ALL_GUIDS=()

rig_make_tool_ns
rig_add_adapter 1 gateway
rig_add_adapter 2

start_speakers() {
    local k=$1 entry guid address name args=() addresses=()
    shift
    for entry in "$@"; do
        read -r guid address name <<<"$entry"
        addresses+=("$address")
        args+=(--speaker "address=$address,guid=$guid,name=$name")
        ALL_GUIDS+=("$guid")
    done
    rig_add_peer_addresses "$k" "${addresses[@]}"
    rig_start_sim "$k" "adapter$k" "${args[@]}"
}
start_speakers 1 "${SPEAKERS_1[@]}"
start_speakers 2 "${SPEAKERS_2[@]}"

rig_start_xvfb
rig_start_tool
rig_wait_window

# Cycles are ~3 s apart; several must fit so one lost datagram doesn't decide the run.
discovery_seconds=30
if rig_wait_for "$discovery_seconds" rig_has_guids "${ALL_GUIDS[@]}"; then
    echo "info - every loudspeaker answered within $(($(rig_ms) - RIG_TOOL_START_MS)) ms of the start"
fi
# One more frame so the list on screen has caught up with the log.
sleep 1
rig_screenshot discovered
rig_close_tool

close_limit_ms=5000

received() { rig_has_guids "$1"; }
sent() { rig_log_text | grep -qF "to IP : $1 from IP : $2"; }

for k in 1 2; do
    rig_check "adapter $k sent to the directed broadcast 10.97.1.255" sent 10.97.1.255 "10.97.$k.1"
    rig_check "adapter $k sent to 255.255.255.255" sent 255.255.255.255 "10.97.$k.1"
done
for entry in "${SPEAKERS_1[@]/#/1 }" "${SPEAKERS_2[@]/#/2 }"; do
    read -r k guid address _ <<<"$entry"
    rig_check "\"Received response :: \" from $guid ($address, adapter $k)" received "$guid"
done
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_check "exited within ${close_limit_ms} ms of the close (took ${RIG_CLOSE_MS:-never} ms)" rig_closed_within "$close_limit_ms"
rig_check "last log line is \"disco thread stopped!!!\"" rig_ends_with_stop
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
