#!/usr/bin/env bash
# shellcheck disable=SC2317  # checks are called through rig_check
# The Debian package, installed as a user would: packed from this build's Linux tool,
# installed with apt into a clean Debian root (debootstrap minbase, cached), then started
# from /usr/bin as an ordinary user in a network namespace under Xvfb. One loudspeaker is
# programmed through real X input, which proves the declared dependencies are enough to
# run; the log (and, in builds that keep one, the production record) must land in the
# user's XDG state folder, as the program's own folder is not writable.
set -uo pipefail
HERE=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR
source "$HERE/rig.sh"
source "$HERE/clean-root.sh"
rig_parse_args "$@"
rig_select_tool
rig_need debootstrap dpkg-deb dpkg-shlibdeps desktop-file-validate xdotool xwininfo convert unshare
rig_need_probe
# Only the first run is long: it makes the clean root (debootstrap, minutes on a loaded
# machine) and downloads the dependencies; later runs take about a minute.
rig_init package-deb 900

USER_ID=4242
GUID=deb-fresh-1
NAME=Deb-Fresh
MODEL=KMZ731TE
SERIAL=SN-DEB-0001
ROOTFS="$RIG_ART/root"
STATE="$ROOTFS/home/tech/.local/state"

DEB=$(bash "$HERE/../../packaging/assemble" --out "$RIG_ART" --linux-tool "$E2E_LINUX_TOOL") ||
    rig_fail "packaging/assemble failed"
rig_log "package $DEB"
dpkg-deb --info "$DEB" >"$RIG_ART/deb-info.txt"
dpkg-deb --contents "$DEB" >"$RIG_ART/deb-contents.txt"

# ---- a clean root with the package installed by apt --------------------------------

TARBALL=$(clean_root_tarball) || rig_fail "could not make the clean Debian root (debootstrap)"
mkdir -p "$ROOTFS" "$CLEAN_ROOT_CACHE/archives/partial"
tar -C "$ROOTFS" -xf "$TARBALL" || rig_fail "unpacking $TARBALL"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf" 2>/dev/null
cp "$DEB" "$ROOTFS/tmp/"

# Mounts made in a mount namespace of their own vanish with it; nothing is left mounted.
in_root() {
    unshare -m --propagation private bash -c '
        root=$1 archives=$2; shift 2
        mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" &&
            mount --bind "$archives" "$root/var/cache/apt/archives" || exit 1
        exec chroot "$root" "$@"' _ "$ROOTFS" "$CLEAN_ROOT_CACHE/archives" "$@"
}
# Without Recommends: what Depends declares must be enough to run.
install_deb() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$DEB")"
}
# The cached package lists may have gone stale on the mirror: then fetch them anew.
if ! install_deb >"$RIG_ART/apt.log" 2>&1; then
    { in_root apt-get update -q && install_deb; } >>"$RIG_ART/apt.log" 2>&1 ||
        rig_fail "apt could not install the package (see apt.log)"
fi
in_root useradd -m -u "$USER_ID" tech || rig_fail "useradd in the clean root"

# ---- the installed tool, as an ordinary user ----------------------------------------

rig_make_tool_ns
rig_add_adapter 1
rig_add_peer_addresses 1 10.97.1.10
rig_start_sim 1 speaker --speaker "address=10.97.1.10,guid=$GUID,name=$NAME"
rig_start_xvfb

RIG_TOOL_OUT="$RIG_ART/run.out"
RIG_TOOL_START_MS=$(rig_ms)
# Xvfb's socket in the abstract namespace is reached from the chroot: the network namespace
# is the same.
ip netns exec "$RIG_TOOL_NS" unshare -m --propagation private bash -c '
    root=$1 display=$2 user=$3
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" || exit 1
    exec chroot --userspec="$user:$user" "$root" env -i HOME=/home/tech USER=tech LOGNAME=tech \
        PATH=/usr/bin:/bin DISPLAY="$display" kmz700prg' _ "$ROOTFS" "$RIG_DISPLAY" "$USER_ID" \
    >"$RIG_TOOL_OUT" 2>&1 &
RIG_TOOL_PID=$!
rig_wait_window
# The diagnostic lines also go to standard error, wherever the file is.
RIG_TOOL_LOG=$RIG_TOOL_OUT
rig_wait_for 30 rig_has_guids "$GUID" || rig_fail "the loudspeaker was not listed within 30 s"
sleep 0.5
tool_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$RIG_TOOL_PID/status" 2>/dev/null)
drive_find_client
drive_probe application "$NAME" "$MODEL" "$SERIAL" "$GUID=$NAME"
rig_screenshot 1-listed
drive_click checkbox
drive_click model_combo
drive_click model_item
drive_click serial
drive_type "$SERIAL"
drive_click program
rig_wait_for 30 drive_shows_dialog 2-confirm || rig_log "no Confirm dialog on screen within 30 s"
drive_move yes
drive_xdo mousedown 1
RECORD="$RIG_ART/sim-speaker.record"
rig_wait_for 15 rig_record_has "$RECORD" "$GUID" 7 || rig_log "the run did not bring 7 lines within 15 s"
drive_xdo mouseup 1
sleep 1
rig_screenshot 2-programmed
rig_close_tool

