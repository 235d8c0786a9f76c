#!/usr/bin/env bash
# The benchmarks' table (bench/table, what scripts/bench prints) over a small run: frame_bench's
# real figures, the figures scripts/bench measures itself, link_bench's own table, a program
# that names a figure with blanks and one figure the table has no row for. The table must be
# printed whole (exit 0), each figure in its row, the misnamed one left out with a word on
# standard error, the unknown one listed by its key.
set -uo pipefail
FRAME_BENCH=$1
TABLE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/bench/table"
DIR=$(mktemp -d /tmp/corvel-bench-table.XXXXXX)
trap 'rm -rf "$DIR"' EXIT

# frame_bench draws headless frames and opens no socket; a namespace of its own all the same.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
    unshare --net "$FRAME_BENCH" >"$DIR/frame_bench.out" 2>"$DIR/frame_bench.err" ||
        { echo "frame_bench failed: $(cat "$DIR/frame_bench.err")"; exit 1; }
else
    echo "needs root for a network namespace of its own"
    exit 77
fi
printf 'start_to_first_frame\t477\tms\nclose_to_exit\t65\tms (status 0)\n' >"$DIR/tool-figures.tsv"
printf 'dashboard JSON, 20 benches (median of 11)\t42.8\tms\nsome_new_figure\t7\tper run\n' >"$DIR/other_bench.out"
printf '| measure | value |\n| CPU while connected | 0.03%% |\n| connect + read | 0.6 ms |\n' >"$DIR/link_bench.out"

bash "$TABLE" --link "$DIR/link_bench.out" "$DIR/tool-figures.tsv" "$DIR/frame_bench.out" "$DIR/other_bench.out" \
    >"$DIR/table.out" 2>"$DIR/table.err"
status=$?
cat "$DIR/table.out"
# shellcheck source=support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/support/checks.sh"
value() { awk -v l="$1" 'substr($0, 1, length(l)) == l { print substr($0, 44) }' "$DIR/table.out"; }
check "the table is printed whole (exit 0)" '[ "$status" = 0 ]'
check "its heading" 'grep -q "^KMZ700PRG benchmarks: " "$DIR/table.out"'
check "frame_bench's figure in its row" '[[ "$(value "frame time, 40 entries")" =~ ^[0-9.]+\ us$ ]]'
check "a figure scripts/bench measured in its row" '[ "$(value "start to first frame")" = "477 ms" ]'
check "a unit of several words" '[ "$(value "close to exit")" = "65 ms (status 0)" ]'
check "link_bench's own table" '[ "$(value "CPU while connected (discovery paused)")" = "0.03% of a core" ]'
check "a figure nobody gave shows n/a" '[ "$(value "bench cycle by real input (median)")" = n/a ]'
check "a figure named with blanks is left out, and said so" \
    '! grep -q "dashboard JSON" "$DIR/table.out" && grep -q "is not named as a key; left out" "$DIR/table.err"'
check "a figure without a row of its own is listed by key" '[ "$(value some_new_figure)" = "7 per run" ]'
checks_done
