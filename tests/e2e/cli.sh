#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The command-line program as a test station's script uses it: list in text and JSON, read,
# program a fresh loudspeaker (by guid and by IP), and one run for each kind of failure the
# simulator can bring about, each ending with its own exit code and, with --json, one
# document that a JSON parser takes. Last, a run while the window is open is refused.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
command -v python3 >/dev/null 2>&1 || rig_skip "python3 not found"
rig_select_cli
# Some thirty runs of the command line, each a Wine start on Windows: more than the default.
if [ "$RIG_PLATFORM" = windows ]; then rig_init "cli-$RIG_PLATFORM" 420; else rig_init "cli-$RIG_PLATFORM" 180; fi

MODEL=KMZ735TE
SIM_RECORD="$RIG_ART/sim-speakers.record"
# guid|name|address|simulator options
SPEAKERS=(
    "e2e-cli-fresh|Cli-Fresh|10.97.1.20|"
    "e2e-cli-byip|Cli-ByIp|10.97.1.21|"
    "e2e-cli-done|Cli-Done|10.97.1.22|,model=KMZ731TE,serial=SN-OLD-1"
    "e2e-cli-dup|Cli-Dup|10.97.1.23|"
    "e2e-cli-silent|Cli-Silent|10.97.1.24|,fault=read-model-silent"
    "e2e-cli-refuse|Cli-Refuse|10.97.1.25|,fault=write-serial-refuse"
    "e2e-cli-mismatch|Cli-Mismatch|10.97.1.26|,fault=read-serial-value:"
    "e2e-cli-drop|Cli-Drop|10.97.1.27|,fault=reset-close"
    "e2e-cli-lost|Cli-Lost|10.97.1.28|,fault=write-model-silent"
    "e2e-cli-record|Cli-Record|10.97.1.29|"
    "e2e-cli-closed|Cli-Closed|10.97.1.30|,fault=refuse-connect"
    "e2e-cli-umlaut|Cli-Umlaut|10.97.1.32|"
    "e2e-cli-null|Cli-Null|10.97.1.33|,fault=read-serial-null"
    "e2e-cli-after|Cli-After|10.97.1.34|"
)
sim_args=()
addresses=()
for entry in "${SPEAKERS[@]}"; do
    IFS='|' read -r guid name address extra <<<"$entry"
    sim_args+=(--speaker "address=$address,guid=$guid,name=$name$extra")
    addresses+=("$address")
done
# A loudspeaker whose name holds a byte that is not UTF-8, a tab and a line feed; as the plain
# list shows it (U+FFFD and the control characters' pictures).
ODD_GUID=e2e-cli-odd
ODD_NAME=$'Odd\xff\tName\nTwo'
ODD_ADDRESS=10.97.1.31
ODD_LISTED=$'Odd\xef\xbf\xbd\xe2\x90\x89Name\xe2\x90\x8aTwo'
sim_args+=(--speaker "address=$ODD_ADDRESS,guid=$ODD_GUID,name=$ODD_NAME")
addresses+=("$ODD_ADDRESS")
# Serial numbers beyond ASCII, typed on the command line.
SERIAL_A=$'SN-\xc3\x841'
SERIAL_O=$'SN-\xc3\x961'

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 "${addresses[@]}"
rig_start_sim 1 speakers "${sim_args[@]}"

# The window's session: the guard lives in XDG_RUNTIME_DIR on Linux and in the Wine server
# of the prefix on Windows.
RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
mkdir -p "$RIG_RUNTIME_DIR" && chmod 700 "$RIG_RUNTIME_DIR"
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix

RUN=$(rig_cli_folder run)
# The window's log beside it must never be emptied by a command-line run.
printf 'the window wrote this\n' >"$RUN/KMZ700PRG.log"
RUN_RECORD="$RUN/KMZ700PRG-record.csv"

cli() { rig_cli "$@"; }

