#!/usr/bin/env bash
# The Debian packages as an administrator meets them: built from this tree
# and checked by lintian (scripts/package), installed on this machine with
# dpkg, used (hostlink-poll against hostlink-sim, the gateway's installed
# service and example configuration, started as installed and read with
# mbpoll, man pages, completion, a host built with
# pkg-config and one with CMake, each run against the simulator), then
# purged, leaving nothing behind.
#
# Installing needs root (CI runs as root). Test runs on this machine share
# it, so one lock serialises them; packages of ours that someone else has
# installed are never touched: the test is skipped (77) instead.
set -euo pipefail
source_dir=$1
skip() { echo "SKIP: $*"; exit 77; }
for tool in dpkg-buildpackage dh lintian help2man mbpoll curl setpriv systemd-analyze; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"

packages=(libmorvek1 kivhnom kivhnom-dev hostlink-tools hostlink-gateway)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)

# One test at a time on this machine, whichever tree it comes from.
exec 9>/var/lock/kivhnom-package-test.lock
flock -w 1200 9 || skip "another package test held the lock for 20 minutes"
installed_here() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2>/dev/null | grep -v '^un' | grep -c . || true; }
[ "$(installed_here "${packages[@]}")" -eq 0 ] ||
  skip "packages of this project are already on this machine; purge them to run this test"

# dpkg refuses to run while another dpkg or apt holds its lock: wait a while.
dpkg_retry() {
  local i
  for i in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.log"
  return 1
}
sim_pid= gateway_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  if [ "$(installed_here "${packages[@]}")" -ne 0 ]; then dpkg_retry --purge "${packages[@]}" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Built and lintian-clean (errors and warnings fail, overrides need reasons).
NO_LINTIAN=0 "$source_dir/scripts/package" "$work/out" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; exit 1; }
debs=()
for p in "${packages[@]}"; do debs+=("$work/out/${p}_"*.deb); done
dpkg_retry -i "${debs[@]}"

