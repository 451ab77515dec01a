#!/usr/bin/python3
# Writes one alignment in every layout ORMEL reads: a few layouts by hand below, the others by
# independent writers (Debian's python3-biopython and python3-dendropy).
#   /usr/bin/python3 make-fixtures.py                 the fixtures in this folder, from
#                                                     ../../search/primates8.nex (8 taxa x 400
#                                                     sites cut from primates), run once
#   /usr/bin/python3 make-fixtures.py SOURCE.nex DIR  the same layouts of SOURCE.nex in DIR (the
#                                                     test over the shared alignments runs this)
# Strict PHYLIP keeps ten characters of a label; where that would make two labels one, the
# strict files of that alignment name the taxa t1, t2, ... instead. A writer that refuses an
# alignment (dendropy and RNA) is named on standard error and its files are left out.
import io, os, re, sys
from Bio import AlignIO
from Bio.Align import MultipleSeqAlignment
from Bio.Seq import Seq
from Bio.SeqRecord import SeqRecord
import dendropy


def write_layouts(source, folder, keep_underscores):
    def write(name, content, newline='\n'):
        with open(os.path.join(folder, name), 'w', newline=newline) as f:
            f.write(content)

    text = open(source).read()
    body = text[text.index('matrix') + 6:text.index(';', text.index('matrix'))]
    rows = [line.split() for line in body.strip().splitlines()]
    labels = [r[0] for r in rows]
    seqs = [r[1] for r in rows]
    n, m = len(seqs), len(seqs[0])
    strict = labels if len({l[:10] for l in labels}) == n else ['t%d' % (i + 1) for i in range(n)]
    stem = os.path.splitext(os.path.basename(source))[0]
    molecule = 'RNA' if re.search(r'datatype\s*=\s*rna', text, re.I) else 'DNA'
    description = 'primate mtDNA' if stem == 'primates8' else stem

    def chunks(s, k):
        return [s[i:i + k] for i in range(0, len(s), k)]

    # FASTA, wrapped at 60, with descriptions after the label.
    write('own-wrapped.fa', ''.join(
        '>%s %s %d\n%s\n' % (l, description, i + 1, '\n'.join(chunks(s, 60)))
        for i, (l, s) in enumerate(zip(labels, seqs))))
    # PHYLIP strict: ten-character names glued to the sequence.
    write('own-strict-sequential.phy', '%d %d\n' % (n, m) + ''.join(
        '%-10.10s%s\n' % (l, s) for l, s in zip(strict, seqs)))
    write('own-strict-interleaved.phy', '  %d %d\n' % (n, m) + '\n'.join(
        ''.join(('%-10.10s' % l if b == 0 else '') + ' '.join(chunks(s[b:b + 100], 10)) + '\n'
                for l, s in zip(strict, seqs))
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
    nexus = ('#NEXUS\n[written by make-fixtures.py [nested] from %s.nex]\n'
             'BEGIN TAXA;\n  DIMENSIONS NTAX = %d ;\n  TAXLABELS\n    %s\n  ;\nEND;\n\n'
             'begin assumptions; options deftype = unord; end;\n'
             'Begin Characters; [ the matrix ]\n  Dimensions  NChar = %d ;\n'
             '  Format DataType = DNA Missing = ? Gap = - MatchChar = . Interleave = yes ;\n'
             '  Matrix\n%s  ;\nEnd;\n'
             'begin sets; charset first = 1-100; end;\n'
             'begin trees; translate 1 Tarsius_syrichta, 2 Lemur_catta; tree t = [&U] (1,2); end;\n'
             'begin paup; set criterion = likelihood; end;\n'
             'begin mrbayes; lset nst = 6 rates = invgamma; mcmc ngen = 1000; end;\n'
             % (stem, n, ' '.join(quoted), m, '\n'.join(blocks)))
    write('own-taxa-characters-interleaved.nex', nexus, newline='\r\n')
    write('own-data-sequential-spaced.nex',
          '#nexus\nbegin data ;\n dimensions ntax = %d nchar = %d ;\n format datatype = dna '
          'missing = N gap = - ;\n matrix\n' % (n, m) + ''.join(
              '%s [row %d]\n  %s\n' % (l, i + 1, '\n  '.join(chunks(s, 80)))
              for i, (l, s) in enumerate(zip(labels, seqs))) + ';\nend;\n')

    # Independent writers.
    # Built from the rows read above: Biopython's own Nexus reader takes '-' inside a label
    # (orang-utan) for punctuation.
    alignment = MultipleSeqAlignment(
        [SeqRecord(Seq(s), id=l, name=l, description='', annotations={'molecule_type': molecule})
         for l, s in zip(labels, seqs)])
    renamed = MultipleSeqAlignment(
        [SeqRecord(Seq(s), id=l, name=l, description='', annotations={'molecule_type': molecule})
         for l, s in zip(strict, seqs)])
    for fmt, name, which in [('fasta', 'biopython.fa', alignment),
                             ('phylip', 'biopython-strict-interleaved.phy', renamed),
                             ('phylip-sequential', 'biopython-strict-sequential.phy', renamed),
                             ('phylip-relaxed', 'biopython-relaxed.phy', alignment),
                             ('nexus', 'biopython.nex', alignment)]:
        AlignIO.write(which, os.path.join(folder, name), fmt)
    try:
        matrix = dendropy.DnaCharacterMatrix.get(path=source, schema='nexus',
                                                 preserve_underscores=keep_underscores)
    except Exception as refusal:
        print('dendropy refuses %s: %s' % (source, str(refusal).splitlines()[0]), file=sys.stderr)
    else:
        matrix.write(path=os.path.join(folder, 'dendropy.nex'), schema='nexus')
        matrix.write(path=os.path.join(folder, 'dendropy.fa'), schema='fasta')
        matrix.write(path=os.path.join(folder, 'dendropy.phy'), schema='phylip')


# The fixtures here keep dendropy's habit of writing an underscore as a space (labels with a
# space are a case the readers must take); over other alignments that habit would merge labels
# such as M_fascicularis and M_mulatta into one FASTA label M, so underscores are kept there.
if len(sys.argv) == 3:
    write_layouts(sys.argv[1], sys.argv[2], True)
elif len(sys.argv) == 1:
    write_layouts('../../search/primates8.nex', '.', False)
else:
    sys.exit('usage: make-fixtures.py [SOURCE.nex DIR]')
