#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# KMZ700PRG-cli dashboard over a serial register, in headless Chromium. Three benches' runs
# (one loudspeaker named with markup that would run script) are in the register; the
# dashboard listens on the tool namespace's own address, beyond loopback, so every request
# needs the settings' token. The page's DOM holds the benches' rows, figures and tool versions
# once its poll filled them, the hostile name shows as text and runs nothing; screenshots at a
# screen's and a phone's width are kept. The token is base64 (+, / and =): the page is opened through the
# link the tool prints. Requests for figures without the token get 401, wrong tokens are slowed,
# a foreign Host name gets 421; large ones are refused. `report` makes no table; a bench does.
# With --platform windows the dashboard is KMZ700PRG-cli.exe under Wine.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need psql curl chromium
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || rig_skip "PostgreSQL server not installed"
rig_select_cli
rig_init "dashboard-$RIG_PLATFORM"

TOKEN=e2e+dash/board=token+4711/==
HOSTILE='<img src=x onerror="document.body.dataset.pwned=1">'

rig_make_tool_ns
rig_start_register
rig_join_register 240
LISTEN=10.97.240.1:8700  # the tool namespace's end of its link to the register: not loopback
URL="http://$LISTEN"
RIG_RUNTIME_DIR="$RIG_ART/xdg-runtime"
mkdir -p "$RIG_RUNTIME_DIR" && chmod 700 "$RIG_RUNTIME_DIR"
[ "$RIG_PLATFORM" = linux ] || rig_wine_prefix

FOLDER=$(rig_cli_folder bench-dash)
printf 'dsn = corvel-register\r\nuser = corvel\r\npassword = register-test-password\r\ndashboard-token = %s\r\n' \
    "$TOKEN" >"$FOLDER/KMZ700PRG.ini"
chmod 600 "$FOLDER/KMZ700PRG.ini"
in_ns() { ip netns exec "$RIG_TOOL_NS" "$@"; }
lacks() { ! grep -q "$@"; }

# A report only reads: of an empty register it says so and makes nothing.
rig_cli "$FOLDER" report --from 2026-01-01 --to 2026-01-02 --csv
rig_check "report on an empty register: exit 1 (got $CLI_STATUS)" [ "$CLI_STATUS" = 1 ]
rig_check "report says the register has no tables yet" grep -q "it has no tables yet; a bench makes them" "$CLI_ERR"
rig_check "report made no table" \
    [ -z "$(rig_register_sql "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'kmz700%'")" ]
# A bench makes the tables as it connects (its run then finds no loudspeaker at that address),
# then the runs go in.
rig_cli "$FOLDER" program --ip 10.97.240.1 --serial SN-E2E-TABLES --time 1
rig_check "the register is at schema version 3" [ "$(rig_register_sql 'SELECT version FROM kmz700_schema')" = 3 ]
# Bench B still runs an older tool.
rig_register_sql "INSERT INTO kmz700_runs (run_id, bench, conflict, run_time, guid, name, serial_sent, outcome,
        tool_version)
    SELECT 'run-' || n, 'Bench ' || chr(65 + n % 3), '', now() - n * interval '10 seconds', 'G-' || n,
           CASE WHEN n = 0 THEN \$h\$$HOSTILE\$h\$ ELSE 'Speaker ' || n END, 'SN-' || n,
           CASE WHEN n % 4 = 3 THEN 'refused' ELSE 'programmed' END,
           CASE WHEN n % 3 = 1 THEN '0.9.0' ELSE '1.0.0' END
    FROM generate_series(0, 11) AS n" >/dev/null || rig_fail "the runs could not be put in"

PROGRAM="$FOLDER/$(basename "$CLI_BINARY")"
if [ "$RIG_PLATFORM" = linux ]; then
    in_ns env HOME="$RIG_ART" "$PROGRAM" dashboard --listen "$LISTEN" >"$RIG_ART/dashboard.out" \
        2>"$RIG_ART/dashboard.err" &
else
    in_ns env LC_ALL=C.UTF-8 WINEPREFIX="$RIG_WINEPREFIX" "$(rig_wine_run)" "$PROGRAM" dashboard --listen "$LISTEN" \
        >"$RIG_ART/dashboard.out" 2>"$RIG_ART/dashboard.err" &
fi
RIG_BACKGROUND+=($!)
listening() { in_ns curl -s -o /dev/null "$URL/" ; }
rig_wait_for 60 listening || rig_fail "the dashboard does not answer"
rig_check "listening beyond loopback prints a warning" grep -q "warning: the dashboard listens on $LISTEN" "$RIG_ART/dashboard.err"
LINK=$(grep -o "http://[^ ]*?token=[^ ]*" "$RIG_ART/dashboard.err" | tr -d '\r')
rig_check "the printed link carries the token percent-encoded" [ "$LINK" = "$URL/?token=e2e%2Bdash%2Fboard%3Dtoken%2B4711%2F%3D%3D" ]

