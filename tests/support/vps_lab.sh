#!/bin/sh
# A throwaway Linux machine for the app's SSH tests: a private mount, PID and network namespace
# whose root (entered with pivot_root, so an unprivileged user namespace still works inside, as
# bwrap needs) holds a read-only /usr, a copy of /etc, empty /opt, /home and /tmp, and stand-in
# systemctl and apparmor_parser first on the session's PATH. Debian's sshd serves it on a
# loopback port of its own network, and the user kestrune runs the real daemon there.
#
#   vps_lab.sh up DIR            build and start the machine in the empty folder DIR
#   vps_lab.sh down DIR          stop everything it runs and remove DIR
#   vps_lab.sh stand-in DIR MODE replace the daemon with tests' stand-in (wrong-proof, 401,
#                                silent or html); what it received goes to DIR/stand-in.log
#   vps_lab.sh daemon DIR        start the real daemon again in place of what serves
#   vps_lab.sh claude DIR VERSION   a stand-in claude at ~kestrune/.local/bin/claude printing
#                                VERSION ("none" removes it)
#   vps_lab.sh old-daemon DIR VERSION  an older daemon at /opt/kestrune/kestrune-dudove
#                                announcing VERSION ("none" empties /opt)
#   vps_lab.sh scp DIR plain|flip   DIR/bin/scp as it is, or one that sends a copy of the local
#                                file with one byte changed
#   vps_lab.sh ssh DIR plain|hold   DIR/bin/ssh as it is, or one whose probe of the machine, while
#                                DIR/hold exists, touches DIR/held and waits for DIR/hold to go
#
# ssh reaches it only through DIR/bin/ssh and DIR/bin/scp, which add -F DIR/ssh_config (the
# alias kt-vps, as root, keys checked against DIR/known_hosts; kt-closed, a port nobody serves): ssh reads ~/.ssh from the passwd
# home, never $HOME, so the CI machine's own configuration is left alone. Each connection enters
# the namespaces through ProxyCommand and runs "sshd -i": nothing of the machine is reachable
# from the host's loopback, so only a forward through ssh reaches its daemon.
#
# KESTRUNE_DUDOVE_BIN names the daemon executable (default: the release build's) and
# KESTRUNE_STANDIN_BIN the stand-in (default: beside it under tests/fakes).
set -eu

