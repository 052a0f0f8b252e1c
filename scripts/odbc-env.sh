# Sourced, not run: `. scripts/odbc-env.sh <path of libTarnell.so> <directory> [port]`.
# Writes an odbcinst.ini registering the driver (and its setup library) as "Tarnell" and an odbc.ini
# with a data source "Tarnell" (on 127.0.0.1, at `port` and its database
# "tarnell" when a port is given) into <directory>, and points unixODBC at them
# (ODBCSYSINI, ODBCINI), so nothing outside that directory is read or written.
tarnell_odbc_env() {
  local driver=$1 dir=$2 port=${3:-}
  # The setup library beside the driver in a build tree (src/setup), when built.
  local setup
  setup=$(dirname "$driver")/../setup/libTarnellSetup.so
  mkdir -p "$dir"
  cat >"$dir/odbcinst.ini" <<INI
[Tarnell]
Description = Tarnell ODBC driver for SQL Server
Driver = $driver
Threading = 0
DontDLClose = 1
INI
  if [ -e "$setup" ]; then echo "Setup = $(cd "$(dirname "$setup")" && pwd)/libTarnellSetup.so" >>"$dir/odbcinst.ini"; fi
  cat >"$dir/odbc.ini" <<INI
[Tarnell]
Description = Tarnell example data source
Driver = Tarnell
Server = 127.0.0.1
INI
  if [ -n "$port" ]; then printf 'Port = %s\nDatabase = tarnell\n' "$port" >>"$dir/odbc.ini"; fi
  export ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini
}
tarnell_odbc_env "$@"
