#!/usr/bin/env bash
# Boots Debian's systemd as PID 1 of private PID, mount, network and cgroup namespaces, into a
# target of the tests' own, so nothing the distribution enabled starts. Its /run, /tmp,
# /var/tmp, journal and unit folder are tmpfs of its own: its boot empties /tmp, nothing it
# writes there reaches the host, and two systems booted at once (they share the kernel's boot
# id) never remove each other's private folders of a service. Its control groups are a subtree of their own, "moskela-pruebas-<this
# script's pid>" in every hierarchy, seen from inside as the whole tree: stopping a unit inside
# signals only that system's processes, never those of another booted system or of the host.
# The caller removes the subtree once the system has ended. Enter it with nsenter -t <its pid> -a.
set -euo pipefail

grupo="moskela-pruebas-$$"
# Each hierarchy: its mount point, its type and, for a version 1 one, its controllers.
jerarquias=$(awk '{
  for (i = 1; i <= NF; i++) if ($i == "-") break
  if ($(i + 1) != "cgroup" && $(i + 1) != "cgroup2") next
  n = split($(i + 3), o, ","); c = ""
  for (k = 1; k <= n; k++)
    if (o[k] !~ /^(rw|ro|relatime|noatime|nosuid|nodev|noexec|xattr|clone_children|noprefix|nsdelegate|memory_recursiveprot|cpuset_v2_mode|release_agent=.*)$/)
      c = c (c == "" ? "" : ",") o[k]
  print $5, $(i + 1), (c == "" ? "-" : c)
}' /proc/self/mountinfo)

# Where this process is now in a hierarchy ("/" or deeper).
donde() {
  local tipo=$1 controladores=$2
  if [ "$tipo" = cgroup2 ]; then
    awk -F: '$1 == "0" { print $3; exit }' /proc/self/cgroup
  else
    awk -F: -v c="$controladores" '{
      n = split($2, a, ","); m = split(c, b, ","); if (n != m) next
      for (i = 1; i <= n; i++) { hay = 0; for (j = 1; j <= m; j++) if (a[i] == b[j]) hay = 1; if (!hay) next }
      print $3; exit }' /proc/self/cgroup
  fi
}

while read -r punto tipo controladores; do
  [ -n "$punto" ] || continue
  actual=$(donde "$tipo" "$controladores")
  [ -n "$actual" ] || continue
  sub="$punto${actual%/}/$grupo"
  mkdir -p "$sub"
  # A new cpuset (version 1) takes no process until it has CPUs and memory nodes: its parent's.
  for f in cpuset.cpus cpuset.mems; do
    if [ -f "$sub/$f" ] && [ -z "$(cat "$sub/$f")" ]; then cat "$(dirname "$sub")/$f" >"$sub/$f"; fi
  done
  echo $$ >"$sub/cgroup.procs"
done <<<"$jerarquias"

export JERARQUIAS="$jerarquias"
exec unshare --pid --fork --mount --mount-proc --net --cgroup --propagation private bash -c '
set -e
for d in /run /tmp /var/tmp /etc/systemd/system /var/log/journal; do
  [ -d "$d" ] && mount -t tmpfs -o mode=755 tmpfs "$d"
done
chmod 1777 /tmp /var/tmp
# The hierarchies again, mounted from inside: each one'"'"'s root is now this system'"'"'s subtree.
if ! grep -qE "^/sys/fs/cgroup (cgroup|cgroup2) " <<<"$JERARQUIAS"; then
  mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup
fi
while read -r punto tipo controladores; do
  [ -n "$punto" ] || continue
  mkdir -p "$punto"
  if [ "$tipo" = cgroup2 ]; then
    mount -t cgroup2 cgroup2 "$punto"
  else
    mount -t cgroup -o "$controladores" cgroup "$punto"
  fi
done <<<"$JERARQUIAS"
unset JERARQUIAS
printf "[Unit]\nDescription=pruebas\nRequires=basic.target\nAfter=basic.target\nAllowIsolate=yes\n" \
  >/etc/systemd/system/pruebas.target
exec /lib/systemd/systemd --unit=pruebas.target
'
