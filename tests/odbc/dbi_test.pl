#!/usr/bin/perl
# Perl DBI (DBD::ODBC) through unixODBC against the driver, as DBI
# applications, ETL tools and bulk loaders hand over their parameters:
# execute_array with native parameter arrays (odbc_array_operations) and
# ArrayTupleStatus, bind_param_inout of an integer, the row counts of a
# batch of several statements, times with fractions given as text (which
# DBD::ODBC binds as described but with DecimalDigits 0) and time outputs
# (bound with 1 digit), in both commit modes; then DBI's ping before and
# after the server (TARNELL_TEST_SERVER_PID, on TARNELL_TEST_PORT) is killed.
# Usage: dbi_test.pl <connection string>; exits 1 when a check fails.
use strict;
use warnings;
use DBI qw(:sql_types);

my $connection = shift or die "usage: dbi_test.pl <connection string>\n";
my $failures = 0;

sub check {
  my ($ok, $what) = @_;
  print(($ok ? "ok" : "FAIL"), " - $what\n");
  $failures++ unless $ok;
}

sub same {
  my ($got, $want, $what) = @_;
  $got = 'undef' unless defined $got;
  check($got eq $want, "$what: got '$got', want '$want'");
}

for my $autocommit (1, 0) {
  my $mode = $autocommit ? 'autocommit' : 'manual commit';
  my $dbh = DBI->connect("dbi:ODBC:$connection", undef, undef,
                         {RaiseError => 1, PrintError => 0, AutoCommit => $autocommit, odbc_array_operations => 1});
  $dbh->do('CREATE TABLE dbi_t (n int PRIMARY KEY, s varchar(20))');
  my @status;

  # An INSERT, an UPDATE whose last set matches nothing, a DELETE: the rows of every set.
  my $sth = $dbh->prepare('INSERT INTO dbi_t (n, s) VALUES (?, ?)');
  my ($tuples, $rows) = $sth->execute_array({ArrayTupleStatus => \@status}, [1 .. 5], [map {"v$_"} 1 .. 5]);
  same($tuples, 5, "$mode: insert array, sets");
  same($rows, 5, "$mode: insert array, rows");
  same(scalar(grep { !ref $_ } @status), 5, "$mode: insert array, no set in error");
  $sth = $dbh->prepare('UPDATE dbi_t SET s = ? WHERE n = ?');
  ($tuples, $rows) = $sth->execute_array({ArrayTupleStatus => \@status}, [map {"u$_"} 1 .. 5], [1, 2, 3, 4, 99]);
  same($tuples, 5, "$mode: update array whose last set matches nothing, sets");
  same($rows, 4, "$mode: update array whose last set matches nothing, rows");
  $sth = $dbh->prepare('DELETE FROM dbi_t WHERE n = ?');
  ($tuples, $rows) = $sth->execute_array({ArrayTupleStatus => \@status}, [4, 5, 98]);
  same($rows, 2, "$mode: delete array, rows");

  # A batch of the application's own: do gives the first statement's count; DBD::ODBC's
  # execute passes the counts by on its way to the first result set, and the counts after
  # it on its way to a next one.
  same($dbh->do('UPDATE dbi_t SET s = NULL WHERE n < 3; UPDATE dbi_t SET s = NULL; DELETE FROM dbi_t WHERE n > 99'),
       2, "$mode: a batch's count is its first statement's");
  $sth = $dbh->prepare('INSERT INTO dbi_t VALUES (4, NULL); SELECT n FROM dbi_t ORDER BY n; DELETE FROM dbi_t WHERE n = 4');
  $sth->execute;
  same(join(',', map { $_->[0] } @{$sth->fetchall_arrayref}), '1,2,3,4', "$mode: the rows of a batch after a count");
  check(!$sth->{odbc_more_results}, "$mode: no result set after the rows of a batch");
  same($dbh->selectrow_array('SELECT COUNT(*) FROM dbi_t'), 3, "$mode: the batch's last statement ran");

  # A set the server refuses (the second): the array fails and is undone whole.
  $sth = $dbh->prepare('UPDATE dbi_t SET n = ? WHERE n = ?');
  $tuples = eval { $sth->execute_array({ArrayTupleStatus => \@status}, [11, 3, 13], [1, 2, 3]) };
  check(!defined $tuples && $DBI::state eq '23000', "$mode: an array with a refused set fails with 23000");
  same($dbh->selectrow_array('SELECT SUM(n) FROM dbi_t'), 6, "$mode: the refused array changed nothing");

  # An in/out integer bound with the maximum length of its Perl scalar.
  $dbh->do('CREATE PROCEDURE dbi_plus_one @i int, @o int OUTPUT AS SET @o = @i + 1');
  $sth = $dbh->prepare('{call dbi_plus_one(?, ?)}');
  my $out = 0;
  $sth->bind_param(1, 12, SQL_INTEGER);
  $sth->bind_param_inout(2, \$out, 100, SQL_INTEGER);
  eval { $sth->execute; 1 } or check(0, "$mode: bind_param_inout execute: $@");
  same($out, 13, "$mode: bind_param_inout of an integer");
  $sth->finish;

  # Placeholders of a time, a datetime2 and a datetimeoffset, their values as text: every digit
  # is stored. (DBD::ODBC binds a time stamp with column size 23 whatever was described, so the
  # datetimeoffset's text can name no offset: it is at +00:00.)
  $dbh->do('CREATE TABLE dbi_times (k int, t time(7), d datetime2(7), o datetimeoffset(7))');
  $sth = $dbh->prepare('INSERT INTO dbi_times VALUES (?, ?, ?, ?)');
  $sth->execute(1, '12:34:56.1234567', '2024-02-29 12:34:56.1234567', '2024-02-29 12:34:56.1234567');
  $sth->execute(2, '12:34:56', '2024-02-29 12:34:56.5', '2024-02-29 12:34:56');
  $sth->execute(3, '12:34:56.5', '2024-02-29 12:34:56', '2024-02-29 12:34:56.0000001');
  same(join(' | ', map { join(', ', @$_) } @{$dbh->selectall_arrayref('SELECT t, d, o FROM dbi_times ORDER BY k')}),
       '12:34:56.1234567, 2024-02-29 12:34:56.1234567, 2024-02-29 12:34:56.1234567 +00:00 | '
       . '12:34:56.0000000, 2024-02-29 12:34:56.5000000, 2024-02-29 12:34:56.0000000 +00:00 | '
       . '12:34:56.5000000, 2024-02-29 12:34:56.0000000, 2024-02-29 12:34:56.0000001 +00:00',
       "$mode: times given as text keep their fractions");
  $dbh->do('DROP TABLE dbi_times');

  # Outputs of a time(7) and a datetime2(7) bound untyped (DBD::ODBC states 1 fractional digit
  # for them): the procedure's values come back whole, a time before midnight stays there.
  $dbh->do("CREATE PROCEDURE dbi_times_out \@t time(7) OUTPUT, \@d datetime2(7) OUTPUT AS "
           . "SELECT \@t = '23:59:59.9999999', \@d = '9999-12-31 23:59:59.9999999'");
  $sth = $dbh->prepare('{call dbi_times_out(?, ?)}');
  my ($time, $stamp);
  $sth->bind_param_inout(1, \$time, 50);
  $sth->bind_param_inout(2, \$stamp, 50);
  eval { $sth->execute; 1 } or check(0, "$mode: time outputs execute: $@");
  same("$time | $stamp", '23:59:59.9999999 | 9999-12-31 23:59:59.9999999', "$mode: time outputs come back whole");
  $sth->finish;
  $dbh->do('DROP PROCEDURE dbi_times_out');

  # Text holding NUL characters, as a Perl string carries them: written and read back whole.
  $dbh->do('CREATE TABLE dbi_nul (k int, v varchar(20), w nvarchar(20))');
  my $nul = "\0a\0\0b\0";
  $dbh->do('INSERT INTO dbi_nul VALUES (1, ?, ?)', undef, $nul, $nul);
  my ($v, $w) = $dbh->selectrow_array('SELECT v, w FROM dbi_nul');
  same(unpack('H*', $v) . ' ' . unpack('H*', $w), '006100006200 006100006200', "$mode: NUL characters inside text");
  $dbh->do('DROP TABLE dbi_nul');

  $dbh->do('DROP PROCEDURE dbi_plus_one');
  $dbh->do('DROP TABLE dbi_t');
  $dbh->commit unless $autocommit;
  $dbh->disconnect;
}