die() { echo "vps_lab: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Runs a command inside the machine, as root.
inside() {
    d=$1; shift
    nsenter -t "$(cat "$d/holder.pid")" -m -n -p -r -w -- "$@"
}

start_daemon() {
    d=$1
    inside "$d" /bin/sh -c 'cd /home/kestrune && exec setpriv --reuid=kestrune --regid=kestrune --init-groups \
        env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/home/kestrune \
        KESTRUNE_AGENTS_HOME=/home/kestrune/.kestrune-agents KESTRUNE_CLAUDE_BIN=/lab/claude \
        ASAN_OPTIONS=detect_leaks=0 /lab/kestrune-dudove serve >/lab/daemon.log 2>&1 </dev/null' </dev/null >/dev/null 2>&1 &
    i=0
    while [ ! -s "$d/root/home/kestrune/.kestrune-agents/dudove.json" ]; do
        i=$((i + 1)); [ $i -lt 600 ] || die "the daemon wrote no dudove.json: $(tail -5 "$d/root/lab/daemon.log")"
        sleep 0.05
    done
}

stop_serving() {
    d=$1
    # A zombie is already gone, and the machine's init (a sleep) never reaps one: wait for the living only.
    inside "$d" /bin/sh -c 'for p in $(pgrep -u kestrune); do kill -9 $p; done; while pgrep -u kestrune -r D,R,S,T,t >/dev/null; do sleep 0.02; done' || true
    rm -f "$d/root/home/kestrune/.kestrune-agents/dudove.json"
}

up() {
    d=$1
    [ "$(id -u)" = 0 ] || die "needs root (namespaces and pivot_root)"
    bin=${KESTRUNE_DUDOVE_BIN:-$repo/build/release/dudove/kestrune-dudove}
    [ -x "$bin" ] || die "no daemon executable at $bin"
    command -v sshd >/dev/null 2>&1 || [ -x /usr/sbin/sshd ] || die "no sshd (make deps installs openssh-server)"
    mkdir -p "$d"
    d=$(cd "$d" && pwd)
    r=$d/root
    mkdir -p "$r/usr" "$r/etc" "$r/opt" "$r/home" "$r/tmp" "$r/proc" "$r/dev" "$r/run/sshd" "$r/root/.ssh" \
        "$r/var/log" "$r/var/tmp" "$r/lab/out" "$r/old" "$d/sbin" "$d/bin"
    chmod 1777 "$r/tmp" "$r/var/tmp"
    chmod 700 "$r/root" "$r/root/.ssh"
    for l in bin sbin lib lib64; do [ -e "/$l" ] && ln -s "usr/$l" "$r/$l"; done
    cp -a /etc/. "$r/etc/"
    rm -f "$r/etc/ssh/ssh_host_"*
    ssh-keygen -q -t ed25519 -N '' -C kt-vps -f "$r/etc/ssh/ssh_host_ed25519_key"
    ssh-keygen -q -t ed25519 -N '' -C kt-client -f "$d/client_key"
    cp "$d/client_key.pub" "$r/root/.ssh/authorized_keys"
    chmod 600 "$r/root/.ssh/authorized_keys"
    # The service user, as an install would leave it.
    grep -q '^kestrune:' "$r/etc/group" || echo 'kestrune:x:991:' >>"$r/etc/group"
    grep -q '^kestrune:' "$r/etc/passwd" || echo 'kestrune:x:991:991:Kestrune:/home/kestrune:/bin/sh' >>"$r/etc/passwd"
    grep -q '^kestrune:' "$r/etc/shadow" || echo 'kestrune:!:19000::::::' >>"$r/etc/shadow"
    mkdir -p "$r/home/kestrune/.kestrune-agents"
    chown -R 991:991 "$r/home/kestrune" "$r/lab/out"
    chmod 700 "$r/home/kestrune" "$r/home/kestrune/.kestrune-agents"
    : >"$r/lab/kestrune-dudove"
    printf '#!/bin/sh\necho "2.1.328 (Claude Code)"\n' >"$r/lab/claude"
    chmod 755 "$r/lab/claude"
    standin=${KESTRUNE_STANDIN_BIN:-$(dirname "$(dirname "$bin")")/tests/fakes/fake-dudove/kestrune-dudove}
    [ -x "$standin" ] || standin=/bin/false
    : >"$r/lab/fake-dudove"
    for t in systemctl apparmor_parser; do
        printf '#!/bin/sh\necho "%s $*" >>/var/log/stand-ins.log\nexit 0\n' "$t" >"$d/sbin/$t"
        chmod 755 "$d/sbin/$t"
    done
    port=$(free_port)
    echo "$port" >"$d/port"
    cat >"$r/etc/ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding local
PidFile /run/sshd.pid
Subsystem sftp internal-sftp
EOF
    # The holder is the machine's first process: its end takes every process of the machine along.
    unshare --mount --net --pid --fork --propagation private -- /bin/sh -c '
        set -e
        r=$1; d=$2
        mount --bind "$r" "$r"
        mount --rbind /usr "$r/usr"; mount -o remount,bind,ro "$r/usr"
        mount --bind "$d/sbin" "$r/usr/local/sbin"
        mount --bind "$3" "$r/lab/kestrune-dudove"
        mount --bind "$4" "$r/lab/fake-dudove"
        mount -t proc proc "$r/proc"
        mount --rbind /dev "$r/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
        ip link set lo up
        cd "$r"
        pivot_root . old
        umount -l /old
        rmdir /old
        /usr/sbin/sshd -f /etc/ssh/sshd_config
        exec sleep infinity
    ' lab "$r" "$d" "$bin" "$standin" </dev/null >"$d/holder.log" 2>&1 &
    unshare_pid=$!
    i=0
    while :; do
        holder=$(pgrep -P "$unshare_pid" 2>/dev/null | head -1 || true)
        [ -n "$holder" ] && [ -e "/proc/$holder/root/lab/claude" ] && [ -s "/proc/$holder/root/run/sshd.pid" ] && break
        i=$((i + 1))
        { [ $i -lt 400 ] && kill -0 "$unshare_pid" 2>/dev/null; } || die "the machine did not start: $(cat "$d/holder.log")"
        sleep 0.05
    done
    echo "$holder" >"$d/holder.pid"
    echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$r/etc/ssh/ssh_host_ed25519_key.pub")" >"$d/known_hosts"
    cat >"$d/ssh_config" <<EOF
Host kt-vps
    HostName 127.0.0.1
    Port $port
    User root
    UserKnownHostsFile $d/known_hosts
    GlobalKnownHostsFile /dev/null
    ProxyCommand nsenter -t $holder -m -n -p -r -w -- /usr/sbin/sshd -i -f /etc/ssh/sshd_config
# A loopback port where nothing listens.
Host kt-closed
    HostName 127.0.0.1
    Port $(free_port)
    User root
    UserKnownHostsFile $d/known_hosts
EOF
    for p in ssh scp; do
        printf '#!/bin/sh\nexec /usr/bin/%s -F %s "$@"\n' "$p" "$d/ssh_config" >"$d/bin/$p"
        chmod 755 "$d/bin/$p"
    done
    start_daemon "$d"
}

down() {
    d=$1
    [ -d "$d" ] || return 0
    if [ -f "$d/holder.pid" ]; then
        h=$(cat "$d/holder.pid")
        # The machine's init: its end kills every process of the PID namespace.
        kill -9 "$h" 2>/dev/null || true
        i=0
        while [ -e "/proc/$h" ] && [ $i -lt 200 ]; do i=$((i + 1)); sleep 0.02; done
    fi
    rm -rf "$d"
}

cmd=${1:-}
[ $# -ge 2 ] || die "usage: vps_lab.sh up|down|daemon DIR | stand-in DIR MODE | claude|old-daemon|scp|ssh DIR VALUE"
case $cmd in
up) up "$2" ;;
down) down "$2" ;;
daemon)
    stop_serving "$2"
    start_daemon "$2"
    ;;
