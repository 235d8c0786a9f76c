#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Labels from the command line: a simulated label printer (a TCP listener inside the tool's
# namespace) gets, for each verified run of program and program-all, the settings' template
# filled in and escaped; a failed run prints nothing; a printer out of paper leaves the run
# verified with the reason in the record's label column and the JSON; label --serial prints
# the record's row again, byte for byte, and refuses a serial the record has not verified.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
command -v python3 >/dev/null 2>&1 || rig_skip "python3 not found"
rig_select_cli
rig_init "label-$RIG_PLATFORM"

MODEL=KMZ735TE
PRINTER_SIM="$RIG_HERE/../../tools/label-printer-sim/label_printer_sim.py"
rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.20 10.97.1.21 10.97.1.22
rig_start_sim 1 single --speaker "address=10.97.1.20,guid=e2e-label-one,name=Label^XZ~1" \
    --speaker "address=10.97.1.21,guid=e2e-label-bad,name=Label-Bad,fault=read-serial-value:" \
    --speaker "address=10.97.1.22,guid=e2e-label-paper,name=Label-Paper"
SINGLE_SIM=$RIG_SIM_PID

RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
mkdir -p "$RIG_RUNTIME_DIR" && chmod 700 "$RIG_RUNTIME_DIR"
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix
RUN=$(rig_cli_folder run)
RECORD="$RUN/KMZ700PRG-record.csv"
TEMPLATE="$RUN/unit.zpl"
printf '^XA^CI28^FO10,10^FH^FD{serial}^FS^FO10,40^FH^FD{model}^FS^FO10,70^FH^FD{guid}^FS^FO10,100^FH^FD{name}^FS^FO10,130^FH^FD{time}^FS^FO10,160^FH^FD{bench}^FS^FO10,190^FH^FD{slot}^FS^XZ' >"$TEMPLATE"
template_setting=$TEMPLATE
[ "$RIG_PLATFORM" = linux ] || template_setting="Z:$TEMPLATE"
printf '[label]\nprinter = 127.0.0.1:9100\ntemplate = %s\n' "$template_setting" >"$RUN/KMZ700PRG.ini"

PRINTER="$RIG_ART/printer"
mkdir -p "$PRINTER"
echo ready >"$PRINTER/mode"
ip netns exec "$RIG_TOOL_NS" python3 "$PRINTER_SIM" 127.0.0.1 9100 "$PRINTER" >"$RIG_ART/printer.out" 2>&1 &
RIG_BACKGROUND+=($!)
printer_ready() { grep -qx ready "$RIG_ART/printer.out"; }
rig_wait_for 15 printer_ready || rig_fail "the label printer did not get ready"
labels() { find "$PRINTER" -name '*.bin' | wc -l; }
has_labels() { [ "$(labels)" -ge "$1" ]; }

