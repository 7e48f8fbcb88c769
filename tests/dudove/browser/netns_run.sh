#!/bin/sh
# The daemon's browser end to end, with no test seam in the product: the daemon runs in private
# network and mount namespaces whose only link is a veth pair to a second namespace holding the
# page server (198.51.100.7, named site.test and other.test by an /etc/hosts bound privately),
# with no default route. Inside, the integration test DaemonBrowserNetns starts the real daemon
# with the Chromium wrapper and drives the browser tools through the pinned claude and the
# loopback model server. Run as root from the repository: tests/dudove/browser/netns_run.sh [build]
# (CTest runs it as browser_netns_run; 77 means it cannot run here).
set -eu
BUILD=${1:-build/asan}
TESTS=$(realpath "$BUILD/tests/integration_tests")
CHROMIUM=/usr/lib/chromium/chromium-headless-shell
[ "$(id -u)" = 0 ] || { echo "netns_run: root needed (namespaces)" >&2; exit 77; }
[ -x "$CHROMIUM" ] || { echo "netns_run: $CHROMIUM missing (make deps)" >&2; exit 77; }

WORK=$(mktemp -d /tmp/kestrune-netns-XXXXXX)
PAGES_NS=kestrune-pages-$$
cleanup() {
    [ -f "$WORK/pages.pid" ] && kill "$(cat "$WORK/pages.pid")" 2>/dev/null || true
    [ "${OK:-}" != 1 ] && tail -20 "$WORK/pages.log" >&2
    ip netns del "$PAGES_NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# The page server's namespace and its HTTPS server.
ip netns add "$PAGES_NS"
mkdir -p "$WORK/pages"
cat >"$WORK/pages/index.html" <<'EOF'
<!doctype html><html><head><meta charset="utf-8"><title>Bonjour</title></head><body>
<p>bonjour</p><button onclick="document.title='publié'">Publier</button>
<a href="https://other.test/">ailleurs</a><img src="http://127.0.0.1:9/x.png">
</body></html>
EOF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=site.test \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat >"$WORK/serve.py" <<'EOF'
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv = http.server.ThreadingHTTPServer(("198.51.100.7", 443), http.server.SimpleHTTPRequestHandler)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
EOF

# The chromium wrapper of the tests (CI is root: Chromium refuses root without --no-sandbox).
# It notes the niceness it was started with: as root, Chromium renices some of its own threads.
cat >"$WORK/chrome" <<EOF
#!/bin/sh
cut -d' ' -f19 /proc/\$\$/stat >$WORK/chrome.nice
exec $CHROMIUM --no-sandbox --ignore-certificate-errors "\$@"
EOF
chmod 0755 "$WORK/chrome"

# Inside the daemon's namespaces: the veth pair, the hosts file, the server, the daemon.
cat >"$WORK/inside.sh" <<EOF
set -eu
ip link set lo up
ip link add veth-d type veth peer name veth-p
ip link set veth-p netns $PAGES_NS
ip addr add 198.51.100.1/24 dev veth-d
ip link set veth-d up
ip netns exec $PAGES_NS sh -c 'ip link set lo up; ip addr add 198.51.100.7/24 dev veth-p; ip link set veth-p up'
# Chromium takes an address that changes after its start for a change of network and fails the
# loads then under way (net::ERR_NETWORK_CHANGED): the link's IPv6 link-local address stays
# tentative for about two seconds after the link is up. Chromium starts once the link has its
# carrier and no address of this namespace is still tentative.
settled() {
    ip -o link show dev veth-d | grep -q 'state UP' || return 1
    [ -z "\$(ip -6 addr show tentative)" ] || return 1
    [ "\$(cat /proc/sys/net/ipv6/conf/veth-d/disable_ipv6 2>/dev/null || echo 1)" = 1 ] ||
        ip -6 addr show dev veth-d scope link | grep -q inet6
}
for i in \$(seq 1 300); do settled && break; sleep 0.1; done
settled || { echo "netns_run: the link's addresses did not settle" >&2; ip addr >&2; exit 1; }
ip netns exec $PAGES_NS python3 $WORK/serve.py $WORK/pages $WORK/cert.pem $WORK/key.pem >$WORK/pages.log 2>&1 &
echo \$! >$WORK/pages.pid
for i in \$(seq 1 100); do ip netns exec $PAGES_NS ss -Hltn | grep -q 198.51.100.7:443 && break; sleep 0.1; done
printf '127.0.0.1 localhost\n198.51.100.7 site.test other.test\n' >$WORK/hosts
mount --bind $WORK/hosts /etc/hosts
! ip route | grep -q default
KESTRUNE_NETNS_CHROME=$WORK/chrome $TESTS --gtest_filter='DaemonBrowserNetns.*' --gtest_brief=0
EOF
unshare --net --mount sh "$WORK/inside.sh"
OK=1
