#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The Windows zip, as a technician gets it: packed from this build's .exe, it holds one
# folder with exactly the .exe, the command-line .exe, help.htm, README.txt and the licence notices of Dear ImGui,
# jsoncpp, spdlog and fmt. Unpacked, the .exe starts under Wine from that folder, writes its
# log there and finds its help page: Help is pressed once with help.htm taken away, which
# the tool must report ("Opening Help file failed", error 2: file not found), and once
# with it back in place, which must open it: the prefix has no browser, so notepad is made
# the viewer of .htm files, and its window, named after the page, must appear.
set -uo pipefail
HERE=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR
source "$HERE/rig.sh"
rig_parse_args --platform windows
rig_select_tool
rig_need zip unzip xdotool xwininfo
rig_need_probe
rig_init package-zip

ZIP=$(bash "$HERE/../../packaging/assemble" --out "$RIG_ART" --windows-tool "$E2E_WINDOWS_TOOL") ||
    rig_fail "packaging/assemble failed"
rig_log "zip $ZIP"
unzip -Z1 "$ZIP" | sort >"$RIG_ART/zip-contents.txt"
UNPACKED="$RIG_ART/unpacked"
mkdir -p "$UNPACKED"
unzip -q "$ZIP" -d "$UNPACKED" || rig_fail "unzip failed"
FOLDER=$(find "$UNPACKED" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$FOLDER" ] || rig_fail "the zip holds no folder"

rig_make_tool_ns
rig_add_adapter 1
rig_start_xvfb

# Wine has no viewer for .htm without a browser: notepad stands in, so an opened page shows
# as a window named after it. reg.exe runs in the tool's namespace like every Wine process.
rig_wine_prefix
wine_reg() {
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$(rig_wine)" reg add "$@" /f >>"$RIG_ART/reg.log" 2>&1
}
wine_reg 'HKLM\Software\Classes\.htm' /ve /d kmz700prg.help || rig_fail "reg add .htm (see reg.log)"
wine_reg 'HKLM\Software\Classes\kmz700prg.help\shell\open\command' /ve /d 'notepad.exe "%1"' ||
    rig_fail "reg add the .htm viewer (see reg.log)"
WINEPREFIX=$RIG_WINEPREFIX timeout 20 "$(rig_wineserver)" -w

# As rig_start_tool does for Windows, but from the unpacked folder itself, not a copy.
RIG_TOOL_LOG="$FOLDER/KMZ700PRG.log"
RIG_TOOL_OUT="$RIG_ART/run.out"
RIG_TOOL_START_MS=$(rig_ms)
ip netns exec "$RIG_TOOL_NS" env DISPLAY="$RIG_DISPLAY" WINEPREFIX="$RIG_WINEPREFIX" \
    "$(rig_wine_run)" "$FOLDER/KMZ700PRG.exe" >"$RIG_TOOL_OUT" 2>&1 &
RIG_TOOL_PID=$!
rig_wait_window
sleep 1
drive_find_client
# Under Wine the prefix has no segoeui.ttf: the tool draws with the built-in font.
drive_probe default Any KMZ735TE SN any=Any

help_failures() { rig_log_text | grep -F 'Opening Help file failed with error' | sed 's/.*with error //'; }
mv "$FOLDER/help.htm" "$RIG_ART/help.htm.away"
drive_click help
rig_wait_for 5 eval '[ -n "$(help_failures)" ]'
without_page=$(help_failures | tr '\n' ' ')
mv "$RIG_ART/help.htm.away" "$FOLDER/help.htm"
drive_click help
viewer_open() { rig_in_tool_ns timeout 10 xwininfo -root -tree 2>/dev/null | grep -qi 'help.*notepad'; }
rig_wait_for 20 viewer_open
rig_in_tool_ns timeout 10 xwininfo -root -tree >"$RIG_ART/windows-after-help.txt" 2>&1
with_page=$(help_failures | tail -n +2 | tr '\n' ' ')
rig_screenshot after-help
rig_close_tool

expected_contents() {
    local folder
    folder=$(basename "$FOLDER")
    printf '%s\n' "$folder/" "$folder/KMZ700PRG.exe" "$folder/KMZ700PRG-cli.exe" "$folder/help.htm" "$folder/README.txt" "$folder/licenses/" \
        "$folder/licenses/"{imgui,jsoncpp,spdlog,fmt}-{LICENSE,copyright}.txt \
        "$folder/licenses/"qpid-proton-{LICENSE,NOTICE}.txt | sort
}
contents_exact() {
    cmp -s <(expected_contents) "$RIG_ART/zip-contents.txt" ||
        { diff <(expected_contents) "$RIG_ART/zip-contents.txt" | sed 's/^/       /'; return 1; }
}
# Each notice is the library's own: its copyright line is in it.
notices_real() {
    grep -q 'Omar Cornut' "$FOLDER/licenses/imgui-LICENSE.txt" &&
        grep -q 'Baptiste Lepilleur' "$FOLDER/licenses/jsoncpp-LICENSE.txt" &&
        grep -q 'Gabi Melman' "$FOLDER/licenses/spdlog-LICENSE.txt" &&
        grep -q 'Victor Zverovich' "$FOLDER/licenses/fmt-LICENSE.txt" &&
        grep -q '^Format: ' "$FOLDER/licenses/fmt-copyright.txt" &&
        grep -q 'Apache Qpid Proton' "$FOLDER/licenses/qpid-proton-NOTICE.txt"
}
same_files() {
    cmp -s "$E2E_WINDOWS_TOOL" "$FOLDER/KMZ700PRG.exe" && cmp -s "$E2E_WINDOWS_CLI" "$FOLDER/KMZ700PRG-cli.exe" && cmp -s "$HERE/../../programcorvel/help/help.htm" "$FOLDER/help.htm"
}

rig_check "the zip holds exactly the two .exe files, help.htm, README.txt and 8 licence files in one folder" contents_exact
rig_check "the .exe files and help.htm in the zip are this tree's" same_files
rig_check "the licence notices are the libraries' own" notices_real
rig_check "README.txt has Windows line ends" grep -q $'\r$' "$FOLDER/README.txt"
rig_check "the .exe wrote its log in the unpacked folder" [ -s "$RIG_TOOL_LOG" ]
rig_check "Help without help.htm: \"Opening Help file failed with error 2\" (errors logged: ${without_page:-none})" \
    [ "$without_page" = "2 " ]
rig_check "Help with help.htm beside the .exe opened it (errors logged after it: ${with_page:-none})" \
    eval '[ -z "$with_page" ] && grep -qi "help.*notepad" "$RIG_ART/windows-after-help.txt"'

rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]

# The command-line program from the unpacked folder: its output and exit code reach the caller.
ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" "$(rig_wine_run)" "$FOLDER/KMZ700PRG-cli.exe" \
    list --time 0.5 --json >"$RIG_ART/cli-list.out" 2>"$RIG_ART/cli-list.err"
list_status=$?
ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" "$(rig_wine_run)" "$FOLDER/KMZ700PRG-cli.exe" \
    read --guid none --wrong >"$RIG_ART/cli-usage.out" 2>"$RIG_ART/cli-usage.err"
usage_status=$?
empty_list() {
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if d["exitCode"] == 0 and d["loudspeakers"] == [] else 1)' \
        "$RIG_ART/cli-list.out"
}
rig_check "KMZ700PRG-cli.exe list: exit 0 and its document on standard output (exit $list_status)" \
    eval '[ "$list_status" = 0 ] && empty_list'
rig_check "KMZ700PRG-cli.exe with a wrong option: exit 2 and the error on standard error (exit $usage_status)" \
    eval '[ "$usage_status" = 2 ] && grep -qF -- --wrong "$RIG_ART/cli-usage.err"'
cp "$RIG_TOOL_LOG" "$RIG_ART/" 2>/dev/null
rig_finish
