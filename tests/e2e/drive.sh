# shellcheck shell=bash
# Real X input for a tool started by rig.sh, sourced after it by the demo and the package
# tests: where the tool's client area is, where its widgets are (from e2e_layout_probe,
# which runs the tool's own drawing code) and clicks and typing through xdotool.
#
# Needs E2E_PROBE and, once the window is up, drive_find_client; drive_probe fills AT.

declare -A AT

# Sets CLIENT_X CLIENT_Y CLIENT_W CLIENT_H and DRIVE_FONT, the font the layout probe must use:
# the Windows build under Wine draws with Dear ImGui's built-in one when the prefix holds
# none of the fonts it looks for.
drive_find_client() {
    read -r _ CLIENT_X CLIENT_Y CLIENT_W CLIENT_H <<<"$(rig_client_window)"
    [ -n "${CLIENT_H:-}" ] || rig_fail "could not find the tool's client area among the X windows"
    rig_log "client area at $CLIENT_X,$CLIENT_Y size ${CLIENT_W}x$CLIENT_H"
    DRIVE_FONT=application
    if [ "$RIG_PLATFORM" = windows ]; then
        DRIVE_FONT=default
        [ -z "$(rig_wine_application_font)" ] ||
            rig_fail "the Wine prefix holds a font the layout probe cannot reproduce; remove the prefix"
    fi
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
    drive_run_probe --font "$font" --tick "$tick" --model "$model" --serial "$serial" "${args[@]}"
}

# drive_run_probe PROBE-ARGS...: the layout probe for the client area, positions into AT.
drive_run_probe() {
    "$E2E_PROBE" --size "${CLIENT_W}x$CLIENT_H" "$@" >"$RIG_ART/layout.txt" 2>"$RIG_ART/layout.err" ||
        rig_fail "layout probe failed: $(cat "$RIG_ART/layout.err")"
    local name x y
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

# drive_pixel SHOT X Y: the colour "R G B" (0-255) at a client-area point of a screenshot.
drive_pixel() {
    convert "$RIG_ART/$1.png" -crop "1x1+$((CLIENT_X + $2))+$((CLIENT_Y + $3))" +repage \
        -format '%[fx:round(255*r)] %[fx:round(255*g)] %[fx:round(255*b)]' info: 2>/dev/null
}

# drive_green SHOT NAME: the identity fields' "Success" colour (0.3, 0.7, 0.3) where the probe
# put NAME.
drive_green() {
    local x y r g b
    read -r x y <<<"${AT[$2]}"
    read -r r g b <<<"$(drive_pixel "$1" "$x" "$y")"
    [ -n "$b" ] && [ "$r" -ge 60 ] && [ "$r" -le 95 ] && [ "$g" -ge 160 ] && [ "$g" -le 195 ] &&
        [ "$b" -ge 60 ] && [ "$b" -le 95 ]
}

# Lines a simulator recorded for one loudspeaker, as recorded (escaped): record file, guid.
drive_recorded() { awk -F '\t' -v g="$2" '$1 == g { sub(/^[^\t]*\t/, ""); print }' "$1" 2>/dev/null; }
drive_recorded_count() { drive_recorded "$1" "$2" | wc -l; }
