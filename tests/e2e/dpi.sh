#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The tool on a display above 96 DPI (E2E_DPI, default 144): on Windows the DPI that Wine's
# LogPixels gives a DPI-aware program, on Linux the content scale GLFW reads from the X
# resources' Xft.dpi. The window opens larger by the scale, and its screen is the one the
# layout probe lays out at that scale, where every text fits its widget (a unit test checks
# that): the Help and Record buttons, the filter and the Confirm dialog's buttons span the
# probe's rectangles in a screenshot, and a loudspeaker is programmed by clicks at the
# probe's positions; then status 0 on close. Prints "metric first_frame_ms VALUE ms": from the
# window mapped to its widgets on screen (a screenshot's resolution), for bench/desktop-bench.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo xprop convert
rig_need_probe
DPI=${E2E_DPI:-144}
rig_init "dpi$DPI-$RIG_PLATFORM"

SCALE=$(awk -v d="$DPI" 'BEGIN { print d / 96 }')
GUID=e2e-dpi-1
NAME=Dpi-Speaker
MODEL=KMZ735TE
SERIAL=SN-DPI-$DPI
RECORD="$RIG_ART/sim-speakers.record"
# Room for a window of 1440 x 800 at twice the scale.
RIG_SCREEN=3000x1800

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10
rig_start_sim 1 speakers --speaker "address=10.97.1.10,guid=$GUID,name=$NAME"
rig_start_xvfb

if [ "$RIG_PLATFORM" = linux ]; then
    rig_in_tool_ns xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$DPI" ||
        rig_fail "could not set Xft.dpi"
else
    # The prefix rig_start_tool uses; its server runs in the tool namespace, as the tool's will.
    rig_wine_prefix
    wine=$(rig_wine)
    wineserver=$(rig_wineserver)
    prefix=$RIG_WINEPREFIX
    for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
        ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all \
            WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' \
            timeout 180 "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$DPI" /f >>"$RIG_ART/reg.out" 2>&1 ||
            rig_fail "could not set LogPixels in $key (see reg.out)"
    done
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$prefix" timeout 30 "$wineserver" -w
fi

rig_start_tool
rig_wait_window
window_ms=$(rig_ms)
drive_find_client
drive_run_probe --font "$DRIVE_FONT" --scale "$SCALE" --tick "$NAME" --model "$MODEL" --serial "$SERIAL" \
    --speaker "$GUID=$NAME"

# spans SHOT NAME: the widget's own colour reaches from just inside the probe's left edge to
# just inside its right edge, and stops past it: the tool drew the widget as wide as the probe.
spans() {
    local x0 y0 x1 y1 y left right outside
    read -r x0 y0 <<<"${AT[$2_min]:-}"
    read -r x1 y1 <<<"${AT[$2_max]:-}"
    [ -n "${y1:-}" ] || return 1
    y=$(((y0 + y1) / 2))
    left=$(drive_pixel "$1" $((x0 + 2)) "$y")
    right=$(drive_pixel "$1" $((x1 - 3)) "$y")
    outside=$(drive_pixel "$1" $((x1 + 2)) "$y")
    echo "       $2: inside $left / $right, outside $outside"
    [ -n "$left" ] && [ "$left" = "$right" ] && [ "$right" != "$outside" ]
}
# The window is mapped before its first frame is drawn (seconds at a large scale under Wine):
# the screen is read once the widgets are on it.
drawn() { rig_screenshot "$1" && spans "$1" help >/dev/null && spans "$1" filter >/dev/null; }
# The Help button's blue at its centre, read every 2 ms (a screenshot takes seconds here);
# a frame drawn before the watch began is counted at the watch's first read.
first_frame_ms=
if [ -x "${E2E_XWATCH:-}" ]; then
    read -r x0 y0 <<<"${AT[help_min]:-}"
    read -r x1 y1 <<<"${AT[help_max]:-}"
    # The probe's places are in the client area; xwatch reads the screen (Wine's frame moves it).
    seen=$(rig_in_tool_ns timeout 70 "$E2E_XWATCH" button $((CLIENT_X + (x0 + x1) / 2)) $((CLIENT_Y + (y0 + y1) / 2)) 60)
    at=$(awk '$1 == "seen_at_ms" { printf "%.0f", $2 }' <<<"$seen")
    reads=$(awk '$3 == "reads" { print $4 }' <<<"$seen")
    [ -z "$at" ] || first_frame_ms=$((at - window_ms))
    rig_log "first frame on screen ${first_frame_ms:-not within 60 s} ms after the window was mapped ($seen)"
fi
# Blue at the watch's first read: drawn before the watch began (it waits for the probe), so
# the time is only a bound.
echo "metric first_frame_ms ${first_frame_ms:-none} ms$([ "${reads:-}" != 1 ] || echo ' at-most')"
rig_wait_for 60 drawn 0-first-frame || rig_log "the window's widgets were not on screen within 60 s"
rig_wait_for 30 rig_has_guids "$GUID" || rig_fail "the loudspeaker did not answer discovery within 30 s"
rig_wait_for 30 drawn 1-listed || rig_log "the window's widgets were not on screen after discovery"

drive_click checkbox
rig_wait_for 10 rig_record_has "$RECORD" "$GUID" 2 || rig_log "the tick brought no reads"
drive_click model_combo
drive_click model_item
drive_click serial
drive_type "$SERIAL"
drive_click program
# Large software-drawn frames under Wine are slow: wait for the dialog on screen.
confirm_on_screen() { rig_screenshot 2-confirm && spans 2-confirm yes >/dev/null; }
rig_wait_for 30 confirm_on_screen || rig_log "no Confirm dialog on screen within 30 s"
drive_click yes
rig_wait_for 15 rig_record_has "$RECORD" "$GUID" 7 || rig_log "the run did not bring its lines within 15 s"
rig_wait_for 5 rig_has_log 'GET Response ::  ' 2
drive_move program
rig_wait_for 10 drive_shows_green 3-programmed || rig_log "the fields did not turn green within 10 s"
rig_close_tool

# ---- checks -------------------------------------------------------------------------

rig_run_lines "$MODEL" "$SERIAL"
record_exact() { rig_record_exact "$GUID" "$RECORD"; }
large_enough() { awk -v w="$CLIENT_W" -v h="$CLIENT_H" -v s="$SCALE" 'BEGIN { exit !(w >= 1400 * s && h >= 740 * s) }'; }

echo "info - $DPI DPI (scale $SCALE): client area ${CLIENT_W}x$CLIENT_H"
rig_check "the window opened larger by the scale (${CLIENT_W}x$CLIENT_H)" large_enough
rig_check "the Help button is drawn as the layout at this scale has it" spans 1-listed help
rig_check "the Record button is drawn as the layout at this scale has it" spans 1-listed record
rig_check "the filter field is drawn as the layout at this scale has it" spans 1-listed filter
rig_check "the Confirm dialog's Yes is drawn as the layout at this scale has it" spans 2-confirm yes
rig_check "the Confirm dialog's No is drawn as the layout at this scale has it" spans 2-confirm no
rig_check "clicks at the layout's positions programmed the loudspeaker, byte for byte" record_exact
rig_check "Model number field green" drive_green 3-programmed model_field
rig_check "Serial number field green" drive_green 3-programmed serial_field
rig_check "then the tool ended with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
