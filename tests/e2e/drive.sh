# shellcheck shell=bash
# Real X input for a tool started by rig.sh, sourced after it by the demo and the package
# tests: where the tool's client area is, where its widgets are (from e2e_layout_probe,
# which runs the tool's own drawing code) and clicks and typing through xdotool.
#
# Needs E2E_PROBE and, once the window is up, drive_find_client; drive_probe fills AT.

declare -A AT

# "ID X Y W H" of an X window, its position in root coordinates.
drive_window_geometry() {
    rig_in_tool_ns timeout 10 xwininfo -id "$1" 2>/dev/null |
        awk -v id="$1" '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                        /  Width:/ { w = $2 } /  Height:/ { h = $2 }
                        END { if (h != "") print id, x, y, w, h }'
}

# Sets CLIENT_X CLIENT_Y CLIENT_W CLIENT_H. GLFW's window is the client area itself; under
# Wine without a window manager the named window holds a child of the client area's size:
# the largest child is taken.
drive_find_client() {
    local top id best="" best_area=0 geometry w h
    top=$(rig_in_tool_ns timeout 10 xwininfo -name "$RIG_TITLE" 2>/dev/null | awk '/Window id:/ { print $4 }')
    [ -n "$top" ] || rig_fail "no X window named \"$RIG_TITLE\""
    if [ "$RIG_PLATFORM" = windows ]; then
        for id in $(rig_in_tool_ns timeout 10 xwininfo -children -id "$top" 2>/dev/null |
            awk '/^ +0x[0-9a-f]+ / { print $1 }'); do
            geometry=$(drive_window_geometry "$id")
            read -r _ _ _ w h <<<"$geometry"
            [ -n "${h:-}" ] || continue
            if [ $((w * h)) -gt "$best_area" ]; then
                best=$geometry
                best_area=$((w * h))
            fi
        done
    fi
    [ -n "$best" ] || best=$(drive_window_geometry "$top")
    read -r _ CLIENT_X CLIENT_Y CLIENT_W CLIENT_H <<<"$best"
    [ -n "${CLIENT_H:-}" ] || rig_fail "could not find the tool's client area among the X windows"
    rig_log "client area at $CLIENT_X,$CLIENT_Y size ${CLIENT_W}x$CLIENT_H"
}

# Guids in the order the tool first logged a reply from them: the list's order.
drive_logged_guids() {
    rig_log_text | grep -F 'Received response :: ' |
        grep -o '"guid"[[:space:]]*:[[:space:]]*"[^"]*"' | sed 's/.*:[[:space:]]*"//; s/"$//' | awk '!seen[$0]++'
}

# drive_probe FONT TICK-NAME MODEL SERIAL GUID=NAME...: positions into AT. The probe finds
# checkboxes by label, so a name that repeats is given a suffix: only the row matters.
drive_probe() {
    local font=$1 tick=$2 model=$3 serial=$4 entry name
    shift 4
    local -A seen
    local args=()
    for entry in "$@"; do
        name=${entry#*=}
        if [ -n "${seen[$name]:-}" ]; then
            seen[$name]=$((seen[$name] + 1))
            name="$name (${seen[$name]})"
        else
            seen[$name]=1
        fi
        args+=(--speaker "${entry%%=*}=$name")
    done
    "$E2E_PROBE" --font "$font" --size "${CLIENT_W}x$CLIENT_H" --tick "$tick" --model "$model" \
        --serial "$serial" "${args[@]}" >"$RIG_ART/layout.txt" 2>"$RIG_ART/layout.err" ||
        rig_fail "layout probe failed: $(cat "$RIG_ART/layout.err")"
    local x y
    while read -r name x y; do AT[$name]="$x $y"; done <"$RIG_ART/layout.txt"
}

drive_xdo() { rig_in_tool_ns timeout 20 xdotool "$@" || rig_fail "xdotool $*"; }

# drive_move NAME: the pointer to the position the probe gave for NAME.
drive_move() {
    local x y
    [ -n "${AT[$1]:-}" ] || rig_fail "layout probe gave no position for $1"
    read -r x y <<<"${AT[$1]}"
    drive_xdo mousemove $((CLIENT_X + x)) $((CLIENT_Y + y))
    # Idle frames come ten a second: let one see the pointer before the button.
    sleep 0.3
}

drive_click() {
    drive_move "$1"
    drive_xdo mousedown 1
    sleep 0.15
    drive_xdo mouseup 1
    sleep 0.3
}

drive_type() {
    drive_xdo type --delay 60 "$1"
    sleep 0.3
}
