#!/bin/sh
# samples.sh BUILD_DIR OUT_DIR: runs the tiv tool over the bundled samples:
# every sample into every format of the library's save list, a thumbnail of
# each, and a contact sheet; prints a table of what was done.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2
tiv="$build/tools/tiv"
export TIV_MODULE_PATH="$build/tiv"
[ -x "$tiv" ] || { echo "tiv tool not built: $tiv"; exit 1; }
rm -rf "$out"
mkdir -p "$out/converted" "$out/thumbs"
log="$out/errors.log"
: >"$log"
formats="bmp tga klf fpx jpg gif pcx png tif eps wbmp"
samples=""
for s in "$root"/samples/*.*; do
  case "$s" in *.tsv) continue ;; esac
  samples="$samples $s"
done

# Convert first, print afterwards: a format that this build writes for no
# sample at all gets one line instead of a column of dashes.
ok=0
tried_failed=0
i=0
for s in $samples; do
  i=$((i + 1))
  name=$(basename "$s")
  stem=${name%.*}
  for f in $formats; do
    if "$tiv" convert -q "$s" "$out/converted/$stem.${name##*.}.$f" 2>>"$log"; then
      eval "r_${i}_$f=ok"
      eval "any_$f=1"
      ok=$((ok + 1))
    else
      eval "r_${i}_$f=-"
      tried_failed=$((tried_failed + 1))
    fi
  done
  if "$tiv" thumb -q "$s" "$out/thumbs/$stem.png" --box 160x120 2>>"$log" ||
     "$tiv" thumb -q "$s" "$out/thumbs/$stem.bmp" --box 160x120 2>>"$log"; then
    eval "t_$i=ok"
  else
    eval "t_$i=-"
  fi
done

written=""
unwritten=""
for f in $formats; do
  if eval "[ -n \"\${any_$f:-}\" ]"; then written="$written $f"; else unwritten="$unwritten $f"; fi
done
printf '%-22s' "sample"
for f in $written; do printf ' %-4s' "$f"; done
printf ' %s\n' "thumb"
i=0
failed=0
for s in $samples; do
  i=$((i + 1))
  printf '%-22s' "$(basename "$s")"
  for f in $written; do
    eval "r=\$r_${i}_$f"
    printf ' %-4s' "$r"
    [ "$r" = ok ] || failed=$((failed + 1))
  done
  eval "printf ' %s\n' \"\$t_$i\""
done

sheet="$out/contact-sheet.png"
# shellcheck disable=SC2086
"$tiv" sheet -q $samples -o "$sheet" --box 160x120 --columns 4 2>>"$log" ||
  { sheet="$out/contact-sheet.bmp"; "$tiv" sheet -q $samples -o "$sheet" --box 160x120 --columns 4 2>>"$log"; }
echo
# Every refusal is in the log, the formats this build does not write too.
echo "conversions: $ok written, $tried_failed refused or failed ($failed shown as '-'; the reasons are in $log)"
[ -n "$unwritten" ] && echo "formats this build does not write yet:$unwritten"
echo "thumbnails: $out/thumbs/"
if [ -f "$sheet" ]; then
  echo "contact sheet: $sheet"
else
  echo "contact sheet: not written (see $log)"
  exit 1
fi
