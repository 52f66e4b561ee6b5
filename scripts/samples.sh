#!/bin/sh
# samples.sh BUILD_DIR OUT_DIR: runs the tiv tool over the bundled samples:
# every sample into every format of the library's save list, a thumbnail of
# each, and a contact sheet; prints a table of what was done.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2
tiv="$build/tools/tiv"
export TIV_MODULE_PATH="$build/components"
[ -x "$tiv" ] || { echo "tiv tool not built: $tiv"; exit 1; }
rm -rf "$out"
mkdir -p "$out/converted" "$out/thumbs"
formats="bmp tga klf fpx jpg gif pcx png tif eps"
printf '%-22s' "sample"
for f in $formats; do printf ' %-4s' "$f"; done
printf ' %s\n' "thumb"
ok=0
failed=0
for s in "$root"/samples/*.*; do
  case "$s" in *.tsv) continue ;; esac
  name=$(basename "$s")
  stem=${name%.*}
  printf '%-22s' "$name"
  for f in $formats; do
    if "$tiv" convert -q "$s" "$out/converted/$stem.${name##*.}.$f" 2>>"$out/errors.log"; then
      printf ' %-4s' "ok"
      ok=$((ok + 1))
    else
      printf ' %-4s' "-"
      failed=$((failed + 1))
    fi
  done
  if "$tiv" thumb -q "$s" "$out/thumbs/$stem.png" --box 160x120 2>>"$out/errors.log" ||
     "$tiv" thumb -q "$s" "$out/thumbs/$stem.bmp" --box 160x120 2>>"$out/errors.log"; then
    printf ' %s\n' "ok"
  else
    printf ' %s\n' "-"
  fi
done
sheet="$out/contact-sheet.png"
"$tiv" sheet -q $(ls "$root"/samples/* | grep -v SOURCES.tsv) -o "$sheet" --box 160x120 --columns 4 2>>"$out/errors.log" ||
  { sheet="$out/contact-sheet.bmp"; "$tiv" sheet -q $(ls "$root"/samples/* | grep -v SOURCES.tsv) -o "$sheet" --box 160x120 --columns 4 2>>"$out/errors.log"; }
echo
echo "conversions: $ok written, $failed not written ('-': format not writable by this build or refused; see $out/errors.log)"
[ -f "$sheet" ] && echo "contact sheet: $sheet"
echo "thumbnails: $out/thumbs/"
