#!/usr/bin/env bash
# The checks are text that check() evaluates.
# shellcheck disable=SC2016,SC2034

# The MES reporting's test broker (scripts/mq-scratch) and its reader (support/cfx_consume.py):
# messages published to the exchange are read back from the queue, in order, as text; one left
# there outlives an outage (halt, resume); a wrong password is refused; nothing of the node
# listens beyond its address, and after stop nothing of it runs or listens and its folder is gone.
#   loopback   on 127.0.0.1 with TLS: by localhost with the broker's CA it connects, by
#              127.0.0.1 (a name the certificate lacks) or with another CA it does not
#   namespace  on an address in a network namespace of the test's own (root only)
set -uo pipefail
CASE=${1:?loopback or namespace}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MQ=$ROOT/scripts/mq-scratch
CONSUME=$ROOT/tests/support/cfx_consume.py

[ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || { echo "needs rabbitmq-server"; exit 77; }
/usr/bin/python3 -c 'import proton' 2>/dev/null || { echo "needs python3-qpid-proton"; exit 77; }

DIR=$(mktemp -d /tmp/corvel-mq-test.XXXXXX)
NS=
IN_NS=()
case $CASE in
loopback)
    ADDRESS=127.0.0.1 TLS=--tls
    ;;
namespace)
    [ "$(id -u)" -eq 0 ] || { echo "needs root for a network namespace of its own"; rm -rf "$DIR"; exit 77; }
    NS=corvel-mq-$$ ADDRESS=10.97.251.1 TLS=
    ip netns add "$NS" || exit 1
    ip -n "$NS" link set lo up
    ip -n "$NS" addr add "$ADDRESS/32" dev lo
    IN_NS=(ip netns exec "$NS")
    ;;
*) echo "unknown case $CASE"; exit 2 ;;
esac
cleanup() {
    "${IN_NS[@]}" "$MQ" stop "$DIR" 2>/dev/null
    rm -rf "$DIR" "$DIR.listeners"
    [ -z "$NS" ] || ip netns delete "$NS"
}
trap cleanup EXIT

# shellcheck source=support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/support/checks.sh"

# A broker the caller started (the test command's shared one) must not lend this test its
# settings: only the env file of this test's own node counts.
for name in $(compgen -v CORVEL_TEST_MQ); do unset "$name"; done
started=$SECONDS
"${IN_NS[@]}" "$MQ" start "$DIR" "$ADDRESS" $TLS || { echo "mq-scratch start failed"; exit 1; }
echo "started in $((SECONDS - started)) s"
# The env file's values, unexported: what runs from here on is not marked as the node's.
eval "$(sed 's/^export //' "$DIR/env")"
[ "$CORVEL_TEST_MQ" = "amqp://$ADDRESS:$CORVEL_TEST_MQ_PORT" ] || { echo "unexpected env: $(cat "$DIR/env")"; exit 1; }

consume() { "${IN_NS[@]}" "$CONSUME" --user "$CORVEL_TEST_MQ_USER" --source "$CORVEL_TEST_MQ_QUEUE" \
    --target "$CORVEL_TEST_MQ_TARGET" "$@"; }
plain() { consume --url "$CORVEL_TEST_MQ" --password "$CORVEL_TEST_MQ_PASSWORD" "$@"; }

# Every process of the node (the VM, its helpers, epmd) inherits the env file's settings.
node_pids() {
    local proc
    for proc in /proc/[0-9]*; do
        grep -qzx "CORVEL_TEST_MQ_DIR=$DIR" "$proc/environ" 2>/dev/null || continue
        grep -q '^[0-9]* (.*) Z' "$proc/stat" 2>/dev/null || echo "${proc#/proc/}"
    done
}
# "address:port" of each socket the node's processes listen on.
node_listeners() {
    local pids
    pids=$(node_pids | paste -sd '|')
    [ -n "$pids" ] || return 0
    "${IN_NS[@]}" ss -Hltnp | awk -v pids="^($pids)\$" '
        { split($0, p, "pid="); for (i = 2; i in p; i++) { split(p[i], n, ","); if (n[1] ~ pids) { print $4; break } } }'
}
ports=("$CORVEL_TEST_MQ_PORT" "$CORVEL_TEST_MQ_DIST_PORT" "$CORVEL_TEST_MQ_EPMD_PORT" ${CORVEL_TEST_MQ_TLS_PORT:+"$CORVEL_TEST_MQ_TLS_PORT"})
# Whether every port is listened on, from $DIR.listeners, written anew each look for up to 30 s:
# on a loaded machine a process's listener may show a moment after the node answered.
listening_on_all() {
    local tries
    for tries in $(seq 60); do
        node_listeners >"$DIR.listeners"
        (for port in "${ports[@]}"; do grep -q "^$ADDRESS:$port\$" "$DIR.listeners" || exit 1; done) && return 0
        sleep 0.5
    done
    return 1
}
check "the node listens on its ports (AMQP, distribution, epmd${TLS:+, TLS})" listening_on_all
# epmd adds the loopback address to the one it is given.
check "and on nothing but its address (and epmd on loopback)" \
    '! grep -v -e "^$ADDRESS:" -e "^127\.0\.0\.1:$CORVEL_TEST_MQ_EPMD_PORT\$" -e "^\[::1\]:$CORVEL_TEST_MQ_EPMD_PORT\$" "$DIR.listeners"'
