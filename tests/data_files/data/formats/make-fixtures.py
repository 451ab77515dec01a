#!/usr/bin/python3
# Writes the alignment-layout fixtures from ../../search/primates8.nex (8 taxa x 400 sites,
# cut from primates): a few layouts by hand below, the others by independent writers
# (Debian's python3-biopython and python3-dendropy). Run once from this folder:
#   /usr/bin/python3 make-fixtures.py
# The tests read the files it wrote; they never run it.
import io, re
from Bio import AlignIO
import dendropy

text = open('../../search/primates8.nex').read()
body = text[text.index('matrix') + 6:text.index(';', text.index('matrix'))]
rows = [line.split() for line in body.strip().splitlines()]
labels = [r[0] for r in rows]
seqs = [r[1] for r in rows]
n, m = len(seqs), len(seqs[0])

def chunks(s, k):
    return [s[i:i + k] for i in range(0, len(s), k)]

def write(name, content, newline='\n'):
    with open(name, 'w', newline=newline) as f:
        f.write(content)

# FASTA, wrapped at 60, with descriptions after the label.
write('own-wrapped.fa', ''.join(
    '>%s primate mtDNA %d\n%s\n' % (l, i + 1, '\n'.join(chunks(s, 60)))
    for i, (l, s) in enumerate(zip(labels, seqs))))
# PHYLIP strict: ten-character names glued to the sequence.
write('own-strict-sequential.phy', '%d %d\n' % (n, m) + ''.join(
    '%-10.10s%s\n' % (l, s) for l, s in zip(labels, seqs)))
write('own-strict-interleaved.phy', '  %d %d\n' % (n, m) + '\n'.join(
    ''.join(('%-10.10s' % l if b == 0 else '') + ' '.join(chunks(s[b:b + 100], 10)) + '\n'
            for l, s in zip(labels, seqs))
    for b in range(0, m, 100)))
write('own-relaxed-interleaved.phy', '%d %d\n' % (n, m) + '\n'.join(
    ''.join((l + '   ' if b == 0 else '') + s[b:b + 150] + '\n' for l, s in zip(labels, seqs))
    for b in range(0, m, 150)))
# Nexus: TAXA + CHARACTERS, interleaved, spaces around '=', comments everywhere, quoted
# labels, matchchar, Windows line ends, and blocks to skip.
def match(s):
    return ''.join('.' if c == f else c for c, f in zip(s, seqs[0]))
quoted = ["'%s'" % l for l in labels]
blocks = []
for b in range(0, m, 120):
    blocks.append(''.join('%s  %s\n' % (q, (s if i == 0 else match(s))[b:b + 120])
                          for i, (q, s) in enumerate(zip(quoted, seqs))))
nexus = ('#NEXUS\n[written by make-fixtures.py [nested] from primates8.nex]\n'
         'BEGIN TAXA;\n  DIMENSIONS NTAX = %d ;\n  TAXLABELS\n    %s\n  ;\nEND;\n\n'
         'begin assumptions; options deftype = unord; end;\n'
         'Begin Characters; [ the matrix ]\n  Dimensions  NChar = %d ;\n'
         '  Format DataType = DNA Missing = ? Gap = - MatchChar = . Interleave = yes ;\n'
         '  Matrix\n%s  ;\nEnd;\n'
         'begin sets; charset first = 1-100; end;\n'
         'begin trees; translate 1 Tarsius_syrichta, 2 Lemur_catta; tree t = [&U] (1,2); end;\n'
         'begin paup; set criterion = likelihood; end;\n'
         'begin mrbayes; lset nst = 6 rates = invgamma; mcmc ngen = 1000; end;\n'
         % (n, ' '.join(quoted), m, '\n'.join(blocks)))
write('own-taxa-characters-interleaved.nex', nexus, newline='\r\n')
write('own-data-sequential-spaced.nex',
      '#nexus\nbegin data ;\n dimensions ntax = %d nchar = %d ;\n format datatype = dna '
      'missing = N gap = - ;\n matrix\n' % (n, m) + ''.join(
          '%s [row %d]\n  %s\n' % (l, i + 1, '\n  '.join(chunks(s, 80)))
          for i, (l, s) in enumerate(zip(labels, seqs))) + ';\nend;\n')

# Independent writers.
alignment = AlignIO.read('../../search/primates8.nex', 'nexus')
for fmt, name in [('fasta', 'biopython.fa'), ('phylip', 'biopython-strict-interleaved.phy'),
                  ('phylip-sequential', 'biopython-strict-sequential.phy'),
                  ('phylip-relaxed', 'biopython-relaxed.phy'), ('nexus', 'biopython.nex')]:
    AlignIO.write(alignment, name, fmt)
matrix = dendropy.DnaCharacterMatrix.get(path='../../search/primates8.nex', schema='nexus')
matrix.write(path='dendropy.nex', schema='nexus')
matrix.write(path='dendropy.fa', schema='fasta')
matrix.write(path='dendropy.phy', schema='phylip')
