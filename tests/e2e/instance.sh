# A private instance of this machine's systemd, for end-to-end tests; sourced by tests/e2e/run.
#
#   instance_unavailable          prints why a nested systemd cannot run here; false when it can
#   instance_boot FILES           boots an instance with FILES at /e2e; sets INSTANCE_PID
#   in_instance CMD...            runs CMD in every namespace of the instance
#   instance_shutdown             powers it off, kills what is left, removes its cgroup and folders
#
# Every instance lives in a cgroup folder named tavrel-e2e-<pid of its test>, and its folders under
# /tmp carry the same pid, so that what a test killed outright left is recognised and removed by
# the next run.

INSTANCE_PID=
INSTANCE_LAUNCHER=
INSTANCE_CGROUP=
INSTANCE_DIR=

instance_cgroot() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then echo /sys/fs/cgroup
  elif [ -f /sys/fs/cgroup/unified/cgroup.controllers ]; then echo /sys/fs/cgroup/unified
  fi
}

instance_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root"; return 0; }
  local tool
  for tool in unshare nsenter setsid pgrep; do
    command -v "$tool" >/dev/null || { echo "$tool not installed"; return 0; }
  done
  [ -x /usr/lib/systemd/systemd ] || { echo "no /usr/lib/systemd/systemd on this machine"; return 0; }
  local cgroot; cgroot=$(instance_cgroot)
  [ -n "$cgroot" ] || { echo "no cgroup v2 hierarchy mounted (/sys/fs/cgroup or /sys/fs/cgroup/unified)"; return 0; }
  local probe="$cgroot/tavrel-e2e-probe-$$"
  mkdir "$probe" 2>/dev/null || { echo "cannot create a cgroup folder under $cgroot (read-only cgroup file system?)"; return 0; }
  rmdir "$probe"
  local why
  why=$(unshare --pid --fork --mount --uts --ipc --net --cgroup --propagation private \
        sh -c 'mount -t tmpfs probe /mnt && umount /mnt' 2>&1) || { echo "cannot make private namespaces: $why"; return 0; }
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null
  grep -qw overlay /proc/filesystems || { echo "the kernel has no overlay file system"; return 0; }
  return 1
}

# Removes instances of earlier runs whose test process is gone (killed without its clean-up).
instance_reap_stale() {
  local cgroot dir owner; cgroot=$(instance_cgroot)
  for dir in "$cgroot"/tavrel-e2e-[0-9]*; do
    [ -d "$dir" ] || continue
    owner=${dir##*-}
    kill -0 "$owner" 2>/dev/null && continue
    echo "removing the instance left by test process $owner"
    instance_kill_cgroup "$dir"
  done
  for dir in /tmp/tavrel-e2e-[0-9]*-*; do
    [ -d "$dir" ] || continue
    owner=${dir#/tmp/tavrel-e2e-}; owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null && continue
    # The instance's tmpfs lived in its own mount namespace: nothing is mounted here on the host.
    findmnt -rn -o TARGET | grep -qF "$dir" && continue
    rm -rf "$dir"
  done
}

instance_kill_cgroup() {
  local dir=$1 i
  [ -d "$dir" ] || return 0
  if [ -f "$dir/cgroup.kill" ]; then
    echo 1 > "$dir/cgroup.kill" 2>/dev/null
  else
    local pid
    for pid in $(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  fi
  for i in $(seq 1 50); do
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$dir" ] || return 0
    sleep 0.1
  done
  echo "could not remove $dir" >&2
  return 1
}

instance_boot() {
  local files=$1 here i
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  INSTANCE_DIR=$(mktemp -d /tmp/tavrel-e2e-$$-instance.XXXXXX)
  mkdir "$INSTANCE_DIR/mnt"
  INSTANCE_CGROUP="$(instance_cgroot)/tavrel-e2e-$$"
  setsid "$here/boot-instance" "$INSTANCE_DIR/mnt" "${INSTANCE_CGROUP##*/}" "$files" \
    > "$INSTANCE_DIR/boot.log" 2>&1 < /dev/null &
  INSTANCE_LAUNCHER=$!
  # PID 1 of the instance is the one child of unshare, once it has become systemd.
  for i in $(seq 1 100); do
    INSTANCE_PID=$(pgrep -P "$INSTANCE_LAUNCHER" -x systemd) && break
    kill -0 "$INSTANCE_LAUNCHER" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$INSTANCE_PID" ]; then
    echo "systemd did not start; boot log:"; sed 's/^/  /' "$INSTANCE_DIR/boot.log"
    return 1
  fi
  for i in $(seq 1 100); do
    in_instance test -S /run/systemd/private 2>/dev/null && return 0
    sleep 0.1
  done
  echo "systemd started but its control socket never appeared"
  return 1
}

in_instance() {
  nsenter -t "$INSTANCE_PID" -a "$@"
}

instance_shutdown() {
  local i
  if [ -n "$INSTANCE_PID" ] && kill -0 "$INSTANCE_PID" 2>/dev/null; then
    in_instance systemctl poweroff --no-block >/dev/null 2>&1 || kill -RTMIN+4 "$INSTANCE_PID" 2>/dev/null
  fi
  if [ -n "$INSTANCE_LAUNCHER" ]; then
    for i in $(seq 1 100); do
      kill -0 "$INSTANCE_LAUNCHER" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$INSTANCE_LAUNCHER" 2>/dev/null; then
      echo "instance did not power off in 10 s; killing it"
    fi
  fi
  # Whatever is left (a stuck instance, or one whose launcher is already gone) dies with the cgroup.
  if [ -n "$INSTANCE_CGROUP" ]; then instance_kill_cgroup "$INSTANCE_CGROUP"; fi
  if [ -n "$INSTANCE_LAUNCHER" ]; then wait "$INSTANCE_LAUNCHER" 2>/dev/null; fi
  if [ -n "$INSTANCE_DIR" ]; then
    # The tmpfs was mounted in the instance's namespace only: the host folder is empty.
    rmdir "$INSTANCE_DIR/mnt" 2>/dev/null
    rm -f "$INSTANCE_DIR/boot.log"
    rmdir "$INSTANCE_DIR" 2>/dev/null
  fi
  INSTANCE_PID= INSTANCE_LAUNCHER= INSTANCE_CGROUP= INSTANCE_DIR=
}
