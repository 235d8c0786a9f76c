#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# Loudspeakers named in Cyrillic and in Japanese are listed with their own glyphs and can be
# ticked. Beside them one named with as many characters that no font has (drawn as the
# replacement mark) and one named with as many question marks: were a name's characters drawn
# as the replacement mark, its row would look exactly like the first of these; were that
# mark a question mark, the two would look alike. The fonts come from scripts/install-deps
# (fontconfig finds them on Linux, Wine's GDI finds the same host fonts).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"

rig_parse_args "$@"
rig_select_tool
rig_need xdotool xwininfo convert compare
rig_need_probe
command -v fc-list >/dev/null 2>&1 && [ -n "$(fc-list ':lang=ja' file)" ] ||
    rig_skip "no Japanese font installed (scripts/install-deps installs one)"
rig_init "names-$RIG_PLATFORM"

# Five characters each, so equal rows would mean equal glyphs.
CYRILLIC=Сцена
JAPANESE=会議室舞台
NOFONT=$'\xcd\xb8\xcd\xb8\xcd\xb8\xcd\xb8\xcd\xb8'  # U+0378, unassigned: no font draws it
QUESTION='?????'
RECORD="$RIG_ART/sim-speakers.record"
declare -A GUID=([cyrillic]=e2e-names-1 [japanese]=e2e-names-2 [nofont]=e2e-names-3 [question]=e2e-names-4)
declare -A NAME=([cyrillic]="$CYRILLIC" [japanese]="$JAPANESE" [nofont]="$NOFONT" [question]="$QUESTION")

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10 10.97.1.11 10.97.1.12 10.97.1.13
rig_start_sim 1 speakers \
    --speaker "address=10.97.1.10,guid=${GUID[cyrillic]},name=$CYRILLIC" \
    --speaker "address=10.97.1.11,guid=${GUID[japanese]},name=$JAPANESE" \
    --speaker "address=10.97.1.12,guid=${GUID[nofont]},name=$NOFONT" \
    --speaker "address=10.97.1.13,guid=${GUID[question]},name=$QUESTION"
rig_start_xvfb
rig_start_tool
rig_wait_window
rig_wait_for 30 rig_has_guids "${GUID[@]}" || rig_fail "the loudspeakers did not answer discovery within 30 s"
drive_find_client

# The probe lays the list out in the order the tool logged the replies; each row's rectangle.
speakers=()
while read -r guid; do
    for key in "${!GUID[@]}"; do [ "${GUID[$key]}" = "$guid" ] && speakers+=(--speaker "$guid=${NAME[$key]}"); done
done < <(rig_first_seen_guids)
declare -A ROW CHECKBOX
for key in cyrillic japanese nofont question; do
    drive_run_probe --font "$DRIVE_FONT" --tick "${NAME[$key]}" --serial SN-NAMES "${speakers[@]}"
    read -r x0 y0 <<<"${AT[checkbox_min]}"
    read -r _ y1 <<<"${AT[checkbox_max]}"
    # Right of the box (as wide as the row is high) to past five wide characters.
    h=$((y1 - y0))
    ROW[$key]="$((h * 8))x${h}+$((CLIENT_X + x0 + h + 2))+$((CLIENT_Y + y0))"
    CHECKBOX[$key]=${AT[checkbox]}
done
# The pointer off the list, so no row is drawn hovered; discovery lists them within a frame
# or two of the replies, the font is rebuilt between frames.
drive_xdo mousemove $((CLIENT_X + CLIENT_W - 2)) $((CLIENT_Y + CLIENT_H - 2))
sleep 1
rig_screenshot 1-listed
crop() { convert "$RIG_ART/1-listed.png" -crop "${ROW[$1]}" +repage "$RIG_ART/row-$1.png"; }
for key in "${!ROW[@]}"; do crop "$key" || rig_fail "could not crop the $key row"; done

# differ A B: the two rows' pixels are not the same (their boxes are alike, so the names differ).
differ() {
    local pixels
    pixels=$(compare -metric AE "$RIG_ART/row-$1.png" "$RIG_ART/row-$2.png" null: 2>&1 >/dev/null)
    echo "       $1 / $2: $pixels pixels differ"
    [ "${pixels%% *}" -gt 0 ] 2>/dev/null
}
# Ink: the row is not blank past its box.
inked() {
    local mean
    mean=$(convert "$RIG_ART/row-$1.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m > 0.02) }'
}

for key in cyrillic japanese; do
    AT[checkbox]=${CHECKBOX[$key]}
    drive_click checkbox
    rig_wait_for 10 rig_record_has "$RECORD" "${GUID[$key]}" 2 || rig_log "ticking $key brought no reads within 10 s"
    rig_screenshot "2-ticked-$key"
done
rig_close_tool

# ---- checks -------------------------------------------------------------------------

for key in cyrillic japanese nofont question; do
    rig_check "the ${key} name is drawn" inked "$key"
done
rig_check "the Cyrillic name is drawn with its own glyphs, not replacement marks" differ cyrillic nofont
rig_check "the Japanese name is drawn with its own glyphs, not replacement marks" differ japanese nofont
rig_check "characters no font has are not drawn as question marks" differ nofont question
rig_check "the Cyrillic and the Japanese names look apart" differ cyrillic japanese
rig_check "the Cyrillic loudspeaker was ticked (its two reads)" rig_record_has "$RECORD" "${GUID[cyrillic]}" 2
rig_check "the Japanese loudspeaker was ticked (its two reads)" rig_record_has "$RECORD" "${GUID[japanese]}" 2
rig_check "then the tool ended with status 0 (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