stand-in)
    [ $# -ge 3 ] || die "usage: vps_lab.sh stand-in DIR wrong-proof|401|silent|html"
    stop_serving "$2"
    # A clean environment, as the daemon's: the caller's sanitizer options name files of the host.
    inside "$2" /bin/sh -c "exec setpriv --reuid=kestrune --regid=kestrune --init-groups env -i PATH=/usr/bin:/bin \
        /lab/fake-dudove --home /home/kestrune/.kestrune-agents --mode $3 --log /lab/out/stand-in.log \
        </dev/null >/dev/null 2>&1" </dev/null >/dev/null 2>&1 &
    i=0
    while [ ! -s "$2/root/home/kestrune/.kestrune-agents/dudove.json" ]; do
        i=$((i + 1)); [ $i -lt 200 ] || die "the stand-in wrote no dudove.json"
        sleep 0.05
    done
    ln -sf root/lab/out/stand-in.log "$2/stand-in.log"
    ;;
claude)
    [ $# -ge 3 ] || die "usage: vps_lab.sh claude DIR VERSION|none"
    b=$2/root/home/kestrune/.local/bin
    rm -f "$b/claude"
    if [ "$3" != none ]; then
        mkdir -p "$b"
        printf '#!/bin/sh\necho "%s (Claude Code)"\n' "$3" >"$b/claude"
        chmod 755 "$b/claude"
        chown -R 991:991 "$2/root/home/kestrune/.local"
    fi
    ;;
old-daemon)
    [ $# -ge 3 ] || die "usage: vps_lab.sh old-daemon DIR VERSION|none"
    rm -rf "$2/root/opt/kestrune"
    if [ "$3" != none ]; then
        mkdir -p "$2/root/opt/kestrune"
        chmod 755 "$2/root/opt/kestrune"
        printf '#!/bin/sh\necho %s\n' "$3" >"$2/root/opt/kestrune/kestrune-dudove"
        chmod 755 "$2/root/opt/kestrune/kestrune-dudove"
    fi
    ;;
scp)
    [ $# -ge 3 ] || die "usage: vps_lab.sh scp DIR plain|flip"
    d=$(cd "$2" && pwd)
    if [ "$3" = flip ]; then
        # The local file is the argument before the last: a copy of it goes, one byte changed.
        printf '%s\n' '#!/bin/sh' 't=$(mktemp); n=$#; i=0; last=; prev=' \
            'for a in "$@"; do prev=$last; last=$a; done' \
            'cp "$prev" "$t"; printf X | dd of="$t" bs=1 seek=100 conv=notrunc 2>/dev/null' \
            'for a in "$@"; do i=$((i + 1)); if [ $i -eq $((n - 1)) ]; then set -- "$@" "$t"; else set -- "$@" "$a"; fi; done' \
            'shift $n' \
            "/usr/bin/scp -F $d/ssh_config \"\$@\"; rc=\$?; rm -f \"\$t\"; exit \$rc" >"$d/bin/scp"
    else
        printf '#!/bin/sh\nexec /usr/bin/scp -F %s "$@"\n' "$d/ssh_config" >"$d/bin/scp"
    fi
    chmod 755 "$d/bin/scp"
    ;;
ssh)
    [ $# -ge 3 ] || die "usage: vps_lab.sh ssh DIR plain|hold"
    d=$(cd "$2" && pwd)
    if [ "$3" = hold ]; then
        # The probe is the one call whose script defines wdirok: what the app does with the
        # machine while it waits is for the test to choose.
        printf '%s\n' '#!/bin/sh' \
            "case \"\$*\" in *'wdirok()'*) if [ -e $d/hold ]; then : >$d/held; while [ -e $d/hold ]; do sleep 0.05; done; fi ;; esac" \
            "exec /usr/bin/ssh -F $d/ssh_config \"\$@\"" >"$d/bin/ssh"
    else
        printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$d/ssh_config" >"$d/bin/ssh"
    fi
    chmod 755 "$d/bin/ssh"
    ;;
*) die "unknown command $cmd" ;;
esac
