# Sourced by a demo step that runs the hub service, as
# `. lib/job.sh <build dir> <out dir> <job> [<system root>]`: sets $build, $out, $src, its
# folder $install (<out dir>/<job>) and the system root $KIV_SYSTEM_ROOT (below
# it unless given), then sources lib/hub.sh.
build=$1
out=$2
src="$(cd "$(dirname "$0")/../../.." && pwd)"
install="$out"/$3
export KIV_SYSTEM_ROOT="${4:-$install/root}"
# shellcheck source=hub.sh
. "$(dirname "${BASH_SOURCE[0]}")"/hub.sh
