# Dumps the Unicode Character Database data that gen_unicode.py needs from
# Perl's Unicode::UCD, as JSON on standard output.
use strict;
use warnings;
use Unicode::UCD qw(prop_invlist prop_invmap);
use JSON::PP;

my %out;
$out{version} = Unicode::UCD::UnicodeVersion();
my @props = @ARGV;
for my $p (@props) {
    my @l = prop_invlist($p);
    die "unknown property $p\n" unless @l || $p eq 'Any';
    $out{props}{$p} = \@l;
}
for my $p ('Script', 'Script_Extensions') {
    my ($l, $m, $f, $d) = prop_invmap($p);
    $out{$p} = { starts => $l, values => $m, format => $f };
}
{
    my ($l, $m, $f, $d) = prop_invmap('Simple_Case_Folding');
    die "unexpected format $f\n" unless $f eq 'a';
    my @pairs;
    for my $i (0 .. $#$l - 1) {
        next if $m->[$i] eq $d || $m->[$i] == 0;
        for my $cp ($l->[$i] .. $l->[$i + 1] - 1) {
            push @pairs, [$cp, $m->[$i] + $cp - $l->[$i]];
        }
    }
    $out{scf} = \@pairs;
}
print JSON::PP->new->canonical->encode(\%out);
