#!/usr/bin/env bash
# The Windows installer as IT uses it, under Wine: the MSI packed from this build's programs
# installs silently into C:\Program Files\KMZ700PRG\ with the zip's files, a Start-menu entry,
# the App Paths key of the command-line program and the computer's settings folder; the
# installed KMZ700PRG-cli.exe runs, also found through App Paths by "start". A second MSI of a
# higher version installs over it and leaves one product. Uninstalling removes the program and
# leaves the user's record and settings and the computer's settings file where they are.
# shellcheck disable=SC2317  # checks are called through rig_check
set -uo pipefail
HERE=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR
source "$HERE/rig.sh"
rig_parse_args --platform windows
rig_select_tool
rig_need wixl msiinfo python3
rig_init package-msi 300

pack() {
    bash "$HERE/../../packaging/assemble" --out "$RIG_ART/$1" --windows-tool "$E2E_WINDOWS_TOOL" --msi "${@:2}" |
        grep '\.msi$'
}
OLD_MSI=$(pack old) || rig_fail "packaging/assemble --msi failed"
OLD_VERSION=$(msiinfo export "$OLD_MSI" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
IFS=. read -r major minor _ <<<"$OLD_VERSION"
NEW_VERSION="$major.$((minor + 1))"
NEW_MSI=$(pack new --version "$NEW_VERSION") || rig_fail "packaging/assemble --msi --version $NEW_VERSION failed"
rig_log "MSIs $OLD_MSI ($OLD_VERSION) and $NEW_MSI"
msiinfo export "$OLD_MSI" Property >"$RIG_ART/old-properties.txt"
msiinfo export "$NEW_MSI" Property >"$RIG_ART/new-properties.txt"

rig_make_tool_ns
# A fresh prefix: what an earlier run installed (or left half-done) must not count.
rm -rf "$RIG_ART.wine-prefix"
rig_wine_prefix
# Wine's server first, in the namespace: every Wine process below joins it there.
ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" "$(rig_wineserver)" -p ||
    rig_fail "could not start wineserver in $RIG_TOOL_NS"
in_wine() {
    ip netns exec "$RIG_TOOL_NS" env WINEPREFIX="$RIG_WINEPREFIX" WINEARCH=win64 WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$(rig_wine)" "$@"
}
windows_path() { echo "Z:${1//\//\\}"; }
msiexec() {
    local log=$1
    shift
    in_wine msiexec "$@" /qn /l*v "$(windows_path "$RIG_ART/$log")" >>"$RIG_ART/msiexec.out" 2>&1
}

DRIVE="$RIG_WINEPREFIX/drive_c"
PROGRAM="$DRIVE/Program Files/KMZ700PRG"
# Windows puts a per-machine package's Start-menu entry into every account's Start menu
# (ProgramData); Wine's msi takes the installing account's own one.
SHORTCUTS=("$DRIVE/ProgramData/Microsoft/Windows/Start Menu/Programs/Velmor KMZ700 Program Tool.lnk"
    "$DRIVE/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velmor KMZ700 Program Tool.lnk")
MACHINE="$DRIVE/ProgramData/KMZ700PRG"
APP_PATHS='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\KMZ700PRG-cli.exe'

# "VERSION" per installed product of ours, from the Uninstall keys Windows Installer writes.
installed_versions() {
    in_wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
        python3 -c '
import sys
name = version = None
for line in sys.stdin.read().split("\n") + ["HKEY_END"]:
    if line.startswith("HKEY_"):
        if name == "Velmor KMZ700 Program Tool":
            print(version)
        name = version = None
        continue
    parts = line.split(None, 2)
    if len(parts) == 3 and parts[0] == "DisplayName":
        name = parts[2]
    elif len(parts) == 3 and parts[0] == "DisplayVersion":
        version = parts[2]
' | sort
}

expected_files() {
    printf '%s\n' KMZ700PRG.exe KMZ700PRG-cli.exe help.htm README.txt \
        licenses/{imgui,jsoncpp,spdlog,fmt}-{LICENSE,copyright}.txt licenses/qpid-proton-{LICENSE,NOTICE}.txt | sort
}
installed_files() { (cd "$PROGRAM" 2>/dev/null && find . -type f | sed 's|^\./||' | sort); }
files_exact() {
    cmp -s <(expected_files) <(installed_files) || { diff <(expected_files) <(installed_files) | sed 's/^/       /'; return 1; }
}
same_programs() {
    cmp -s "$E2E_WINDOWS_TOOL" "$PROGRAM/KMZ700PRG.exe" && cmp -s "$E2E_WINDOWS_CLI" "$PROGRAM/KMZ700PRG-cli.exe" &&
        cmp -s "$HERE/../../programcorvel/help/help.htm" "$PROGRAM/help.htm"
}

# ---- install ----
msiexec install-old.log /i "$(windows_path "$OLD_MSI")"
install_status=$?
rig_check "msiexec /i (old, $OLD_VERSION) /qn: exit 0 (got $install_status)" [ "$install_status" = 0 ]
rig_check "C:\\Program Files\\KMZ700PRG holds exactly the zip's files" files_exact
rig_check "the installed programs and help.htm are this tree's" same_programs
rig_check "the Start-menu entry is there" eval '[ -f "${SHORTCUTS[0]}" ] || [ -f "${SHORTCUTS[1]}" ]'
rig_check "the computer's settings folder C:\\ProgramData\\KMZ700PRG is made" [ -d "$MACHINE" ]

in_wine 'C:\Program Files\KMZ700PRG\KMZ700PRG-cli.exe' --version >"$RIG_ART/version.out" 2>"$RIG_ART/version.err"
version_status=$?
rig_check "the installed KMZ700PRG-cli.exe --version: exit 0, \"KMZ700PRG-cli $OLD_VERSION\" (exit $version_status)" \
    eval '[ "$version_status" = 0 ] && [ "$(tr -d "\r" <"$RIG_ART/version.out")" = "KMZ700PRG-cli $OLD_VERSION" ]'
in_wine reg query "$APP_PATHS" >"$RIG_ART/app-paths.txt" 2>&1
rig_check "App Paths names the installed KMZ700PRG-cli.exe" \
    grep -qiF 'C:\Program Files\KMZ700PRG\KMZ700PRG-cli.exe' "$RIG_ART/app-paths.txt"
# "start" goes through ShellExecute, which reads App Paths: no PATH entry is needed. Its
# window's output is not the caller's, so the exit codes tell: 0 for --version, 2 (usage) for a
# wrong option, where start itself, not finding a program, ends with 1. A plain command
# searches PATH only, which the MSI leaves alone.
from_cmd() { in_wine cmd /c "cd /d C:\users && $1" >>"$RIG_ART/cmd.out" 2>&1; }
from_cmd 'start /wait KMZ700PRG-cli.exe --version'
start_version=$?
from_cmd 'start /wait KMZ700PRG-cli.exe --wrong'
start_wrong=$?
from_cmd 'KMZ700PRG-cli.exe --version'
plain=$?
rig_check "cmd's start /wait finds KMZ700PRG-cli.exe through App Paths (exit $start_version for --version, $start_wrong for --wrong)" \
    eval '[ "$start_version" = 0 ] && [ "$start_wrong" = 2 ]'
rig_check "a plain KMZ700PRG-cli.exe in cmd is not found: PATH is unchanged (exit $plain)" [ "$plain" != 0 ]

# ---- upgrade ----
msiexec install-new.log /i "$(windows_path "$NEW_MSI")"
upgrade_status=$?
versions=$(installed_versions | tr '\n' ' ')
rig_check "msiexec /i (new, $NEW_VERSION) over it: exit 0 (got $upgrade_status)" [ "$upgrade_status" = 0 ]
rig_check "one product left, the new one (installed: ${versions:-none})" [ "$versions" = "$NEW_VERSION " ]
rig_check "after the upgrade C:\\Program Files\\KMZ700PRG still holds exactly the zip's files" files_exact
rig_check "the product codes differ, the upgrade code is the same" eval '
    [ "$(grep ^ProductCode "$RIG_ART/old-properties.txt")" != "$(grep ^ProductCode "$RIG_ART/new-properties.txt")" ] &&
    [ "$(grep ^UpgradeCode "$RIG_ART/old-properties.txt")" = "$(grep ^UpgradeCode "$RIG_ART/new-properties.txt")" ]'

# ---- what the tool and IT leave in the users' and the computer's folders ----
USER_FOLDER=$(find "$DRIVE/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
KEPT=(
    "$USER_FOLDER/AppData/Local/KMZ700PRG/KMZ700PRG-record.csv"
    "$USER_FOLDER/AppData/Local/KMZ700PRG/KMZ700PRG-record.journal"
    "$USER_FOLDER/AppData/Local/KMZ700PRG/KMZ700PRG.log"
    "$USER_FOLDER/AppData/Roaming/KMZ700PRG/KMZ700PRG.ini"
    "$MACHINE/KMZ700PRG.ini"
)
for file in "${KEPT[@]}"; do
    mkdir -p "$(dirname "$file")"
    echo "kept by $RIG_NAME" >"$file"
done

# ---- uninstall ----
msiexec uninstall.log /x "$(windows_path "$NEW_MSI")"
uninstall_status=$?
versions=$(installed_versions | tr '\n' ' ')
in_wine reg query "$APP_PATHS" >"$RIG_ART/app-paths-after.txt" 2>&1
app_paths_status=$?
rig_check "msiexec /x /qn: exit 0 (got $uninstall_status)" [ "$uninstall_status" = 0 ]
rig_check "no product of ours is left (installed: ${versions:-none})" [ -z "$versions" ]
rig_check "C:\\Program Files\\KMZ700PRG is gone" [ ! -e "$PROGRAM" ]
rig_check "the Start-menu entry is gone" eval '[ ! -e "${SHORTCUTS[0]}" ] && [ ! -e "${SHORTCUTS[1]}" ]'
rig_check "the App Paths key is gone" [ "$app_paths_status" != 0 ]
kept() {
    local file
    for file in "${KEPT[@]}"; do
        [ "$(cat "$file" 2>/dev/null)" = "kept by $RIG_NAME" ] || { echo "       lost: $file"; return 1; }
    done
}
rig_check "the user's record, log and settings and the computer's settings file are still there" kept
rig_finish
