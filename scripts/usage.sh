# Sourced, not run: `. scripts/usage.sh <least> <most> "$@"` at the top of a
# script that takes arguments. "-h" or "--help" among them prints the script's
# leading comment (what it does, then its usage) and ends it; another argument
# that begins with "-" (no connection string or directory does) or a count of
# arguments outside <least>..<most> prints the usage lines to stderr and ends it
# with status 2.
tarnell_usage() {
  local least=$1 most=$2 arg
  shift 2
  tarnell_usage_lines() { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0" >&2; }
  for arg in "$@"; do
    case $arg in
      -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
      -*) echo "$(basename "$0"): unknown option $arg" >&2; tarnell_usage_lines; exit 2 ;;
    esac
  done
  if [ $# -lt "$least" ] || [ $# -gt "$most" ]; then tarnell_usage_lines; exit 2; fi
}
tarnell_usage "$@"
