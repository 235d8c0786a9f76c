# shellcheck shell=bash
# Real X input into the tool's window, sourced after rig.sh by tests that click: where the
# client area is, the probe's positions, pointer moves and clicks, the simulator's record.

# "ID X Y W H" of an X window, its position in root coordinates.
input_window_geometry() {
    rig_in_tool_ns timeout 10 xwininfo -id "$1" 2>/dev/null |
        awk -v id="$1" '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
                        /  Width:/ { w = $2 } /  Height:/ { h = $2 }
                        END { if (h != "") print id, x, y, w, h }'
}

# The X window that shows the tool's client area. GLFW's window is the client area itself.
# Under Wine without a window manager the named window is placed at the client area and
# holds a child of the same size; take the largest child, or the window itself.
input_client_window() {
    local top
    top=$(rig_in_tool_ns timeout 10 xwininfo -name "$RIG_TITLE" 2>/dev/null | awk '/Window id:/ { print $4 }')
    [ -n "$top" ] || return 1
    if [ "$RIG_PLATFORM" = linux ]; then
        input_window_geometry "$top"
        return
    fi
    local id best="" best_area=0 geometry w h
    for id in $(rig_in_tool_ns timeout 10 xwininfo -children -id "$top" 2>/dev/null |
        awk '/^ +0x[0-9a-f]+ / { print $1 }'); do
        geometry=$(input_window_geometry "$id")
        read -r _ _ _ w h <<<"$geometry"
        [ -n "${h:-}" ] || continue
        if [ $((w * h)) -gt "$best_area" ]; then
            best=$geometry
            best_area=$((w * h))
        fi
    done
    [ -n "$best" ] || best=$(input_window_geometry "$top")
    [ -n "$best" ] || return 1
    echo "$best"
}

# input_locate: sets CLIENT_X, CLIENT_Y, CLIENT_W, CLIENT_H and INPUT_FONT (the font the
# layout probe must use: the Windows build under Wine falls back to Dear ImGui's own).
input_locate() {
    read -r _ CLIENT_X CLIENT_Y CLIENT_W CLIENT_H <<<"$(input_client_window)"
    [ -n "${CLIENT_H:-}" ] || rig_fail "could not find the tool's client area among the X windows"
    rig_log "client area at $CLIENT_X,$CLIENT_Y size ${CLIENT_W}x$CLIENT_H"
    INPUT_FONT=application
    if [ "$RIG_PLATFORM" = windows ]; then
        INPUT_FONT=default
        [ ! -f "$RIG_WINEPREFIX/drive_c/windows/Fonts/segoeui.ttf" ] ||
            rig_fail "the Wine prefix has segoeui.ttf, which the probe cannot reproduce; remove the prefix"
    fi
}

# input_probe PROBE-ARGS...: runs the layout probe for the client area into layout.txt and
# fills AT[name]="x y".
declare -A AT
input_probe() {
    "$E2E_PROBE" --font "$INPUT_FONT" --size "${CLIENT_W}x$CLIENT_H" "$@" >"$RIG_ART/layout.txt" \
        2>"$RIG_ART/layout.err" || rig_fail "layout probe failed: $(cat "$RIG_ART/layout.err")"
    local name x y
    while read -r name x y; do AT[$name]="$x $y"; done <"$RIG_ART/layout.txt"
}

xdo() { rig_in_tool_ns timeout 20 xdotool "$@" || rig_fail "xdotool $*"; }

# move_to NAME: the pointer to the client-area position the probe gave for NAME.
move_to() {
    local x y
    read -r x y <<<"${AT[$1]}"
    xdo mousemove $((CLIENT_X + x)) $((CLIENT_Y + y))
    # Frames go to ten a second while idle: let one see the pointer before the button.
    sleep 0.3
}

# Dear ImGui 1.86 loses a press and release that fall into one frame, and frames slow down
# under load: hold the button long enough for a slow frame to see it down.
click() {
    move_to "$1"
    xdo mousedown 1
    sleep 0.4
    xdo mouseup 1
    sleep 0.3
}

# Lines a simulator recorded for one loudspeaker (escaped as recorded), from record file $1.
recorded() { awk -F '\t' -v g="$2" '$1 == g { sub(/^[^\t]*\t/, ""); print }' "$1" 2>/dev/null; }
recorded_count() { recorded "$1" "$2" | wc -l; }
