#!/usr/bin/env python3
"""Prints reference Unicode data for test_glyphtab, from Python's unicodedata
and (mode "sets") Perl's Unicode::UCD. The first line is "version X" with the
reference's Unicode version; the test skips unless it is 14.0.0.

Modes:
  codepoints  every code point that is not trivial: "gc <start> <cat>" runs,
              "ccc <cp> <class>", "case <cp> <upper> <lower> <fold-full>",
              "norm <cp> <NFD> <NFC> <NFKD> <NFKC>" (code points as hex, '.'-joined)
  sequences   "seq <input> <NFD> <NFC> <NFKD> <NFKC>" for random sequences
  sets        "set <kind> <name> <lo> <hi> <lo> <hi> ..." from Perl
"""
import random
import subprocess
import sys
import unicodedata


def h(s):
    return ".".join("%X" % ord(c) for c in s) or "-"


def codepoints():
    last = None
    out = []
    for cp in range(0x110000):
        c = chr(cp)
        cat = unicodedata.category(c)
        if cat != last:
            out.append("gc %X %s" % (cp, cat))
            last = cat
        ccc = unicodedata.combining(c)
        if ccc:
            out.append("ccc %X %d" % (cp, ccc))
        u, l, f = c.upper(), c.lower(), c.casefold()
        if u != c or l != c or f != c:
            out.append("case %X %s %s %s" % (cp, h(u), h(l), h(f)))
        forms = [unicodedata.normalize(k, c) for k in ("NFD", "NFC", "NFKD", "NFKC")]
        if any(x != c for x in forms):
            out.append("norm %X %s" % (cp, " ".join(h(x) for x in forms)))
    sys.stdout.write("\n".join(out) + "\n")


def sequences():
    rng = random.Random(1234)
    marks = [cp for cp in range(0x300, 0x370)] + [0x0591, 0x05B0, 0x05B9, 0x0F71, 0x0F72,
             0x0F74, 0x0F80, 0x093C, 0x094D, 0x0345, 0x1DC0, 0x20D0, 0x302A, 0x3099, 0x309A,
             0x1D165, 0x1D16D, 0x0E38, 0x0E48, 0x0B3C, 0x0B56, 0x0B57, 0x0CD5, 0x102E]
    starters = [ord(c) for c in "aeiouyAEIOUYcnswzkgrlCNSZKGRL"] + [
        0x3B1, 0x3B7, 0x3C9, 0x391, 0x397, 0x3A9, 0x3BF, 0x3C5, 0x415, 0x418, 0x435, 0x438,
        0x928, 0x915, 0x0B47, 0x0CC6, 0x1025, 0x304B, 0x30AB, 0x1100, 0x1161, 0x11A8, 0xAC00,
        0xAC01, 0x1112, 0x1175, 0x11C2, 0x11A7, 0x0F40, 0x00C5, 0x00E9, 0x212B, 0x1E0A, 0x1F00,
        0x00A8, 0xFB01, 0xFF21, 0x2126, 0x0344, 0x0F73, 0x1FBE, 0x0958, 0xFB2A, 0x2ADC, 0x0041]
    for _ in range(4000):
        n = rng.randint(1, 8)
        s = "".join(chr(rng.choice(marks if rng.random() < 0.45 else starters)) for _ in range(n))
        forms = [unicodedata.normalize(k, s) for k in ("NFD", "NFC", "NFKD", "NFKC")]
        print("seq %s %s" % (h(s), " ".join(h(x) for x in forms)))


PERL = r'''
use strict; use warnings;
use Unicode::UCD qw(prop_invlist);
print "perlversion ", Unicode::UCD::UnicodeVersion(), "\n";
while (my $line = <STDIN>) {
    chomp $line;
    my ($kind, $name, $query) = split / /, $line;
    my @l = prop_invlist($query);
    push @l, 0x110000 if @l % 2;
    print "set $kind $name @l\n";
}
'''


def sets():
    queries = []
    for cat in ("Cn Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Sm Sc Sk So Pc Pd Ps Pe Pi Pf Po Zs Zl Zp "
                "Cc Cf Cs Co LC L M N S P Z C").split():
        queries.append("gc %s gc=%s" % (cat, cat))
    for sc in sys.argv[2].split(","):
        queries.append("sc %s Script=%s" % (sc, sc))
        queries.append("scx %s Script_Extensions=%s" % (sc, sc))
    for p in sys.argv[3].split(","):
        queries.append("prop %s %s" % (p, p))
    r = subprocess.run(["perl", "-e", PERL], input="\n".join(queries) + "\n",
                       capture_output=True, text=True, check=True)
    sys.stdout.write(r.stdout)


if __name__ == "__main__":
    print("version", unicodedata.unidata_version)
    {"codepoints": codepoints, "sequences": sequences, "sets": sets}[sys.argv[1]]()