[ -z "$NS" ] || check "nothing of it listens in the machine's own namespace" \
    '! ss -Hltnp | grep -E "pid=($(node_pids | paste -sd "|")),"'
check "the Erlang cookie is the owner's alone" '[ "$(stat -c %a "$DIR/.erlang.cookie")" = 600 ]'

first='{"CFX":"first","Unit":"SN-1"}' second='{"CFX":"second","Unit":"SN-2"}'
check "a message published to the exchange is accepted" 'plain --send "$first"'
check "and read back from the queue" '[ "$(plain --count 1 --timeout 30)" = "$first" ]'
check "once: the queue is empty after it" '[ -z "$(plain --idle 0.5)" ]'
# The reader prints a body in a data section as its text, and a body spread over lines on one.
check "bodies as data and over lines are read in order, one line each" \
    'plain --send "$second" --data && plain --send "$(printf "{\n \"CFX\": \"ü\"\n}")" &&
     [ "$(plain --count 2 --timeout 30 | paste -sd "|")" = "$second|{\"CFX\":\"ü\"}" ]'

plain --send "$second" || echo "could not publish the second message"
"${IN_NS[@]}" "$MQ" halt "$DIR"
check "halt stops the node and its epmd" '[ -z "$(node_pids)" ]'
check "a reader finds the broker down" 'plain --count 1 --timeout 30 2>/dev/null; [ $? = 2 ]'
"${IN_NS[@]}" "$MQ" resume "$DIR"
check "resume brings it back on the same ports" listening_on_all
check "the message queued before the outage is still there" '[ "$(plain --count 1 --timeout 30)" = "$second" ]'
check "a wrong password is refused" \
    '[[ "$(consume --url "$CORVEL_TEST_MQ" --password wrong --count 1 --timeout 30 2>&1)" = *unauthorized-access* ]]'

if [ -n "$TLS" ]; then
    tls() { consume --password "$CORVEL_TEST_MQ_PASSWORD" "$@"; }
    check "TLS by localhost with the broker's CA" \
        'tls --url "$CORVEL_TEST_MQ_TLS" --ca "$CORVEL_TEST_MQ_CA" --send "$first" &&
         [ "$(tls --url "$CORVEL_TEST_MQ_TLS" --ca "$CORVEL_TEST_MQ_CA" --count 1 --timeout 30)" = "$first" ]'
    refusal() { tls --url "$1" --ca "$2" --send never-sent 2>&1; }
    check "TLS by 127.0.0.1 fails: the certificate names localhost only" \
        '[[ "$(refusal "amqps://127.0.0.1:$CORVEL_TEST_MQ_TLS_PORT" "$CORVEL_TEST_MQ_CA")" = *"certificate verify failed"* ]]'
    check "TLS with another CA fails" \
        '[[ "$(refusal "$CORVEL_TEST_MQ_TLS" "$CORVEL_TEST_MQ_OTHER_CA")" = *"certificate verify failed"* ]]'
    check "neither published anything" '[ -z "$(plain --idle 0.5)" ]'
fi

was_running=$(node_pids | wc -l)
"${IN_NS[@]}" "$MQ" stop "$DIR"
check "stop removes the folder" '[ ! -e "$DIR" ]'
check "stop ends every process of the node ($was_running before)" '[ "$was_running" -gt 0 ] && [ -z "$(node_pids)" ]'
check "nothing listens on its ports any more" \
    '(for port in "${ports[@]}"; do [ -z "$("${IN_NS[@]}" ss -Hltn "sport = :$port")" ] || exit 1; done)'
checks_done