# DBI's ping (DBD::ODBC: SQLTables with empty catalog and schema texts and the table
# "NOXXTABLE", answered by the driver without the server): 1 while the server lives, 0 once
# it was killed, in both commit modes, so a pool never hands out a dead handle. Last: the
# server is gone afterwards.
if (my $pid = $ENV{TARNELL_TEST_SERVER_PID}) {
  my @handles = map {
    DBI->connect("dbi:ODBC:$connection", undef, undef, {RaiseError => 0, PrintError => 0, AutoCommit => $_})
  } (1, 0);
  same($_->ping, 1, "ping of a live server, autocommit $_->{AutoCommit}") for @handles;
  kill 'KILL', $pid;
  # Until the server's close has reached the sockets: none established to its port.
  my $port = sprintf('%04X', $ENV{TARNELL_TEST_PORT});
  my $established = sub {
    for my $table ('/proc/net/tcp', '/proc/net/tcp6') {
      open(my $in, '<', $table) or next;
      while (<$in>) {
        my (undef, undef, $remote, $state) = split;
        return 1 if defined $state && $remote =~ /:$port$/ && $state eq '01';
      }
    }
    return 0;
  };
  for (my $waited = 0; $established->() && $waited < 2000; $waited++) { select(undef, undef, undef, 0.005) }
  check(!$established->(), 'the killed server\'s close reached the client');
  same($_->ping, 0, "ping of a killed server, autocommit $_->{AutoCommit}") for @handles;
}
exit($failures ? 1 : 0);
