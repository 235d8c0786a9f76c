#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The line's serial register through a shift with an outage, on one bench driven by real
# input. A loudspeaker is programmed with the register up. The server is stopped while the
# next one's Confirm dialog is open; Yes: the run goes on, its reservation waits in the
# journal and the menu bar says the register can't be reached. A third one is programmed while
# it is down. The server comes back while this bench can't reach it yet, and another bench
# takes the third serial first; then the link returns: the waiting entries go in, the second
# run's as if nothing had happened, the third as a conflict on screen and in the log. The
# register then holds every run once. Last, with a wrong password in the settings file, a
# fourth loudspeaker is programmed: the message says the login was refused without showing
# the password, and the local record has the run.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo psql
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || rig_skip "PostgreSQL server not installed"
rig_need_probe
if [ "$RIG_PLATFORM" = windows ]; then rig_init "register_outage-$RIG_PLATFORM" 330; else rig_init "register_outage-$RIG_PLATFORM" 200; fi

MODEL=KMZ735TE
BENCH="Bench E2E"
WRONG_PASSWORD=wrong-Passw0rd-e2e
GUIDS=(e2e-reg-1 e2e-reg-2 e2e-reg-3 e2e-reg-4)
NAMES=(Reg-One Reg-Two Reg-Three Reg-Four)
SERIALS=(SN-REG-0001 SN-REG-0002 SN-REG-0003 SN-REG-0004)
SIM_RECORD="$RIG_ART/sim-speakers.record"
RUN="$RIG_ART/run"
RECORD="$RUN/KMZ700PRG-record.csv"
JOURNAL="$RUN/KMZ700PRG-register.journal"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.20 10.97.1.21 10.97.1.22 10.97.1.23
sims=()
for i in 0 1 2 3; do sims+=(--speaker "address=10.97.1.2$i,guid=${GUIDS[i]},name=${NAMES[i]}"); done
rig_start_sim 1 speakers "${sims[@]}"
rig_start_register
rig_join_register 240
rig_start_xvfb