# One version everywhere.
version=$(sed -n 's/^project(kivhnom VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || { echo "$p is not version $version"; exit 1; }
done
[ "$(hostlink-poll --version)" = "hostlink-poll $version" ] || { echo "hostlink-poll --version: $(hostlink-poll --version)"; exit 1; }
[ "$(hostlink-sim --version)" = "hostlink-sim $version" ] || { echo "hostlink-sim --version: $(hostlink-sim --version)"; exit 1; }
[ "$(hostlink-gateway --version)" = "hostlink-gateway $version" ] ||
  { echo "hostlink-gateway --version: $(hostlink-gateway --version)"; exit 1; }
[ "$(pkg-config --modversion kivhnom)" = "$version" ] || { echo "pkg-config: $(pkg-config --modversion kivhnom)"; exit 1; }

# The driver where the documents say; the host module known to the loader
# (the ldconfig trigger ran).
driver=/usr/lib/$multiarch/kivhnom/libkivhnom.so
[ "$(pkg-config --variable=driver kivhnom)" = "$driver" ] || { echo "driver=$(pkg-config --variable=driver kivhnom)"; exit 1; }
ldconfig -p | grep -q "libmorvek.so.1 " || { echo "libmorvek.so.1 is not in the loader's cache"; exit 1; }

# The installed simulator, and the installed poller against it.
mkfifo "$work/sim.in"
timeout 120 /usr/bin/hostlink-sim --mode monitor <"$work/sim.in" >"$work/sim.out" 2>&1 &
sim_pid=$!
exec 3>"$work/sim.in"
for _ in $(seq 200); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || { echo "hostlink-sim printed no port"; exit 1; }
echo "set 0 DM 1000 1234" >&3
for _ in $(seq 200); do grep -q '^ok' "$work/sim.out" && break; sleep 0.05; done
out=$(timeout 30 /usr/bin/hostlink-poll -p "$port" 001000)
[ "$out" = "001000 = 4660 (0x1234)" ] || { echo "hostlink-poll read: '$out'"; exit 1; }
timeout 30 /usr/bin/hostlink-poll -p "$port" 001001 -w 42 >/dev/null
out=$(timeout 30 /usr/bin/hostlink-poll -p "$port" 001001)
[ "$out" = "001001 = 42 (0x002A)" ] || { echo "hostlink-poll after a write: '$out'"; exit 1; }

# The gateway: its configuration valid as installed, its service in place
# but neither enabled nor started.
(cd /etc/hostlink-gateway && timeout 60 hostlink-gateway --check hostlink-gateway.toml >/dev/null) ||
  { echo "the installed gateway configuration does not check"; exit 1; }
unit=$(find /lib/systemd/system /usr/lib/systemd/system -name hostlink-gateway.service 2>/dev/null | head -n 1)
[ -n "$unit" ] || { echo "no hostlink-gateway.service"; exit 1; }
! find /etc/systemd/system -name hostlink-gateway.service | grep -q . || { echo "the gateway service was enabled"; exit 1; }

# The service is the hardened one the documents describe: notify, reload,
# watchdog, port 502 allowed, the driver's files found in its working
# directory; systemd rates its exposure 2.0 or below (offline: no running
# systemd is needed).
for directive in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' WatchdogSec= \
  AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
  WorkingDirectory=/etc/hostlink-gateway DynamicUser=yes; do
  grep -qxF -- "$directive" "$unit" || grep -q -- "^$directive" "$unit" || { echo "$unit lacks $directive"; exit 1; }
done
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
  { tail -n 5 "$work/security.txt"; echo "the service's exposure is above 2.0"; exit 1; }
grep -Eq "Overall exposure level for hostlink-gateway.service: ([01]\.[0-9]|2\.0) " "$work/security.txt" ||
  { tail -n 2 "$work/security.txt"; exit 1; }

# The installed example starts as installed, as the service would run it:
# from its working directory, as an unprivileged user. mbpoll reads the
# simulated PLC's memory that the installed state file holds (DM 100..107 =
# 1..8 as holding registers 100..107); SIGHUP reloads it; SIGTERM stops it
# with status 0.
# setpriv execs the gateway, so $! is the gateway itself (a wrapper such as
# timeout would pass each signal on twice); every wait below is bounded.
(cd /etc/hostlink-gateway &&
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/hostlink-gateway /etc/hostlink-gateway/hostlink-gateway.toml) >"$work/gateway.log" 2>&1 &
gateway_pid=$!
# Both print nothing (and do not fail) while the gateway is not serving yet.
read_registers() {
  { timeout 10 mbpoll -m tcp -a 1 -0 -t 4 -r 100 -c 8 -1 -p 1502 127.0.0.1 2>&1 || true; } |
    sed -n 's/^\[\([0-9]*\)\]: *\t*\(-*[0-9]*\)$/\1=\2/p' | tr '\n' ' '
}
registers=
for _ in $(seq 100); do
  registers=$(read_registers)
  [ -n "$registers" ] && break
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$registers" = "100=1 101=2 102=3 103=4 104=5 105=6 106=7 107=8 " ] ||
  { cat "$work/gateway.log"; echo "mbpoll through the installed example: '$registers'"; exit 1; }
metric() { { curl -sf --max-time 10 http://127.0.0.1:9502/metrics || true; } | sed -n "s/^$1 //p"; }
[ "$(metric 'hostlink_gateway_reloads_total{result="ok"}')" = 0 ] || { echo "reloads before SIGHUP: $(metric 'hostlink_gateway_reloads_total{result="ok"}')"; exit 1; }
kill -HUP "$gateway_pid"
for _ in $(seq 100); do
  [ "$(metric 'hostlink_gateway_reloads_total{result="ok"}')" = 1 ] && break
  sleep 0.1
done
[ "$(metric 'hostlink_gateway_reloads_total{result="ok"}')" = 1 ] || { cat "$work/gateway.log"; echo "SIGHUP did not reload"; exit 1; }
[ "$(read_registers)" = "100=1 101=2 102=3 103=4 104=5 105=6 106=7 107=8 " ] || { echo "mbpoll after the reload: '$(read_registers)'"; exit 1; }
kill -TERM "$gateway_pid"
for _ in $(seq 300); do kill -0 "$gateway_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gateway_pid" 2>/dev/null && { cat "$work/gateway.log"; echo "the gateway did not stop on SIGTERM"; exit 1; }
status=0
wait "$gateway_pid" || status=$?
gateway_pid=
[ "$status" -eq 0 ] || { cat "$work/gateway.log"; echo "the gateway stopped with status $status"; exit 1; }

# Man pages and completions, as man and bash find them: the tools in
# section 1, the daemon in 8, its configuration in 5.
for page in hostlink-poll.1 hostlink-sim.1 hostlink-gateway.8; do
  tool=${page%.*} section=${page##*.}
  [ "$(man -w "$tool")" = "/usr/share/man/man$section/$page.gz" ] || { echo "man -w $tool: $(man -w "$tool")"; exit 1; }
  MANPAGER=cat MANWIDTH=80 man "$tool" 2>/dev/null | grep -q -- "--version" || { echo "man $tool lacks --version"; exit 1; }
done
gateway_page=$(MANPAGER=cat MANWIDTH=200 man 8 hostlink-gateway 2>/dev/null)
for heading in SIGNALS "EXIT STATUS" FILES SERVICE; do
  grep -qx "$heading" <<<"$gateway_page" || { echo "hostlink-gateway(8) has no $heading"; exit 1; }
done
# Every key the example sets is described in hostlink-gateway.toml(5).
config_page=$(MANPAGER=cat MANWIDTH=200 man 5 hostlink-gateway.toml 2>/dev/null)
keys=$(sed -n 's/^[ #]*\([a-z_]*\) *=.*/\1/p' /etc/hostlink-gateway/hostlink-gateway.toml | sort -u)
[ -n "$keys" ] || { echo "no keys found in the example"; exit 1; }
for key in $keys; do
  grep -qE "(^|[ ,])$key( |,|$)" <<<"$config_page" || { echo "hostlink-gateway.toml(5) lacks $key"; exit 1; }
done
# (dh_compress compresses the larger documents.)
ls /usr/share/doc/hostlink-gateway/scaling.md* >/dev/null 2>&1 || { echo "scaling.md is not installed"; exit 1; }
complete_words() {  # complete_words TOOL WORD... : what bash offers for the last word
  bash -c 'source /usr/share/bash-completion/bash_completion
           _completion_loader "$1"
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           $(complete -p "$1" | sed "s/.*-F \([^ ]*\) .*/\1/") "$1" "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
           echo "${COMPREPLY[*]}"' bash "$@"
}
[ "$(complete_words hostlink-poll --pari)" = "--parity" ] || { echo "completion of --pari: $(complete_words hostlink-poll --pari)"; exit 1; }
[ "$(complete_words hostlink-poll -P ev)" = "even" ] || { echo "completion of -P ev: $(complete_words hostlink-poll -P ev)"; exit 1; }
[ "$(complete_words hostlink-gateway --ch)" = "--check" ] || { echo "completion of --ch: $(complete_words hostlink-gateway --ch)"; exit 1; }
[ "$(complete_words hostlink-sim --mode r)" = "run" ] || { echo "completion of --mode r: $(complete_words hostlink-sim --mode r)"; exit 1; }

# A host built against the installed development package, with pkg-config
# and with CMake, each reading the simulator through the installed driver.
cp "$source_dir/examples/minimal_host.c" "$work/main.c"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/pc_host" "$work/main.c" $(pkg-config --cflags --libs kivhnom)
out=$(timeout 30 "$work/pc_host" "$(pkg-config --variable=driver kivhnom)" "$port" 001000 2>/dev/null)
[ "$out" = "001000 = 4660 (0x1234)" ] || { echo "pkg-config host: '$out'"; exit 1; }
mkdir "$work/consumer"
cp "$work/main.c" "$work/consumer/main.c"
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(kivhnom 1.0 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE kivhnom::morvek ${CMAKE_DL_LIBS})
file(GENERATE OUTPUT driver.txt CONTENT "$<TARGET_FILE:kivhnom::kivhnom>")
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
[ "$(cat "$work/consumer/build/driver.txt")" = "$driver" ] || { echo "CMake driver: $(cat "$work/consumer/build/driver.txt")"; exit 1; }
out=$(timeout 30 "$work/consumer/build/consumer" "$driver" "$port" 001000 2>/dev/null)
[ "$out" = "001000 = 4660 (0x1234)" ] || { echo "CMake host: '$out'"; exit 1; }
exec 3>&-
wait "$sim_pid" || true
sim_pid=

# Purged, nothing is left: no package state, no file, no directory of ours.
files=()
for p in "${packages[@]}"; do
  while IFS= read -r f; do files+=("$f"); done < <(dpkg -L "$p")
done
dpkg_retry --purge "${packages[@]}"
[ "$(installed_here "${packages[@]}")" -eq 0 ] || { dpkg -l "${packages[@]}"; exit 1; }
left=()
for f in "${files[@]}"; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  if [ -d "$f" ]; then  # a directory (or /lib, a link to one) others still use or own
    [ -n "$(ls -A "$f")" ] && continue
    dpkg -S "$f" >/dev/null 2>&1 && continue
  fi
  left+=("$f")
done
((${#left[@]} == 0)) || { printf 'left behind: %s\n' "${left[@]}"; exit 1; }
! ldconfig -p | grep -q "libmorvek.so.1 " || { echo "libmorvek.so.1 still in the loader's cache"; exit 1; }
! grep -rqs hostlink-gateway /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked ||
  { echo "the gateway service left state in /var/lib/systemd"; exit 1; }
echo "packages: ok"
