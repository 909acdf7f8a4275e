# Sourced by a script, first thing after its `set` line, as
# `. <path>/lib/usage.sh`: with -h or --help as its first argument it prints the
# script's header comment (line 2 up to the `set` line) and exits 0.
case "${1:-}" in -h | --help) sed -n '2,/^set /s/^# \{0,1\}//p' "$0" | grep -v "^set "; exit 0 ;; esac
