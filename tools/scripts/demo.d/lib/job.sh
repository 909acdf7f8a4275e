# Sourced by a demo step that runs the hub service, as
# `. lib/job.sh <build dir> <out dir> <job>`: sets $build, $out, $src, its
# folder $install (<out dir>/<job>) and the system root $KIV_SYSTEM_ROOT, then
# sources lib/hub.sh, empties $install and writes the capability file that
# lets this user call the hub's RPC interface, as an installed hub has it.
build=$1
out=$2
src="$(cd "$(dirname "$0")/../../.." && pwd)"
install="$out"/$3
# The root is $install/root, reached through a link in /tmp while the step
# runs: the hub's RPC endpoint is a Unix socket below the root, whose path
# must stay short.
mkdir -p "$out"
root_link=$(mktemp -d /tmp/kiv-root.XXXXXX)
trap 'rm -rf "$root_link"' EXIT
ln -s "$(cd "$out" && pwd)/$3/root" "$root_link"/root
export KIV_SYSTEM_ROOT="$root_link"/root
# shellcheck source=hub.sh
. "$(dirname "${BASH_SOURCE[0]}")"/hub.sh
# A job starts from an empty folder, so that what it leaves there is this
# run's alone: hub_stage would keep the last run's current settings.
hub_not_running "$(basename "$0")" || exit 1
rm -rf "$install"
mkdir -p "$install"/root "$KIV_SYSTEM_ROOT"/Windows/System32/config/capabilities
echo "uid $(id -u)" > "$KIV_SYSTEM_ROOT"/Windows/System32/config/capabilities/Tanvo.kivAudioSettings_k8m3qwzpn2v4x