# json FILE PYTHON-EXPRESSION: the file is one JSON document d for which the expression holds.
json() {
    python3 - "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
# The run's document is a failure document: never one that claims success.
failure_document() { json "$1" "d['exitCode'] == $2 and d['outcome'] != 'ok' and d['message'] != ''"; }
lines_from() { grep -c -P "^\Q$1\E\t" "$SIM_RECORD" 2>/dev/null || true; }
sent_lines() { [ "$(lines_from "$1")" = "$2" ]; }
stderr_says() { tr -d '\r' <"$1" | grep -qF -- "$2"; }
one_line() { [ "$(tr -d '\r' <"$1" | grep -c .)" = 1 ]; }

# ---- usage and help ------------------------------------------------------------------
cli "$RUN" program --guid e2e-cli-fresh --serial SN-X --bogus
rig_check "a wrong option: usage exit code 2" [ "$CLI_STATUS" = 2 ]
rig_check "a wrong option: one line on standard error naming it" eval "one_line '$CLI_ERR' && stderr_says '$CLI_ERR' --bogus"
rig_check "a wrong option: nothing on standard output" [ ! -s "$CLI_OUT" ]
cli "$RUN" list --time fast --json
rig_check "a wrong value with --json: exit code 2 and a failure document" \
    eval "[ $CLI_STATUS = 2 ] && failure_document '$CLI_OUT' 2"
cli "$RUN" --help
help_lists() { grep -qF -- '--allow-used-serial' "$CLI_OUT.txt" && grep -qE '^ +11  ' "$CLI_OUT.txt"; }
rig_check "--help: exit 0, the options and the exit codes" eval "[ $CLI_STATUS = 0 ] && help_lists"

# ---- list -----------------------------------------------------------------------------
expected_list() {
    for entry in "${SPEAKERS[@]}"; do
        IFS='|' read -r guid name address _ <<<"$entry"
        printf '%s\t%s\t%s\n' "$guid" "$name" "$address"
    done
    printf '%s\t%s\t%s\n' "$ODD_GUID" "$ODD_LISTED" "$ODD_ADDRESS"
}
cli "$RUN" list
LIST_STATUS=$CLI_STATUS
sort "$CLI_OUT.txt" >"$RIG_ART/list-text"
list_exact() {
    if ! cmp -s <(expected_list | sort) "$RIG_ART/list-text"; then
        diff <(expected_list | sort) "$RIG_ART/list-text" | sed 's/^/       /'
        return 1
    fi
}
rig_check "list: exit 0" [ "$LIST_STATUS" = 0 ]
rig_check "list: exactly the simulator's loudspeakers, guid, name and IP, one a line" list_exact
cli "$RUN" list --json --time 1
LIST_JSON=$CLI_OUT
# The document carries the odd name as it is, but for U+FFFD in place of its invalid byte.
expected_list | ODD_GUID=$ODD_GUID ODD_NAME=$ODD_NAME python3 -c '
import json, os, sys
odd = os.environb[b"ODD_NAME"].decode("utf-8", "replace")
rows = [line.rstrip("\n").split("\t") for line in sys.stdin.buffer.read().decode("utf-8").splitlines(True)]
print(json.dumps(sorted([g, odd if g == os.environ["ODD_GUID"] else n, a] for g, n, a in rows)))' \
    >"$RIG_ART/list-expected.json"
rig_check "list --json: exit 0, one document with exactly the simulator's loudspeakers" \
    json "$LIST_JSON" "d['exitCode'] == 0 and d['outcome'] == 'ok' and d['job'] == 'list' and sorted([s['guid'], s['name'], s['ip']] for s in d['loudspeakers']) == json.load(open('$RIG_ART/list-expected.json'))"

# ---- program a fresh loudspeaker ---------------------------------------------------------
cli "$RUN" program --guid e2e-cli-fresh --model "$MODEL" --serial SN-CLI-0001 --json
FRESH_STATUS=$CLI_STATUS
FRESH_JSON=$CLI_OUT
FRESH_MS=$CLI_MS
rig_run_lines "$MODEL" SN-CLI-0001
grep -P '^e2e-cli-fresh\t' "$SIM_RECORD" >"$RIG_ART/fresh.record"
rig_check "program a fresh unit: exit 0 (${FRESH_MS} ms)" [ "$FRESH_STATUS" = 0 ]
rig_check "program a fresh unit: the seven lines byte for byte" rig_record_exact e2e-cli-fresh "$RIG_ART/fresh.record"
rig_check "program a fresh unit: the document says sent, read back and verified for each value" \
    json "$FRESH_JSON" "d['outcome'] == 'ok' and d['loudspeaker']['guid'] == 'e2e-cli-fresh' and [(v['value'], v['asked'], v['sent'], v['readBack'], v['result']) for v in d['values']] == [('model', '$MODEL', True, '$MODEL', 'verified'), ('serial', 'SN-CLI-0001', True, 'SN-CLI-0001', 'verified')] and d['record']['outcome'] == 'recorded'"
rig_check "program a fresh unit: its row in the production record" \
    rig_record_holds "$RUN_RECORD" "e2e-cli-fresh,SN-CLI-0001,verified,programmed"
# The account the program ran as (Linux: this shell's; Windows: Wine's name for it).
same_user() {
    local user
    user=$(rig_record_rows "$RUN_RECORD" guid user | grep '^e2e-cli-fresh,' | cut -d, -f2-)
    [ -n "$user" ] && { [ "$RIG_PLATFORM" != linux ] || [ "$user" = "$(id -un)" ]; } &&
        USER_NAME=$user json "$FRESH_JSON" "d['user'] == __import__('os').environ['USER_NAME']"
}
rig_check "program a fresh unit: the document and the row name the same user" same_user
cli_log_has() { tr -d '\r' <"$RUN/KMZ700PRG-cli.log" | grep -qF -- "$1"; }
rig_check "program a fresh unit: the command exchange in KMZ700PRG-cli.log" \
    cli_log_has 'Send message ::  set {"format":"string","path":"/configuration/device/serialnumber","value":"SN-CLI-0001"} '
rig_check "program a fresh unit: the message log's lines on standard error" stderr_says "$CLI_ERR" "Device: Cli-Fresh"

cli "$RUN" program --ip 10.97.1.21 --serial SN-CLI-0002
BYIP_MS=$CLI_MS
rig_check "program by IP: exit 0, the guid from the loudspeaker itself in the record (${BYIP_MS} ms)" \
    eval "[ $CLI_STATUS = 0 ] && rig_record_holds '$RUN_RECORD' 'e2e-cli-byip,SN-CLI-0002,verified,programmed'"
rig_check "program by IP: each value's result on standard output" \
    grep -qxP 'serial\tSN-CLI-0002\tverified' "$CLI_OUT.txt"

cli "$RUN" read --ip 10.97.1.22 --json
rig_check "read by IP: exit 0 with model and serial" \
    json "$CLI_OUT" "d['exitCode'] == 0 and d['model'] == 'KMZ731TE' and d['serial'] == 'SN-OLD-1' and d['loudspeaker']['guid'] == 'e2e-cli-done'"
cli "$RUN" read --guid e2e-cli-done
rig_check "read by guid: model and serial on standard output" \
    eval "[ $CLI_STATUS = 0 ] && grep -qxP 'model\tKMZ731TE' '$CLI_OUT.txt' && grep -qxP 'serial\tSN-OLD-1' '$CLI_OUT.txt'"

# ---- text beyond ASCII -------------------------------------------------------------------
# The serial reaches the loudspeaker, the record and the document as the UTF-8 typed; the
# odd name comes back in valid UTF-8.
serial_write() { printf 'set {"format":"string","path":"/configuration/device/serialnumber","value":"%s"} \\n' "$1"; }
wrote_serial() { rig_recorded "$SIM_RECORD" "$1" | grep -xF -- "$(serial_write "$2")" >/dev/null; }
cli "$RUN" program --guid "$ODD_GUID" --serial "$SERIAL_A" --json
ODD_STATUS=$CLI_STATUS
ODD_JSON=$CLI_OUT
rig_check "a serial with an umlaut: exit 0 (got $ODD_STATUS)" [ "$ODD_STATUS" = 0 ]
rig_check "a serial with an umlaut: the loudspeaker received it in UTF-8" wrote_serial "$ODD_GUID" "$SERIAL_A"
rig_check "a serial with an umlaut: the record holds it" \
    rig_record_holds "$RUN_RECORD" "$ODD_GUID,$SERIAL_A,verified,programmed"
rig_check "a serial with an umlaut: the document names it, and the odd name with U+FFFD" \
    env ODD_NAME="$ODD_NAME" SERIAL_A="$SERIAL_A" python3 -c '
import json, os, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
serial = os.environb[b"SERIAL_A"].decode("utf-8")
values = [(v["asked"], v["readBack"], v["result"]) for v in d["values"]]
sys.exit(0 if d["loudspeaker"]["name"] == os.environb[b"ODD_NAME"].decode("utf-8", "replace")
         and values == [(serial, serial, "verified")] else 1)' \
    "$ODD_JSON"
cli "$RUN" program --guid e2e-cli-umlaut --serial "$SERIAL_O"
rig_check "a serial differing only in its umlaut is another serial: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
rig_check "a serial differing only in its umlaut: the loudspeaker received it in UTF-8" \
    wrote_serial e2e-cli-umlaut "$SERIAL_O"
rig_check "a serial differing only in its umlaut: its own row in the record" \
    rig_record_holds "$RUN_RECORD" "e2e-cli-umlaut,$SERIAL_O,verified,programmed"
cli "$RUN" read --guid "$ODD_GUID"
read_shows_serial() { [ "$CLI_STATUS" = 0 ] && grep -qxF -- "$(printf 'serial\t%s' "$SERIAL_A")" "$CLI_OUT.txt"; }
rig_check "read the odd loudspeaker: the serial in UTF-8 on standard output" read_shows_serial

# ---- one run per failure ---------------------------------------------------------------
# case TITLE CODE GUID LINES-SENT ARGS...: the exit code, a failure document, and how many
# lines the loudspeaker received in all.
failure_case() {
    local title=$1 code=$2 guid=$3 lines=$4
    shift 4
    cli "$RUN" "$@" --json
    rig_check "$title: exit code $code (got $CLI_STATUS)" [ "$CLI_STATUS" = "$code" ]
    rig_check "$title: a failure document" failure_document "$CLI_OUT" "$code"
    [ -z "$guid" ] || rig_check "$title: the loudspeaker received $lines lines (got $(lines_from "$guid"))" \
        sent_lines "$guid" "$lines"
}
failure_case "unknown guid" 4 "" 0 read --guid e2e-cli-nobody --time 0.5
failure_case "nobody at the IP" 4 "" 0 read --ip 10.97.1.99 --time 0.5
failure_case "guid and IP disagree" 4 e2e-cli-fresh 7 read --ip 10.97.1.22 --guid e2e-cli-fresh
failure_case "connection refused" 5 "" 0 read --guid e2e-cli-closed
failure_case "silent loudspeaker" 5 e2e-cli-silent 2 program --guid e2e-cli-silent --serial SN-CLI-0005
failure_case "programmed unit" 6 e2e-cli-done 6 program --guid e2e-cli-done --model "$MODEL" --serial SN-CLI-0006
rig_check "programmed unit: the value already set named" stderr_says "$CLI_ERR" "already set (SN-OLD-1)"
failure_case "duplicate serial" 7 e2e-cli-dup 2 program --guid e2e-cli-dup --serial SN-CLI-0001
rig_check "duplicate serial: the unit it went into named" stderr_says "$CLI_ERR" "e2e-cli-fresh"
rig_check "duplicate serial: the flag that writes it anyway named" \
    stderr_says "$CLI_ERR" "(--allow-used-serial writes it anyway)"
rig_check "duplicate serial: the document names it" json "$CLI_OUT" "d['serialUsedBy']['guid'] == 'e2e-cli-fresh'"
failure_case "refusal" 8 e2e-cli-refuse 6 program --guid e2e-cli-refuse --model "$MODEL" --serial SN-CLI-0008
rig_check "refusal: the document shows the model verified and the serial refused" \
    json "$CLI_OUT" "[v['result'] for v in d['values']] == ['verified', 'refused'] and d['record']['outcome'] == 'recorded'"
failure_case "mismatch" 9 e2e-cli-mismatch 5 program --guid e2e-cli-mismatch --serial SN-CLI-0009
rig_check "mismatch: the row says failed verification" \
    rig_record_holds "$RUN_RECORD" "e2e-cli-mismatch,SN-CLI-0009,failed verification,failed verification"
# A read-back with no value says nothing of what the unit stored: the serial stays held.
failure_case "read-back without a value" 9 e2e-cli-null 5 program --guid e2e-cli-null --serial SN-CLI-0014
rig_check "read-back without a value: the row says not read back" \
    rig_record_holds "$RUN_RECORD" "e2e-cli-null,SN-CLI-0014,not read back,failed verification"
failure_case "a serial not disproved, for another unit" 7 e2e-cli-after 2 \
    program --guid e2e-cli-after --serial SN-CLI-0014
failure_case "drop during the run" 10 e2e-cli-drop 5 program --guid e2e-cli-drop --model "$MODEL" --serial SN-CLI-0010
rig_check "drop: the row says stopped" \
    rig_record_holds "$RUN_RECORD" "e2e-cli-drop,SN-CLI-0010,not read back,stopped"
failure_case "silent write" 10 e2e-cli-lost 3 program --guid e2e-cli-lost --model "$MODEL" --serial SN-CLI-0011

# The record's journal can't be made (a folder holds its name): nothing may be written.
RECORD_RUN=$(rig_cli_folder run-record)
mkdir -p "$RECORD_RUN/KMZ700PRG-record.journal"
cli "$RECORD_RUN" program --guid e2e-cli-record --serial SN-CLI-0012 --json
rig_check "record can't take the run: exit code 11 (got $CLI_STATUS)" [ "$CLI_STATUS" = 11 ]
rig_check "record can't take the run: a failure document" failure_document "$CLI_OUT" 11
rig_check "record can't take the run: nothing was written" \
    eval "[ \"\$(grep -P '^e2e-cli-record\t' '$SIM_RECORD' | grep -cP '\\tset ')\" = 0 ]"

rig_check "the window's log beside the program was not touched" \
    eval "[ \"\$(cat '$RUN/KMZ700PRG.log')\" = 'the window wrote this' ]"

# ---- the window is open ----------------------------------------------------------------
rig_start_xvfb
rig_start_tool window
rig_wait_window
if [ "$RIG_PLATFORM" = linux ]; then
    cli "$RUN" program --guid e2e-cli-byip --serial SN-CLI-0013 --json
else
    # Joins the window's Wine server (wine-run would restart it and end the window).
    wine=$(command -v /usr/lib/wine/wine64 wine64 wine 2>/dev/null | head -n1)
    RIG_CLI_N=$((RIG_CLI_N + 1))
    CLI_OUT="$RIG_ART/cli-$RIG_CLI_N.out"
    CLI_ERR="$RIG_ART/cli-$RIG_CLI_N.err"
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
        WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' \
        "$wine" "$RUN/$(basename "$CLI_BINARY")" program --guid e2e-cli-byip --serial SN-CLI-0013 --json \
        >"$CLI_OUT" 2>"$CLI_ERR"
    CLI_STATUS=$?
fi
rig_check "while the window is open: exit code 3 (got $CLI_STATUS)" [ "$CLI_STATUS" = 3 ]
rig_check "while the window is open: one line naming the running window" \
    eval "one_line '$CLI_ERR' && stderr_says '$CLI_ERR' 'the window of $RIG_TITLE is running'"
rig_check "while the window is open: a failure document" failure_document "$CLI_OUT" 3
rig_check "while the window is open: nothing sent by the command line" \
    eval "[ \"\$(grep -P '^e2e-cli-byip\t' '$SIM_RECORD' | grep -cP '\\tset ')\" = 1 ]"
rig_close_tool

# Every document printed, failures and the odd name included, is one JSON text a strict
# parser takes (valid UTF-8 throughout).
strict_documents() {
    local args out bad=0
    for args in "$RIG_ART"/cli-*.args; do
        grep -qF -- --json "$args" || continue
        out=${args%.args}.out
        if ! python3 -c 'import json, sys; json.load(sys.stdin)' <"$out" 2>"$out.parse"; then
            rig_log "not a strict JSON document: $out: $(tail -n 1 "$out.parse")"
            bad=1
        fi
    done
    return "$bad"
}
rig_check "every --json run printed one document a strict JSON parser takes" strict_documents

echo "cli program times: by guid ${FRESH_MS} ms, by IP ${BYIP_MS} ms" | tee "$RIG_ART/times"
rig_finish