status() { in_ns curl -s -o "$RIG_ART/body" -w '%{http_code}' "$@"; }
rig_check "without the token: 401" [ "$(status "$URL/api/line")" = 401 ]
rig_check "a wrong token: 401" [ "$(status -H "Authorization: Bearer wrong" "$URL/api/line")" = 401 ]
rig_check "with the token: 200" [ "$(status -H "Authorization: Bearer $TOKEN" "$URL/api/line")" = 200 ]
rig_check "another Host name: 421" \
    [ "$(status -H "Host: rebound.example:8700" -H "Authorization: Bearer $TOKEN" "$URL/api/line")" = 421 ]
rig_check "the document holds no password" lacks register-test-password "$RIG_ART/body"
rig_check "a large request: 413" \
    [ "$(status -H "Authorization: Bearer $TOKEN" --data-binary "@/dev/fd/3" "$URL/api/line" 3< <(head -c 20000 /dev/zero))" = 413 ]
rig_check "a long address: 414" [ "$(status -H "Authorization: Bearer $TOKEN" "$URL/api/unit?q=$(head -c 9000 /dev/zero | tr '\0' a)")" = 414 ]
rig_check "a write: 405" [ "$(status -X DELETE -H "Authorization: Bearer $TOKEN" "$URL/api/line")" = 405 ]
in_ns curl -s -D "$RIG_ART/headers" -o /dev/null "$LINK"
rig_check "the page's policy allows no inline script" \
    grep -qi "^Content-Security-Policy: default-src 'none'; script-src 'self';" "$RIG_ART/headers"
rig_check "the link's cookie is for the figures, HttpOnly, SameSite=Strict, with a lifetime" \
    grep -qi "^Set-Cookie: kmz700_token=[^;]*; Path=/api/; Max-Age=[0-9]*; HttpOnly; SameSite=Strict" "$RIG_ART/headers"

# chromium ARGS...: headless, a profile of its own, in the tool namespace.
chromium_run() {
    in_ns env HOME="$RIG_ART" timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --user-data-dir="$RIG_ART/chromium-profile" --virtual-time-budget=8000 "$@" 2>>"$RIG_ART/chromium.log"
}
filled() {
    chromium_run --dump-dom "$LINK" >"$RIG_ART/dom.html"
    grep -q 'data-updated=' "$RIG_ART/dom.html"
}
rig_wait_for 60 filled || rig_fail "the page's poll never filled it (see dom.html, chromium.log)"
for bench in "Bench A" "Bench B" "Bench C"; do
    rig_check "the DOM has a row for $bench" grep -q "<td>$bench</td>" "$RIG_ART/dom.html"
done
rig_check "the DOM shows the line's units" grep -q "Line this shift: 9 units" "$RIG_ART/dom.html"
rig_check "the DOM shows the bench on the older tool" grep -q "<td>0.9.0</td>" "$RIG_ART/dom.html"
rig_check "the DOM shows the failures by outcome" grep -q "<td>refused</td><td>3</td>" "$RIG_ART/dom.html"
rig_check "the hostile name shows as text" grep -qF '&lt;img src=x onerror="document.body.dataset.pwned=1"&gt;' \
    "$RIG_ART/dom.html"
rig_check "the hostile name ran nothing" lacks 'data-pwned' "$RIG_ART/dom.html"
rig_check "the hostile name made no element" lacks '<img' "$RIG_ART/dom.html"

chromium_run --window-size=1280,1100 --screenshot="$RIG_ART/dashboard.png" "$LINK" >/dev/null
chromium_run --window-size=390,1400 --screenshot="$RIG_ART/dashboard-phone.png" "$LINK" >/dev/null
rig_check "a screenshot is kept" [ -s "$RIG_ART/dashboard.png" ]
rig_check "a phone-width screenshot is kept" [ -s "$RIG_ART/dashboard-phone.png" ]

# A few wrong tokens cost nothing; after them the address waits, even with the right one.
for n in 1 2 3 4; do
    rig_check "wrong token $n: 401" [ "$(status -H "Authorization: Bearer wrong-$n" "$URL/api/line")" = 401 ]
done
rig_check "then the address must wait: 429" [ "$(status -H "Authorization: Bearer $TOKEN" "$URL/api/line")" = 429 ]
rig_finish
