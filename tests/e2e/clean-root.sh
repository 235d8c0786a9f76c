# shellcheck shell=bash
# A clean Debian root to install the tool's package into, sourced by package_deb.sh.
#
# debootstrap --variant=minbase makes it once per machine; the tree is kept packed under
# /var/cache/kmz700prg-tests/clean-root/ (with its package lists), beside apt's own cache rather
# than in one checkout, so every clone on the machine shares it. It is unpacked afresh for every
# run, so each run starts from the same untouched root. Packages the runs download are kept in
# its archives/ and shared by bind mount, so later runs install offline.

CLEAN_ROOT_CACHE=${CLEAN_ROOT_CACHE:-/var/cache/kmz700prg-tests/clean-root}
CLEAN_ROOT_SUITE=bookworm

# The mirror this machine's apt uses, so the root gets what the machine gets.
clean_root_mirror() {
    local uri
    uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 !~ /^\[/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    echo "${uri:-http://deb.debian.org/debian}"
}

# clean_root_tarball: prints the packed root, making it first when missing (a few minutes).
clean_root_tarball() {
    local tarball="$CLEAN_ROOT_CACHE/$CLEAN_ROOT_SUITE-minbase.tar"
    if [ ! -s "$tarball" ]; then
        mkdir -p "$CLEAN_ROOT_CACHE"
        local staging
        staging=$(mktemp -d "$CLEAN_ROOT_CACHE/make.XXXXXX")
        # One maker at a time; a second waits and finds the tarball made.
        (
            flock 8
            [ -s "$tarball" ] && exit 0
            debootstrap --variant=minbase "$CLEAN_ROOT_SUITE" "$staging/root" "$(clean_root_mirror)" \
                >"$staging/debootstrap.log" 2>&1 || { tail -n 20 "$staging/debootstrap.log" >&2; exit 1; }
            chroot "$staging/root" apt-get update -q >>"$staging/debootstrap.log" 2>&1 ||
                { tail -n 20 "$staging/debootstrap.log" >&2; exit 1; }
            chroot "$staging/root" apt-get clean
            tar -C "$staging/root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
        ) 8>"$CLEAN_ROOT_CACHE/.lock"
        local status=$?
        rm -rf "$staging"
        [ "$status" -eq 0 ] || return 1
    fi
    echo "$tarball"
}
