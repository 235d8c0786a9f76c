# A script test's checks: `check "what" 'shell condition'` prints ok or FAIL and counts it;
# `checks_done` prints the count and fails when a check did.
passed=0 failed=0
check() {
    if eval "$2"; then
        echo "ok   - $1"
        passed=$((passed + 1))
    else
        echo "FAIL - $1"
        failed=$((failed + 1))
    fi
}
checks_done() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