# json FILE PYTHON-EXPRESSION: the file is one JSON document d for which the expression holds.
json() {
    python3 - "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

# label_of N GUID: the printer's Nth connection got ~HS and the template filled in from the
# record's row of GUID (the bench is the host the row names), each value escaped for ZPL.
label_of() {
    python3 - "$PRINTER/$1.bin" "$RECORD" "$2" "$TEMPLATE" <<'PY'
import csv, sys
got = open(sys.argv[1], "rb").read()
rows = list(csv.reader(open(sys.argv[2], encoding="utf-8-sig", newline="")))
header, rows = rows[0], rows[1:]
row = [dict(zip(header, r)) for r in rows if dict(zip(header, r))["guid"] == sys.argv[3]][-1]
def escape(value):
    out = ""
    for b in value.encode("utf-8"):
        out += "_%02X" % b if b < 0x20 or b >= 0x7F or chr(b) in "^~_" else chr(b)
    return out
fields = {"serial": row["serial read back"], "model": row["model read back"], "guid": row["guid"],
          "name": row["name"], "time": row["time"], "bench": row["host"], "slot": row["slot"]}
text = open(sys.argv[4], encoding="utf-8").read()
for key, value in fields.items():
    text = text.replace("{%s}" % key, escape(value))
expected = b"~HS" + text.encode("utf-8")
if got != expected:
    print("       got      %r\n       expected %r" % (got, expected))
    sys.exit(1)
PY
}
label_column() { rig_record_rows "$RECORD" guid label | grep -xF -- "$1,$2" >/dev/null; }

# ---- program: a verified run prints, a failed one does not ---------------------------------
rig_cli "$RUN" program --ip 10.97.1.20 --model "$MODEL" --serial SN-LBL-1 --json
rig_check "program: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
rig_check "program: the document's label is printed" json "$CLI_OUT" "d['label'] == 'printed'"
rig_check "program: the printer got one label" rig_wait_for 10 has_labels 1
rig_check "program: the label is the template filled in, the name's ^ and ~ escaped" label_of 1 e2e-label-one
rig_check "program: the record's label column says printed" label_column e2e-label-one printed

rig_cli "$RUN" program --ip 10.97.1.21 --model "$MODEL" --serial SN-LBL-2 --json
rig_check "a failed verification: exit 9, no label in the document" \
    json "$CLI_OUT" "d['exitCode'] == 9 and d['label'] is None"
rig_check "a failed verification: nothing printed" [ "$(labels)" = 1 ]
rig_check "a failed verification: the record's label column is empty" label_column e2e-label-bad ""

# ---- a printer out of paper, and label --serial ------------------------------------------
echo paperout >"$PRINTER/mode"
rig_cli "$RUN" program --ip 10.97.1.22 --model "$MODEL" --serial SN-LBL-3 --json
rig_check "paper out: the run stays verified, exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
rig_check "paper out: the document's label gives the reason" \
    json "$CLI_OUT" "d['label'] == 'failed: the printer at 127.0.0.1:9100 reports paper out'"
rig_check "paper out: the record's label column gives it too" \
    label_column e2e-label-paper "failed: the printer at 127.0.0.1:9100 reports paper out"
rig_check "paper out: the printer was asked for its status only" \
    eval "rig_wait_for 10 has_labels 2 && [ \"\$(cat '$PRINTER/2.bin')\" = '~HS' ]"

echo ready >"$PRINTER/mode"
rig_cli "$RUN" label --serial SN-LBL-3 --json
rig_check "label --serial: exit 0 (got $CLI_STATUS), printed" json "$CLI_OUT" "d['exitCode'] == 0 and d['label'] == 'printed'"
rig_check "label --serial: the record's row printed again" \
    eval "rig_wait_for 10 has_labels 3 && label_of 3 e2e-label-paper"
rig_cli "$RUN" label --serial SN-LBL-2 --json
rig_check "label --serial of a serial never verified: exit 2 with the reason" \
    json "$CLI_OUT" "d['exitCode'] == 2 and 'has no verified run for serial number SN-LBL-2' in d['message']"
rig_check "label --serial of a serial never verified: nothing printed" [ "$(labels)" = 3 ]

# ---- program-all: each unit's label, its slot on it --------------------------------------
rig_stop_sim "$SINGLE_SIM"
rig_add_adapter 2
rig_add_peer_addresses 2 10.97.2.20 10.97.2.21
rig_start_sim 2 rack --speaker "address=10.97.2.20,guid=e2e-label-rack-a,name=Rack-A" \
    --speaker "address=10.97.2.21,guid=e2e-label-rack-b,name=Rack-B"
printf 'SN-LBL-R1\nSN-LBL-R2\n' >"$RUN/serials.txt"
rig_cli "$RUN" program-all --model "$MODEL" --serials "$RUN/serials.txt" --time 2 --json
rig_check "program-all: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
rig_check "program-all: each unit's label printed in the document" \
    json "$CLI_OUT" "sorted((u['guid'], u['label']) for u in d['units']) == [('e2e-label-rack-a', 'printed'), ('e2e-label-rack-b', 'printed')]"
rack_labels() {
    rig_wait_for 10 has_labels 5 || return 1
    # The two units print at once: either may be first.
    { label_of 4 e2e-label-rack-a && label_of 5 e2e-label-rack-b; } >/dev/null ||
        { label_of 4 e2e-label-rack-b && label_of 5 e2e-label-rack-a; }
}
rig_check "program-all: the printer got each unit's own label" rack_labels
rig_check "program-all: the record's label column says printed for both" \
    eval "label_column e2e-label-rack-a printed && label_column e2e-label-rack-b printed"

rig_finish
