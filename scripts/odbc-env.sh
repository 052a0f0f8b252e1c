# Sourced, not run: `. scripts/odbc-env.sh <path of libTarnell.so> <directory> [port]`.
# Registers the driver (and its setup library) as "Tarnell" in <directory>/odbcinst.ini and
# writes a data source "Tarnell" (on 127.0.0.1, at `port` and its database "tarnell" when a
# port is given) into <directory>/odbc.ini, and points unixODBC at them (ODBCSYSINI,
# ODBCINI), so nothing outside that directory is read or written. Files already there keep
# their other sections (other drivers registered, the data sources the dialog added); only
# their "Tarnell" section is replaced.

# The setup library that belongs to `driver`: in a build tree src/setup/libTarnellSetup.so
# beside src/odbc, when installed the same name with "Setup" beside the driver
# (libTarnell.so.2 -> libTarnellSetup.so.2). Prints nothing when there is none.
tarnell_setup_library() {
  local driver=$1 dir name candidate
  dir=$(cd "$(dirname "$driver")" && pwd)
  name=$(basename "$driver")
  for candidate in "$dir/../setup/libTarnellSetup.so" "$dir/${name/#libTarnell/libTarnellSetup}"; do
    if [ -e "$candidate" ]; then
      echo "$(cd "$(dirname "$candidate")" && pwd)/$(basename "$candidate")"
      return
    fi
  done
}

# Rewrites `file` with every section but "Tarnell" as it was, then `section` (the new
# "Tarnell" section's text) at its end. unixODBC finds a section without regard to case,
# so "[tarnell]" is the same section. The file is rewritten in place, so it keeps its mode
# (the dialog makes a user odbc.ini that may hold passwords readable by its owner only).
tarnell_replace_section() {
  local file=$1 section=$2 others=""
  if [ -e "$file" ]; then
    others=$(awk '/^[ \t]*\[/ { own = (tolower($0) ~ /^[ \t]*\[tarnell\][ \t\r]*$/) } !own' "$file")
  fi
  {
    if [ -n "$others" ]; then printf '%s\n\n' "$others"; fi
    printf '%s' "$section"
  } >"$file"
}

tarnell_odbc_env() {
  local driver=$1 dir=$2 port=${3:-} setup registration data_source
  driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
  setup=$(tarnell_setup_library "$driver")
  mkdir -p "$dir"
  registration=$'[Tarnell]\nDescription = Tarnell ODBC driver for SQL Server\n'"Driver = $driver"$'\nThreading = 0\nDontDLClose = 1\n'
  if [ -n "$setup" ]; then registration+="Setup = $setup"$'\n'; fi
  tarnell_replace_section "$dir/odbcinst.ini" "$registration"
  data_source=$'[Tarnell]\nDescription = Tarnell example data source\nDriver = Tarnell\nServer = 127.0.0.1\n'
  if [ -n "$port" ]; then data_source+="Port = $port"$'\nDatabase = tarnell\n'; fi
  tarnell_replace_section "$dir/odbc.ini" "$data_source"
  export ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini
}
tarnell_odbc_env "$@"
