# Sourced by a demo step that runs the hub service, as
# `. lib/job.sh <build dir> <out dir> <job> [<system root>]`: sets $build, $out, $src, its
# folder $install (<out dir>/<job>) and the system root $KIV_SYSTEM_ROOT (below
# it unless given), then sources lib/hub.sh and empties $install.
build=$1
out=$2
src="$(cd "$(dirname "$0")/../../.." && pwd)"
install="$out"/$3
export KIV_SYSTEM_ROOT="${4:-$install/root}"
# shellcheck source=hub.sh
. "$(dirname "${BASH_SOURCE[0]}")"/hub.sh
# A job starts from an empty folder, so that what it leaves there is this
# run's alone: hub_stage would keep the last run's current settings.
hub_not_running "$(basename "$0")" || exit 1
rm -rf "$install"