mkdir -p "$RUN"
settings() {
    printf 'dsn = corvel-register\r\nuser = corvel\r\npassword = %s\r\nbench = %s\r\n' "$1" "$BENCH" >"$RUN/KMZ700PRG.ini"
    chmod 600 "$RUN/KMZ700PRG.ini"  # it holds the password
}
start_and_find() {
    rig_start_tool run
    rig_wait_window
    rig_wait_for 30 rig_has_guids "${GUIDS[@]}" || rig_fail "the loudspeakers were not listed within 30 s"
    sleep 0.5
    drive_find_client
}
speakers() {
    local guid i
    while read -r guid; do
        for i in 0 1 2 3; do [ "$guid" != "${GUIDS[i]}" ] || echo "$guid=${NAMES[i]}"; done
    done < <(rig_first_seen_guids)
}
# open_dialog I [PROBE-ARGS]: ticks loudspeaker I, enters model and serial, Program: the
# Confirm dialog is open.
open_dialog() {
    local i=$1 before
    shift
    mapfile -t listed < <(speakers)
    drive_probe "$DRIVE_FONT" "${NAMES[i]}" "$MODEL" "${SERIALS[i]}" "${listed[@]}"
    # The dialog's register line moves Yes: the probe lays it out with the same line.
    if [ $# -gt 0 ]; then
        local entry args=()
        for entry in "${listed[@]}"; do args+=(--speaker "$entry"); done
        drive_run_probe --font "$DRIVE_FONT" --tick "${NAMES[i]}" --model "$MODEL" --serial "${SERIALS[i]}" "$@" "${args[@]}"
    fi
    before=$(rig_recorded_count "$SIM_RECORD" "${GUIDS[i]}")
    drive_click checkbox
    rig_wait_for 10 rig_record_has "$SIM_RECORD" "${GUIDS[i]}" $((before + 2)) || rig_fail "ticking ${NAMES[i]} did not bring the two reads"
    sleep 0.3
    drive_click model_combo
    drive_click model_item
    drive_click serial
    drive_type "${SERIALS[i]}"
    drive_click program
    # The dialog asks the register once (up to about a second when it can't be reached).
    sleep 2.5
}
# press_yes I: Yes in the open dialog; waits for the whole run on loudspeaker I.
press_yes() {
    local i=$1
    drive_click yes
    if ! rig_wait_for 25 rig_record_has "$SIM_RECORD" "${GUIDS[i]}" 7; then
        rig_screenshot "no-run-${NAMES[i]}"
        rig_fail "the run on ${NAMES[i]} did not bring its lines"
    fi
}
sql() { rig_register_sql "$1" 2>>"$RIG_ART/psql.err"; }
serial_state() { [ "$(sql "SELECT guid || '|' || bench || '|' || state FROM kmz700_serials WHERE serial = '$1'")" = "$2" ]; }
journal_gone() { [ ! -e "$JOURNAL" ]; }
# This bench's way to the register, cut and mended.
cut_register() { ip -n "$RIG_TOOL_NS" route del "$RIG_REGISTER_ADDRESS/32"; }
mend_register() { ip -n "$RIG_TOOL_NS" route add "$RIG_REGISTER_ADDRESS/32" via 10.97.240.2 dev reg240; }
pg() { ip netns exec "$RIG_REGISTER_NS" "$RIG_HERE/../../scripts/pg-scratch" "$1" "$RIG_REGISTER_DIR" >>"$RIG_ART/pg-scratch.log" 2>&1; }

# ---- the register up ------------------------------------------------------------------
settings register-test-password
start_and_find
rig_wait_for 15 rig_has_log "Serial register reached" || rig_log "the log does not say the register was reached"
open_dialog 0
press_yes 0
rig_wait_for 15 serial_state "${SERIALS[0]}" "${GUIDS[0]}|$BENCH|verified" || rig_log "the first run's serial is not verified in the register"

# ---- stopped mid-shift ----------------------------------------------------------------
open_dialog 1
pg halt || rig_fail "the register's server did not stop"
rig_log "register server stopped"
press_yes 1
rig_wait_for 10 rig_has_log "Serial register: 08" || rig_log "no lost connection in the log"
open_dialog 2 --register unreachable
press_yes 2
sleep 1
rig_screenshot 1-register-down
cp "$JOURNAL" "$RIG_ART/journal-while-down" 2>/dev/null

# ---- back, after another bench took the third serial ----------------------------------
cut_register
pg resume || rig_fail "the register's server did not start again"
rig_log "register server started again; this bench's link still down"
sql "INSERT INTO kmz700_serials (serial, guid, name, model, bench, state, run_id, reserved_at, updated_at)
     VALUES ('${SERIALS[2]}', 'e2e-other-guid', 'Other-Unit', '$MODEL', 'Bench Other', 'verified', 'e2e-other-run',
             '2026-12-17T07:00:00+00:00', '2026-12-17T07:00:00+00:00')" || rig_fail "the other bench's reservation failed"
mend_register
DELIVERED=0
rig_wait_for 40 journal_gone && DELIVERED=1
rig_wait_for 10 rig_has_log "Serial register conflict: serial ${SERIALS[2]}" || rig_log "no conflict line in the log"
sleep 1
rig_screenshot 2-register-back-conflict
rig_close_tool
FIRST_STATUS=$RIG_TOOL_STATUS
cp "$RIG_TOOL_LOG" "$RIG_ART/KMZ700PRG-shift.log" 2>/dev/null

# ---- a wrong password -------------------------------------------------------------------
settings "$WRONG_PASSWORD"
start_and_find
rig_wait_for 20 rig_has_log 'password authentication failed for user "corvel"' || rig_log "the log does not name the failed login"
open_dialog 3 --register unreachable
press_yes 3
sleep 1
rig_screenshot 3-wrong-password
rig_wait_for 10 rig_record_holds "$RECORD" "${GUIDS[3]},${SERIALS[3]},verified,programmed" || rig_log "the fourth run is not in the record"
rig_close_tool
LAST_STATUS=$RIG_TOOL_STATUS

# ---- checks -------------------------------------------------------------------------
sql "SELECT serial || '|' || guid || '|' || bench || '|' || state FROM kmz700_serials WHERE serial LIKE 'SN-REG-%' ORDER BY serial" \
    >"$RIG_ART/register-serials.txt"
sql "SELECT guid || '|' || serial_sent || '|' || serial_result || '|' || outcome || '|' || (conflict IS NOT NULL AND conflict <> '')
     FROM kmz700_runs ORDER BY guid, run_time" >"$RIG_ART/register-runs.txt"
expected_serials() {
    printf '%s\n' "${SERIALS[0]}|${GUIDS[0]}|$BENCH|verified" "${SERIALS[1]}|${GUIDS[1]}|$BENCH|verified" \
        "${SERIALS[2]}|e2e-other-guid|Bench Other|verified"
}
expected_runs() {
    printf '%s\n' "${GUIDS[0]}|${SERIALS[0]}|verified|programmed|false" "${GUIDS[1]}|${SERIALS[1]}|verified|programmed|false" \
        "${GUIDS[2]}|${SERIALS[2]}|verified|programmed|true"
}
same() {
    if ! cmp -s <("$1") "$2"; then
        diff <("$1") "$2" | sed 's/^/       /'
        return 1
    fi
}
shift_log() { tr -d "\r" <"$RIG_ART/KMZ700PRG-shift.log" || true; }  # grep -q may end tr early
down_notice() { shift_log | grep -qE "ERROR\| Serial register: 08[0-9A-Z]{3}: "; }
conflict_names_holder() { shift_log | grep -F "Serial register conflict: serial ${SERIALS[2]}" | grep -qF "Bench Other"; }
waited_in_journal() { grep -qF "${SERIALS[1]}" "$RIG_ART/journal-while-down" && grep -qF "${SERIALS[2]}" "$RIG_ART/journal-while-down"; }
# psqlODBC reports a refused password as a failed connection (08001) with the server's text.
refused_clearly() { rig_has_log 'password authentication failed for user "corvel"'; }
password_hidden() {
    ! grep -rqF -- "$WRONG_PASSWORD" "$RUN"/*.log "$RIG_ART"/run.out "$RIG_ART/KMZ700PRG-shift.log" 2>/dev/null
}
fourth_not_registered() { [ -z "$(sql "SELECT serial FROM kmz700_serials WHERE serial = '${SERIALS[3]}'")" ]; }
got_only_its_serial() {
    local i
    for i in 0 1 2 3; do
        rig_run_lines "$MODEL" "${SERIALS[i]}"
        [ "$(rig_recorded "$SIM_RECORD" "${GUIDS[i]}" | tail -n 7)" = "$(printf '%s\n' "${RIG_RUN_LINES[@]}")" ] || return 1
    done
}

rig_check "each loudspeaker received its whole run with its own serial" got_only_its_serial
rig_check "the stopped server was noticed (a lost connection in the log)" down_notice
rig_check "the runs made while it was down waited in the journal" waited_in_journal
rig_check "the waiting entries went in once the register was back" [ "$DELIVERED" = 1 ]
rig_check "the register holds each serial once, the third as the other bench's" same expected_serials "$RIG_ART/register-serials.txt"
rig_check "the register holds each run once, the third marked as a conflict" same expected_runs "$RIG_ART/register-runs.txt"
rig_check "the conflict is in the log and names the bench that holds the serial" conflict_names_holder
rig_check "a wrong password: the log says the password was refused" refused_clearly
rig_check "a wrong password: the password is in no log or output" password_hidden
rig_check "a wrong password: the local record has the run" rig_record_holds "$RECORD" "${GUIDS[3]},${SERIALS[3]},verified,programmed"
rig_check "a wrong password: nothing reached the register" fourth_not_registered
both_zero() { [ "$FIRST_STATUS" = 0 ] && [ "$LAST_STATUS" = 0 ]; }
rig_check "exit status 0 after both closes (got $FIRST_STATUS, $LAST_STATUS)" both_zero
cp "$RECORD" "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
