#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# program-all: 16 fresh loudspeakers programmed at once from a list file, each with the very
# lines of a single run and a row with its serial and slot; a list too short refuses to start;
# a unit that drops mid-run is stopped alone; the station (--watch) programs units as they
# appear and, stopped by SIGTERM mid-run, lets that run end with its row; a pool of the settings
# file too short refuses to start, and one that covers the units hands each its own number, in
# the slots the settings give their addresses.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
command -v python3 >/dev/null 2>&1 || rig_skip "python3 not found"
rig_select_cli
rig_init "program-all-$RIG_PLATFORM"

MODEL=KMZ735TE
rig_make_tool_ns
for k in 1 2 3 4 5; do rig_add_adapter "$k"; done

# Adapter 1: sixteen fresh units and one programmed already.
sim_args=(--speaker "address=10.97.1.19,guid=e2e-rack-done,name=Rack-Done,model=KMZ731TE,serial=SN-OLD")
addresses=(10.97.1.19)
for i in $(seq 1 16); do
    n=$(printf '%02d' "$i")
    sim_args+=(--speaker "address=10.97.1.$((19 + i)),guid=e2e-rack-$n,name=Rack-$n")
    addresses+=("10.97.1.$((19 + i))")
done
rig_add_peer_addresses 1 "${addresses[@]}"
rig_start_sim 1 rack "${sim_args[@]}"
SIM_RECORD="$RIG_ART/sim-rack.record"

RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
mkdir -p "$RIG_RUNTIME_DIR" && chmod 700 "$RIG_RUNTIME_DIR"
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix
RUN=$(rig_cli_folder run)
RECORD="$RUN/KMZ700PRG-record.csv"
LIST="$RUN/serials.txt"
{
    echo "# rack 1"
    for i in $(seq 1 20); do printf 'SN-RACK-%02d\n' "$i"; done
} >"$LIST"

