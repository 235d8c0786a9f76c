#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The command-line program on a line with a serial register. Bench A programs a loudspeaker
# (its run's row in the register carries the tool's version); bench B, whose own record has
# never seen that serial, then asks for it for another one: the register holds it, so nothing
# is written, with --allow-used-serial too, and the message says so without offering the flag.
# The serial holds an umlaut: the register keeps it in UTF-8, as typed, on Windows too (where
# the arguments are read as UTF-16).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need psql
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || rig_skip "PostgreSQL server not installed"
rig_select_cli
rig_init "cli_register-$RIG_PLATFORM"

SERIAL=$'SN-CLIREG-\xc3\x840001'
FIRST=e2e-clireg-first
SECOND=e2e-clireg-second
SIM_RECORD="$RIG_ART/sim-speakers.record"

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.20 10.97.1.21
rig_start_sim 1 speakers --speaker "address=10.97.1.20,guid=$FIRST,name=CliReg-First" \
    --speaker "address=10.97.1.21,guid=$SECOND,name=CliReg-Second"
rig_start_register
rig_join_register 240
RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
mkdir -p "$RIG_RUNTIME_DIR" && chmod 700 "$RIG_RUNTIME_DIR"
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix

# bench NAME: a folder with the program and a settings file naming the register and the bench.
bench() {
    local folder
    folder=$(rig_cli_folder "$1")
    printf 'dsn = corvel-register\r\nuser = corvel\r\npassword = register-test-password\r\nbench = %s\r\n' "$1" \
        >"$folder/KMZ700PRG.ini"
    chmod 600 "$folder/KMZ700PRG.ini"  # it holds the password
    echo "$folder"
}
BENCH_A=$(bench bench-a)
BENCH_B=$(bench bench-b)

cli() { rig_cli "$@"; }
stderr_says() { tr -d '\r' <"$1" | grep -F -- "$2" >/dev/null; }
not_offered() { ! stderr_says "$CLI_ERR" "writes it anyway"; }
no_write_sent() { ! rig_recorded "$SIM_RECORD" "$1" | grep -F 'set {' >/dev/null; }

cli "$BENCH_A" program --guid "$FIRST" --serial "$SERIAL"
rig_check "bench A programs the first loudspeaker: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
held_by_a() { [ "$(rig_register_sql "SELECT bench FROM kmz700_serials WHERE serial = '$SERIAL'")" = bench-a ]; }
rig_check "the register holds the serial for bench A" held_by_a
cli "$BENCH_A" --version
VERSION=$(tr -d '\r' <"$CLI_OUT")
VERSION=${VERSION#KMZ700PRG-cli }
run_version() { rig_register_sql "SELECT tool_version FROM kmz700_runs WHERE serial_sent = '$SERIAL' AND bench = 'bench-a'"; }
rig_check "bench A's run in the register carries the tool's version $VERSION (got $(run_version))" \
    [ "$(run_version)" = "$VERSION" ]

for flag in "" --allow-used-serial; do
    title="bench B, the serial held in the register${flag:+, $flag}"
    # shellcheck disable=SC2086  # an empty flag is no argument
    cli "$BENCH_B" program --guid "$SECOND" --serial "$SERIAL" $flag --json
    rig_check "$title: exit code 7 (got $CLI_STATUS)" [ "$CLI_STATUS" = 7 ]
    rig_check "$title: the message says the register holds it" stderr_says "$CLI_ERR" "serial register"
    rig_check "$title: the flag is not offered" not_offered
    rig_check "$title: a failure document" \
        python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(d["exitCode"] != 7)' "$CLI_OUT"
    rig_check "$title: nothing was written" no_write_sent "$SECOND"
done

# The password: kept from everyone else on Linux, encrypted for the account on Windows.
if [ "$RIG_PLATFORM" = linux ]; then
    chmod 644 "$BENCH_B/KMZ700PRG.ini"
    cli "$BENCH_B" program --guid "$SECOND" --serial SN-CLIREG-0002
    rig_check "settings holding the password that others can read: exit 12 (got $CLI_STATUS)" [ "$CLI_STATUS" = 12 ]
    rig_check "settings others can read: the fix is named" stderr_says "$CLI_ERR" "chmod 600 "
    rig_check "settings others can read: nothing was written" no_write_sent "$SECOND"
    chmod 600 "$BENCH_B/KMZ700PRG.ini"
    cli "$BENCH_B" set-password </dev/null
    rig_check "set-password on Linux: exit 2 (got $CLI_STATUS)" [ "$CLI_STATUS" = 2 ]
    rig_check "set-password on Linux: says it is for Windows" stderr_says "$CLI_ERR" "set-password is for Windows"
else
    rig_check "a password in clear: a warning on standard error" \
        stderr_says "$RIG_ART/cli-1.err" "password is stored in clear in"
    BENCH_C=$(bench bench-c)
    cli "$BENCH_C" set-password <<<"register-test-password"
    rig_check "set-password: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
    protected_only() {
        tr -d '\r' <"$BENCH_C/KMZ700PRG.ini" | grep -E '^password-protected = [A-Za-z0-9+/]+=*$' >/dev/null &&
            ! grep -E '^password *=' "$BENCH_C/KMZ700PRG.ini" >/dev/null && grep -F 'bench = bench-c' "$BENCH_C/KMZ700PRG.ini" >/dev/null
    }
    rig_check "set-password: the settings keep the protected password only, other lines kept" protected_only
    cli "$BENCH_C" program --guid "$SECOND" --serial SN-CLIREG-0002
    rig_check "the protected password logs in: exit 0 (got $CLI_STATUS)" [ "$CLI_STATUS" = 0 ]
    held_by_c() { [ "$(rig_register_sql "SELECT bench FROM kmz700_serials WHERE serial = 'SN-CLIREG-0002'")" = bench-c ]; }
    rig_check "the protected password logs in: the register holds the serial for bench C" held_by_c
    no_clear_warning() { ! stderr_says "$CLI_ERR" "stored in clear"; }
    rig_check "the protected password: no warning of a clear one" no_clear_warning
fi

# The password is in the settings files only: in no log, record, journal or output of the runs.
password_nowhere_else() {
    [ -s "$BENCH_A/KMZ700PRG-cli.log" ] && [ -s "$BENCH_A/KMZ700PRG-record.csv" ] &&
        ! grep -rlaF --exclude=KMZ700PRG.ini register-test-password "$RIG_ART"/bench-* "$RIG_ART"/cli-*.out \
            "$RIG_ART"/cli-*.err
}
rig_check "the password is in no file the tool wrote nor in its output" password_nowhere_else

rig_finish
