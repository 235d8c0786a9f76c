#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Adapters that come and go while the tool runs, with no click: adapter 1 gets its address
# only after the start, loses it, gets it again, then moves to another subnet with a
# loudspeaker behind it; a new veth adapter appears. Adapter 2, with the gateway, stays as it
# is throughout.
# Each time the loudspeakers behind the adapter must answer the tool, and the tool must still
# close promptly at the end.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_init "adapters-$RIG_PLATFORM"

rig_make_tool_ns
rig_add_adapter 1
rig_add_adapter 2 gateway
# As a bench cable whose address arrives after the tool has started.
ip -n "$RIG_TOOL_NS" addr del 10.97.1.1/24 dev adp1 || rig_fail "address off adp1"

rig_add_peer_addresses 1 10.97.1.10
rig_start_sim 1 late --speaker "address=10.97.1.10,guid=e2e-late,name=Late"
rig_add_peer_addresses 2 10.97.2.10
rig_start_sim 2 steady --speaker "address=10.97.2.10,guid=e2e-steady,name=Steady"

rig_start_xvfb
rig_start_tool
rig_wait_window

# Number of log lines so far: what a step causes is looked for after it. The greps read to
# the end (no -q), so no writer of a pipeline ends with SIGPIPE, which pipefail would count.
mark() { rig_log_text | wc -l; }
since() { rig_log_text | tail -n +"$(($1 + 1))"; }
logged_since() { since "$1" | grep -F -- "$2" >/dev/null; }
count_since() { since "$1" | grep -cF -- "$2"; }
received_since() {
    since "$1" | grep -F 'Received response :: ' |
        grep "\"guid\"[[:space:]]*:[[:space:]]*\"$2\"" >/dev/null
}
sent_since() { since "$1" | grep -F "from IP : $2" >/dev/null; }
none_sent_since() { ! sent_since "$@"; }
# The line number of the first line after MARK holding TEXT.
line_of() { since "$1" | grep -nF -- "$2" | awk -F: -v m="$1" 'NR == 1 { print $1 + m }'; }
# Adapter 2 has the gateway: one request a cycle goes to its directed broadcast.
cycles_since() { [ "$(since "$1" | grep -cF "to IP : 10.97.2.255 from IP : 10.97.2.1")" -ge "$2" ]; }

# The wait for a loudspeaker after each change; it is searched within seconds, while the
# first start of a new Wine prefix may still slow everything down.
follow_seconds=15
# A step's figure: milliseconds from the change until its loudspeaker answered.
took() { echo "info - $1: answered $(($(rig_ms) - $2)) ms after the change"; }

rig_wait_for 60 received_since 0 e2e-steady || rig_fail "the adapter present at the start was never searched"
rig_check "nothing sent from adapter 1 before it has an address" none_sent_since 0 10.97.1.1

# 1. The address arrives after the start.
m=$(mark)
t=$(rig_ms)
ip -n "$RIG_TOOL_NS" addr add 10.97.1.1/24 brd + dev adp1 || rig_fail "address on adp1"
rig_wait_for "$follow_seconds" received_since "$m" e2e-late && took "address added" "$t"
rig_check "address added after the start: its loudspeaker answers, no click" received_since "$m" e2e-late
rig_check "one line says adapter 10.97.1.1 was added" [ "$(count_since "$m" "Adapter added: 10.97.1.1")" = 1 ]

# 2. The address goes: the socket is closed, nothing more is sent from it, no failure lines.
m=$(mark)
ip -n "$RIG_TOOL_NS" addr del 10.97.1.1/24 dev adp1 || rig_fail "address off adp1"
rig_wait_for "$follow_seconds" logged_since "$m" "Adapter removed: 10.97.1.1"
rig_check "one line says adapter 10.97.1.1 was removed" [ "$(count_since "$m" "Adapter removed: 10.97.1.1")" = 1 ]
removed=$(line_of "$m" "Adapter removed: 10.97.1.1")
removed=${removed:-$(mark)}
rig_wait_for 20 cycles_since "$removed" 2
rig_check "two more cycles on adapter 2 after the removal" cycles_since "$removed" 2
rig_check "nothing sent from 10.97.1.1 after the removal" none_sent_since "$removed" 10.97.1.1
rig_check "no send failure after the removal" [ "$(count_since "$removed" "SENDTO Failed")" = 0 ]

# 3. The address comes back.
m=$(mark)
t=$(rig_ms)
ip -n "$RIG_TOOL_NS" addr add 10.97.1.1/24 brd + dev adp1 || rig_fail "address on adp1"
rig_wait_for "$follow_seconds" received_since "$m" e2e-late && took "address added again" "$t"
rig_check "address added again: its loudspeaker answers again" received_since "$m" e2e-late

# 4. The adapter moves to another subnet, where another loudspeaker waits.
ip -n "${RIG_PEERS[1]}" addr add 10.97.3.2/24 brd + dev veth0 || rig_fail "second subnet in peer 1"
rig_add_peer_addresses 1 10.97.3.10
rig_start_sim 1 moved --speaker "address=10.97.3.10,guid=e2e-moved,name=Moved"
m=$(mark)
t=$(rig_ms)
ip -n "$RIG_TOOL_NS" addr add 10.97.3.1/24 brd + dev adp1 || rig_fail "new address on adp1"
ip -n "$RIG_TOOL_NS" addr del 10.97.1.1/24 dev adp1 || rig_fail "old address off adp1"
rig_wait_for "$follow_seconds" received_since "$m" e2e-moved && took "address changed" "$t"
rig_check "address changed: the loudspeaker of the new subnet answers" received_since "$m" e2e-moved
rig_check "requests go out from the new address" sent_since "$m" 10.97.3.1
changed_line() {
    logged_since "$m" "Adapter address changed from 10.97.1.1 to 10.97.3.1" ||
        { logged_since "$m" "Adapter removed: 10.97.1.1" && logged_since "$m" "Adapter added: 10.97.3.1"; }
}
rig_check "the log says adapter 10.97.1.1 is now 10.97.3.1" changed_line
gone=$(line_of "$m" "10.97.3.1")
gone=${gone:-$(mark)}
rig_check "nothing sent from the old address after the change" none_sent_since "$gone" 10.97.1.1

# 5. A new adapter: a veth pair made while the tool runs.
m=$(mark)
t=$(rig_ms)
rig_add_adapter 4
rig_add_peer_addresses 4 10.97.4.10
rig_start_sim 4 new --speaker "address=10.97.4.10,guid=e2e-new,name=New"
rig_wait_for "$follow_seconds" received_since "$m" e2e-new && took "new veth adapter (simulator start included)" "$t"
rig_check "a new veth adapter: its loudspeaker answers" received_since "$m" e2e-new
rig_check "one line says adapter 10.97.4.1 was added" [ "$(count_since "$m" "Adapter added: 10.97.4.1")" = 1 ]
kept() { ! logged_since 0 "Adapter removed: 10.97.2.1" && ! logged_since 0 "Adapter address changed from 10.97.2.1"; }
rig_check "adapter 2 kept its socket throughout" kept

rig_screenshot followed
rig_close_tool

close_limit_ms=5000
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
rig_check "exited within ${close_limit_ms} ms of the close (took ${RIG_CLOSE_MS:-never} ms)" rig_closed_within "$close_limit_ms"
rig_check "last log line is \"disco thread stopped!!!\"" rig_ends_with_stop
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