# The command-line program from the PATH, as a test station's script runs it.
ip netns exec "$RIG_TOOL_NS" unshare -m --propagation private bash -c '
    root=$1 user=$2
    mount -t proc proc "$root/proc" && mount --bind /dev "$root/dev" || exit 1
    exec chroot --userspec="$user:$user" "$root" env -i HOME=/home/tech USER=tech LOGNAME=tech \
        PATH=/usr/bin:/bin kmz700prg-cli read --guid '"$GUID"' --json' _ "$ROOTFS" "$USER_ID" \
    >"$RIG_ART/cli.out" 2>"$RIG_ART/cli.err"
CLI_STATUS=$?

# ---- checks -------------------------------------------------------------------------

contains() { grep -qE -- "$2" "$RIG_ART/$1"; }
wrote() { grep -qxF -- "$GUID	$1" "$RECORD"; }
# A feature is in the build when the program carries its file name.
built_with() { grep -qaF -- "$1" "$E2E_LINUX_TOOL"; }
state_file() { find "$STATE" -name "$1" -type f -size +0 2>/dev/null | grep -q .; }
owned_by_user() {
    local file
    file=$(find "$STATE" -name "$1" -type f 2>/dev/null | head -n 1)
    [ -n "$file" ] && [ "$(stat -c %u "$file")" = "$USER_ID" ]
}

depends_on_all() {
    local lib
    for lib in libglfw3 libjsoncpp libspdlog libfmt libfontconfig fonts-dejavu-core; do
        contains deb-info.txt "Depends:.*$lib" || return 1
    done
}
rig_check "Depends names GLFW, jsoncpp, spdlog, fmt, fontconfig and a font" depends_on_all
rig_check "program, command-line program, help page beside them, /usr/bin entries, desktop entry, icon" eval \
    'for path in ./usr/lib/kmz700prg/KMZ700PRG ./usr/lib/kmz700prg/KMZ700PRG-cli ./usr/lib/kmz700prg/help.htm "./usr/bin/kmz700prg -> ../lib/kmz700prg/KMZ700PRG" "./usr/bin/kmz700prg-cli -> ../lib/kmz700prg/KMZ700PRG-cli" ./usr/share/applications/kmz700prg.desktop ./usr/share/icons/hicolor/48x48/apps/kmz700prg.png; do grep -qF -- "$path" "$RIG_ART/deb-contents.txt" || exit 1; done'
rig_check "the desktop entry is valid" desktop-file-validate "$ROOTFS/usr/share/applications/kmz700prg.desktop"
rig_check "the icon is a 128x128 PNG" eval \
    "[ \"\$(identify -format %wx%h '$ROOTFS/usr/share/icons/hicolor/128x128/apps/kmz700prg.png')\" = 128x128 ]"
rig_check "the installed tool ran as the ordinary user (uid ${tool_uid:-?})" [ "${tool_uid:-}" = "$USER_ID" ]
rig_check "the installed tool listed the loudspeaker" rig_has_guids "$GUID"
rig_check "it programmed the model" wrote "set {\"format\":\"string\",\"path\":\"/Speaker/Model\",\"value\":\"$MODEL\"} \\n"
rig_check "it programmed the serial number" \
    wrote "set {\"format\":\"string\",\"path\":\"/configuration/device/serialnumber\",\"value\":\"$SERIAL\"} \\n"
rig_check "exit status 0 after the close (got $RIG_TOOL_STATUS)" [ "$RIG_TOOL_STATUS" = 0 ]
cli_read_back() {
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if d["exitCode"] == 0 and d["model"] == sys.argv[2] and d["serial"] == sys.argv[3] else 1)' \
        "$RIG_ART/cli.out" "$MODEL" "$SERIAL"
}
rig_check "kmz700prg-cli on the PATH read the programmed values back (exit $CLI_STATUS)" cli_read_back
# The state-folder rule and the record come with the production-record feature: each check
# runs once the build carries it.
if built_with XDG_STATE_HOME; then
    rig_check "KMZ700PRG.log in ~/.local/state, owned by the user" owned_by_user KMZ700PRG.log
    rig_check "KMZ700PRG-cli.log in ~/.local/state, owned by the user" owned_by_user KMZ700PRG-cli.log
else
    echo "info - this build has no state-folder rule (no XDG_STATE_HOME in it): log location not checked"
fi
if built_with KMZ700PRG-record.csv; then
    rig_check "KMZ700PRG-record.csv in ~/.local/state, with the run's row" eval \
        "state_file KMZ700PRG-record.csv && grep -rqF -- '$SERIAL' '$STATE'"
else
    echo "info - this build keeps no production record: record not checked"
fi
find "$ROOTFS/home/tech" -type f >"$RIG_ART/home-files.txt" 2>/dev/null
cp -r "$STATE" "$RIG_ART/state" 2>/dev/null
# The root is large; keep it only while anything could still be mounted in it.
if ! findmnt -rn -o TARGET | grep -qF -- "$ROOTFS"; then rm -rf "$ROOTFS"; fi
rig_finish