# json FILE PYTHON-EXPRESSION: the file is one JSON document d for which the expression holds.
json() {
    python3 - "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

# ---- sixteen at once ----------------------------------------------------------------------
rig_cli "$RUN" program-all --model "$MODEL" --serials "$LIST" --time 3 --json
ALL_STATUS=$CLI_STATUS
ALL_JSON=$CLI_OUT
ALL_ERR=$CLI_ERR
rig_check "16 units: exit 0 (got $ALL_STATUS, ${CLI_MS} ms)" [ "$ALL_STATUS" = 0 ]
rig_check "16 units: the document lists sixteen units, each verified with exit code 0 and its own serial" \
    json "$ALL_JSON" "d['job'] == 'program-all' and d['exitCode'] == 0 and len(d['units']) == 16 and all(u['result'] == 'verified' and u['exitCode'] == 0 for u in d['units']) and len({u['serial'] for u in d['units']}) == 16"
# Slots follow the addresses' order; the programmed unit at .19 is slot 1.
rig_check "16 units: slots by the addresses' order, serials from the list" \
    json "$ALL_JSON" "sorted((u['ip'], u['slot']) for u in d['units']) == [('10.97.1.%d' % (19 + i), i + 1) for i in range(1, 17)] and {u['serial'] for u in d['units']} <= {'SN-RACK-%02d' % i for i in range(1, 21)}"
python3 - "$ALL_JSON" >"$RIG_ART/rack-serials" <<'PY'
import json, sys
for u in json.load(open(sys.argv[1], encoding="utf-8"))["units"]:
    print(u["guid"], u["serial"], u["slot"])
PY
every_unit_exact() {
    local guid serial slot ok=0
    while read -r guid serial slot; do
        rig_run_lines "$MODEL" "$serial"
        grep -P "^$guid\t" "$SIM_RECORD" >"$RIG_ART/$guid.record"
        rig_record_exact "$guid" "$RIG_ART/$guid.record" || { echo "       ($guid)"; ok=1; }
    done <"$RIG_ART/rack-serials"
    return $ok
}
rig_check "16 units: each loudspeaker received the seven lines of a single run, byte for byte" every_unit_exact
every_row() {
    local guid serial slot
    [ "$(rig_record_rows "$RECORD" guid | grep -c '^e2e-rack-[0-9]')" = 16 ] || return 1
    while read -r guid serial slot; do
        rig_record_rows "$RECORD" guid "serial sent" "serial result" outcome slot |
            grep -xF -- "$guid,$serial,verified,programmed,$slot" >/dev/null || { echo "       no row $guid $serial $slot"; return 1; }
    done <"$RIG_ART/rack-serials"
}
rig_check "16 units: one record row each, with its serial and slot" every_row
rig_check "16 units: the programmed unit was left alone (its two reads only)" \
    [ "$(rig_recorded_count "$SIM_RECORD" e2e-rack-done)" = 2 ]
rig_check "16 units: one line on standard error per unit" \
    [ "$(tr -d '\r' <"$ALL_ERR" | grep -c ': verified$')" = 16 ]

# Rows are matched with grep -c, which reads all the rows: under pipefail a grep -q that ends at
# its first match can break the pipe of the rows still being written, failing a check that held.

# ---- a list too short, and a unit that drops --------------------------------------------
rig_add_peer_addresses 2 10.97.2.20 10.97.2.21
rig_start_sim 2 short --speaker "address=10.97.2.20,guid=e2e-short-a,name=Short-A" \
    --speaker "address=10.97.2.21,guid=e2e-short-b,name=Short-B,fault=write-serial-close"
SHORT_RECORD="$RIG_ART/sim-short.record"
printf 'SN-SHORT-1\n' >"$RUN/one.txt"
rig_cli "$RUN" program-all --serials "$RUN/one.txt" --time 2 --json
rig_check "a list too short: exit 15, the document says how many are left" \
    json "$CLI_OUT" "d['exitCode'] == 15 and d['outcome'] == 'serials-short' and '1 serial numbers left, enough for 1 of the 2' in d['message']"
rig_check "a list too short: nothing written (two reads each)" \
    eval "[ \$(rig_recorded_count '$SHORT_RECORD' e2e-short-a) = 2 ] && [ \$(rig_recorded_count '$SHORT_RECORD' e2e-short-b) = 2 ]"

printf 'SN-SHORT-1\nSN-SHORT-2\n' >"$RUN/two.txt"
rig_cli "$RUN" program-all --serials "$RUN/two.txt" --time 2 --json
rig_check "a unit drops mid-run: exit 10, that unit communication-lost, the other verified" \
    json "$CLI_OUT" "d['exitCode'] == 10 and sorted((u['guid'], u['outcome']) for u in d['units']) == [('e2e-short-a', 'ok'), ('e2e-short-b', 'communication-lost')]"
rig_check "a unit drops mid-run: its row says stopped, the other's programmed" \
    eval "rig_record_rows '$RECORD' guid outcome | grep -cx 'e2e-short-b,stopped' >/dev/null && rig_record_rows '$RECORD' guid outcome | grep -cx 'e2e-short-a,programmed' >/dev/null"

# ---- the station ----------------------------------------------------------------------------
for i in $(seq 1 10); do printf 'SN-WATCH-%02d\n' "$i"; done >"$RUN/watch.txt"
WATCH_OUT="$RIG_ART/watch.out"
WATCH_ERR="$RIG_ART/watch.err"
program="$RUN/$(basename "$CLI_BINARY")"
if [ "$RIG_PLATFORM" = linux ]; then
    ip netns exec "$RIG_TOOL_NS" env XDG_RUNTIME_DIR="$RIG_RUNTIME_DIR" \
        "$program" program-all --serials "$RUN/watch.txt" --watch --json >"$WATCH_OUT" 2>"$WATCH_ERR" &
else
    ip netns exec "$RIG_TOOL_NS" env LC_ALL=C.UTF-8 WINEPREFIX="$RIG_WINEPREFIX" \
        "$(rig_wine_run)" "$program" program-all --serials "$RUN/watch.txt" --watch --json >"$WATCH_OUT" 2>"$WATCH_ERR" &
fi
WATCH_PID=$!
RIG_BACKGROUND+=("$WATCH_PID")
units_told() { [ "$(grep -c . "$WATCH_OUT" 2>/dev/null)" -ge "$1" ]; }
# Units appear over time: two now, one later whose reset answer is slow.
rig_add_peer_addresses 3 10.97.3.20 10.97.3.21
rig_start_sim 3 watch --speaker "address=10.97.3.20,guid=e2e-watch-a,name=Watch-A" \
    --speaker "address=10.97.3.21,guid=e2e-watch-b,name=Watch-B"
rig_check "the station programs units as they appear" rig_wait_for 30 units_told 2
rig_add_peer_addresses 4 10.97.4.20
rig_start_sim 4 late --speaker "address=10.97.4.20,guid=e2e-watch-late,name=Watch-Late,fault=reset-delay:2000"
reset_sent() { rig_recorded "$RIG_ART/sim-late.record" e2e-watch-late | grep -q '^exec '; }
rig_check "the late unit's run reaches its reset" rig_wait_for 30 reset_sent
if [ "$RIG_PLATFORM" = linux ]; then
    kill -TERM "$WATCH_PID"
else
    # Wine hands a console program's SIGINT to it as Ctrl-C; the signal goes to the program
    # itself (wine-run's child), not to the wrapper that waits for it.
    station=$(pgrep -P "$WATCH_PID")
    [ -n "$station" ] && kill -INT $station || rig_log "no Windows station process under $WATCH_PID"
fi
watch_ended() { ! rig_alive "$WATCH_PID"; }
rig_wait_for 30 watch_ended
wait "$WATCH_PID"
WATCH_STATUS=$?
rig_check "stopped mid-run: the station ends with 0 (got $WATCH_STATUS)" [ "$WATCH_STATUS" = 0 ]
rig_check "stopped mid-run: one JSON line per unit, the run under way ended verified" \
    python3 - "$WATCH_OUT" <<'PY'
import json, sys
units = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
sys.exit(0 if sorted((u["guid"], u["result"]) for u in units) == [("e2e-watch-a", "verified"), ("e2e-watch-b", "verified"), ("e2e-watch-late", "verified")] else 1)
PY
rig_check "stopped mid-run: no row lost" \
    eval "[ \$(rig_record_rows '$RECORD' guid outcome | grep -c '^e2e-watch-.*,programmed$') = 3 ]"
rig_check "stopped mid-run: the late unit holds its serial" \
    eval "rig_record_rows '$RECORD' guid 'serial read back' | grep -c '^e2e-watch-late,SN-WATCH-' >/dev/null"

# ---- a pool and slots from the settings file -----------------------------------------------
rig_add_peer_addresses 5 10.97.5.20 10.97.5.21 10.97.5.22
rig_start_sim 5 pool --speaker "address=10.97.5.20,guid=e2e-pool-a,name=Pool-A" \
    --speaker "address=10.97.5.21,guid=e2e-pool-b,name=Pool-B" --speaker "address=10.97.5.22,guid=e2e-pool-c,name=Pool-C"
pool_settings() {
    printf '[pool line-e2e]\npattern = SN-P-{0000}\nfirst = 1\nlast = %s\nlow-water = 9\n\n' "$1"
    printf '[slots]\n10.97.5.22 = 1\n10.97.5.20 = 2\n10.97.5.21 = 3\n'
}
pool_settings 2 >"$RUN/KMZ700PRG.ini"
rig_cli "$RUN" program-all --pool line-e2e --time 2 --json
rig_check "a pool too short: exit 15, the document says how many are left" \
    json "$CLI_OUT" "d['exitCode'] == 15 and 'the serial pool line-e2e has 2 serial numbers left' in d['message']"
rig_check "a pool too short: nothing written to the pool's units (two reads each)" \
    eval "[ \$(rig_recorded_count '$RIG_ART/sim-pool.record' e2e-pool-a) = 2 ] && [ \$(rig_recorded_count '$RIG_ART/sim-pool.record' e2e-pool-c) = 2 ]"
pool_settings 8 >"$RUN/KMZ700PRG.ini"
rig_cli "$RUN" program-all --pool line-e2e --time 2 --json
rig_check "a pool: each unit verified with its own number of the pool, in the slot its address has" \
    json "$CLI_OUT" "sorted((u['guid'], u['slot'], u['result']) for u in d['units'] if u['guid'].startswith('e2e-pool-')) == [('e2e-pool-a', 2, 'verified'), ('e2e-pool-b', 3, 'verified'), ('e2e-pool-c', 1, 'verified')] and len({u['serial'] for u in d['units'] if u['serial']}) == len([u for u in d['units'] if u['serial']]) and all(u['serial'].startswith('SN-P-000') for u in d['units'] if u['serial'])"
rig_check "a pool: the low-water line is told" json "$CLI_OUT" "'is running low' in d.get('poolWarning', '')"
rig_check "a pool: the record's rows hold the pool's numbers and the slots" \
    eval "rig_record_rows '$RECORD' guid slot 'serial read back' | grep -c '^e2e-pool-c,1,SN-P-000[1-8]$' >/dev/null"

rig_finish
