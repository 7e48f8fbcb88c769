#!/usr/bin/env bash
# Runs the suite as the owner runs the system: an ordinary user. A fault only root hides (a
# /proc entry, a file's mode) shows here as it would on the owner's machine.
#   tests/as_owner.sh BUILD_DIR CTEST_ARGS…
# Started by root (as CI is), it runs the few tests that truly need root on their own first, as
# root, then hands the tree to a user made for the suite and runs every other test as that user.
# Started by anyone else it runs the whole suite as that user; the tests that need root skip.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$1
shift

# The tests that need root, each with why; every other test runs as the ordinary user.
root_only=(
    # The lab machine runs sshd, which drops to a user of its own, and the daemon as another:
    # more than one uid, which only root maps into a namespace.
    '^InstallLab\.'
    '^Lab\.'
    '^web_app_e2e\.(machines|owner-requests|inbox-plan)$'
    # A bridge of another user, files and folders of another owner, and accounts of their own whose
    # pipe budget a test spends: only root becomes or makes another user.
    '^relay_bridge\.RelayBridge\.TheTokenGoesToNoBridgeOfAnotherUser$'
    '^OwnerKey\.ALinkOrAnotherOwnersFileIsNeverUsed$'
    '^BrowserFiles\.(ZeroInPlace|PrivateReads|FolderOfAnotherUserIsRefusedUnmoved)$'
    '^EgressAccount\.'
    '^ControlPoint\.AnotherUserIsRefusedEvenWithTheToken$'
    # A filesystem of the test's own, mounted once the test's threads run (a user namespace is
    # refused to a process with threads), or a network of two named namespaces and a veth.
    '^ApiAgents\.APatchOnAFullDiskAnswers507$'
    '^Daemon\.AFullDiskRefusesMessagesItCannotKeep$'
    '^browser_netns_run$'
    # A file of the owner's in /usr/local, which only root may put there.
    '^ChiefPassClaude\.APassCommandReadsOnlyItsOwnFolder$'
)
pattern=$(IFS='|'; echo "${root_only[*]}")

if [ "$(id -u)" != 0 ]; then
    exec "$here/retried.sh" --test-dir "$tree" "$@"
fi

user=kestrune-tests
home=/var/lib/$user
if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --user-group --create-home --home-dir "$home" --shell /bin/bash "$user" || exit 1
fi
"$here/retried.sh" --test-dir "$tree" -R "$pattern" "$@"
as_root=$?

# The tests write beside their programs (logs, screenshots): the tree is the user's, and so is
# the page toolchain's own scratch folder, as in the owner's checkout.
chown -R "$user:$user" "$tree" || exit 1
for scratch in .vite .vite-temp; do
    install -d -o "$user" -g "$user" "$here/../web/app/node_modules/$scratch" &&
        chown -R "$user:$user" "$here/../web/app/node_modules/$scratch" || exit 1
done

# What the owner's session would have: its own home, a plain PATH with the pinned node first, none
# of root's runtime folders.
node_bin=$(cd "$here/.." && pwd)/.tools/node/node_modules/.bin
setpriv --reuid="$user" --regid="$user" --init-groups --reset-env -- \
    env HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash LANG="${LANG:-C.UTF-8}" \
    PATH="$node_bin:/usr/local/bin:/usr/bin:/bin" \
    ${CI:+CI="$CI"} \
    KESTRUNE_NPM_REGISTRY="${KESTRUNE_NPM_REGISTRY:-}" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
    "$here/retried.sh" --test-dir "$tree" -E "$pattern" "$@"
as_owner=$?

[ "$as_root" = 0 ] && [ "$as_owner" = 0 ]
