#!/usr/bin/perl
# Perl DBI (DBD::ODBC) through unixODBC against the driver, as DBI
# applications, ETL tools and bulk loaders hand over their parameters:
# execute_array with native parameter arrays (odbc_array_operations) and
# ArrayTupleStatus, bind_param_inout of an integer, and the row counts of a
# batch of several statements, in both commit modes.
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

  $dbh->do('DROP PROCEDURE dbi_plus_one');
  $dbh->do('DROP TABLE dbi_t');
  $dbh->commit unless $autocommit;
  $dbh->disconnect;
}
exit($failures ? 1 : 0);
