# Sourced, not run: `. scripts/odbc-env.sh <path of libTarnell.so> <directory> [port]`.
# Writes an odbcinst.ini registering the driver (and its setup library) as "Tarnell" and
# a data source "Tarnell" (on 127.0.0.1, at `port` and its database "tarnell" when a port
# is given) into <directory>/odbc.ini, and points unixODBC at them (ODBCSYSINI, ODBCINI),
# so nothing outside that directory is read or written. An odbc.ini already there keeps
# its other data sources (those the dialog added); only its "Tarnell" section is replaced.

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

tarnell_odbc_env() {
  local driver=$1 dir=$2 port=${3:-} setup
  driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
  setup=$(tarnell_setup_library "$driver")
  mkdir -p "$dir"
  cat >"$dir/odbcinst.ini" <<INI
[Tarnell]
Description = Tarnell ODBC driver for SQL Server
Driver = $driver
Threading = 0
DontDLClose = 1
INI
  if [ -n "$setup" ]; then echo "Setup = $setup" >>"$dir/odbcinst.ini"; fi
  # Every section but "Tarnell" as it was, then "Tarnell" anew; the file is
  # rewritten in place, so it keeps its mode (the dialog makes a user odbc.ini
  # that may hold passwords readable by its owner only).
  local others=""
  if [ -e "$dir/odbc.ini" ]; then
    others=$(awk '/^[ \t]*\[/ { own = ($0 ~ /^[ \t]*\[Tarnell\][ \t]*$/) } !own' "$dir/odbc.ini")
  fi
  {
    if [ -n "$others" ]; then printf '%s\n\n' "$others"; fi
    printf '[Tarnell]\nDescription = Tarnell example data source\nDriver = Tarnell\nServer = 127.0.0.1\n'
    if [ -n "$port" ]; then printf 'Port = %s\nDatabase = tarnell\n' "$port"; fi
  } >"$dir/odbc.ini"
  export ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini
}
tarnell_odbc_env "$@"
