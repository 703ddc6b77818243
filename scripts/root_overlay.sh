#!/usr/bin/env bash
# Runs a command inside a private mount namespace, chrooted into a copy-on-write overlay of the
# root file system, so that tests can create fixed system paths (/tarmo/secret.env,
# /etc/quillo/migration) for real. Every write lands in a tmpfs that exists only inside the
# namespace and vanishes with it: the machine's own root is never written.
#
#   bash scripts/root_overlay.sh COMMAND [ARG...]
#
# The command runs in the current folder, with QUILLO_ROOT_OVERLAY set to a random token that
# the overlay's file /.quillo-root-overlay also holds (tests check both before they write).
# Needs root, unshare, chroot and overlayfs; where one is missing it says so, runs nothing and
# exits 0.
set -euo pipefail

skip() {
  echo "root overlay: not available ($1): the tests of /tarmo/secret.env and" \
    "/etc/quillo/migration are skipped" >&2
  exit 0
}

[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "not running as root"
for tool in unshare chroot mount findmnt; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace"

# Besides the pseudo file systems, the mounts that hold the checkout and the interpreter must be
# seen inside (the overlay shows the root file system alone). None of them may be where the
# fixed paths live, or writes there would reach the real machine.
binds=(/proc /sys /dev)
for target in "$PWD" "$(readlink -f "$(command -v "$1")")"; do
  mount_point=$(findmnt -n -o TARGET --target "$target")
  case "$mount_point" in
    /) ;;
    /etc | /etc/* | /tarmo | /tarmo/*) skip "$target lies on a mount at $mount_point" ;;
    *) binds+=("$mount_point") ;;
  esac
done

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
dir=$(mktemp -d)
trap 'rmdir "$dir" 2>/dev/null || true' EXIT

inner='
set -eu
dir=$1 token=$2 cwd=$3 nbinds=$4
shift 4
binds=()
while [ "$nbinds" -gt 0 ]; do binds+=("$1"); shift; nbinds=$((nbinds - 1)); done
mount -t tmpfs -o mode=0755 quillo-root-overlay "$dir" || exit 77
mkdir "$dir/upper" "$dir/work" "$dir/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" \
  || exit 77
for bind in "${binds[@]}"; do mount --rbind "$bind" "$dir/root$bind" || exit 77; done
printf "%s\n" "$token" > "$dir/root/.quillo-root-overlay"
exec chroot "$dir/root" /usr/bin/env QUILLO_ROOT_OVERLAY="$token" \
  bash -c "cd \"\$1\" && shift && exec \"\$@\"" root-overlay "$cwd" "$@"
'
rc=0
unshare --mount --propagation private bash -c "$inner" inner "$dir" "$token" "$PWD" \
  "${#binds[@]}" "${binds[@]}" "$@" || rc=$?
[ "$rc" = 77 ] && skip "the overlay could not be mounted"
exit "$rc"
