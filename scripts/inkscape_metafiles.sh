#!/bin/sh
# inkscape_metafiles.sh: exports every tests/data/inkscape/*.svg with
# Inkscape as EMF (tests/data/emf/inkscape__NAME.emf) and WMF
# (tests/data/wmf/inkscape__NAME.wmf), the third-party metafiles the
# reference test plays; then run scripts/metafile_references.py for their
# reference renders. The files are committed: CI needs no Inkscape.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
command -v inkscape >/dev/null || { echo "inkscape_metafiles: inkscape is missing (apt-get install inkscape)" >&2; exit 1; }
for svg in "$root"/tests/data/inkscape/*.svg; do
  name=$(basename "$svg" .svg)
  inkscape "$svg" --export-type=emf --export-filename="$root/tests/data/emf/inkscape__$name.emf" 2>/dev/null
  inkscape "$svg" --export-type=wmf --export-filename="$root/tests/data/wmf/inkscape__$name.wmf" 2>/dev/null
done
