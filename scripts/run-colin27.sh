#!/bin/sh
# The main job on a real brain: import the Colin27 template of mricron-data
# once (reused on later runs), then simulate a tumour in it with the
# parameters the import writes, which are those of the phantom's main job.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
templates=/usr/share/mricron/templates
dataset=$root/data/colin27
output=$root/runs/colin27

for f in ch2.nii.gz ch2bet.nii.gz JHU-WhiteMatter-labels-1mm.nii.gz; do
  if [ ! -f "$templates/$f" ]; then
    echo "Missing $templates/$f: install it with apt-get install -y mricron-data" >&2
    exit 1
  fi
done

# The import writes params.xml last, so its presence marks a complete dataset.
if [ ! -f "$dataset/params.xml" ]; then
  echo "Importing Colin27 into $dataset ..."
  "$build/tools/import/kelvane-import" --t1 "$templates/ch2.nii.gz" --mask "$templates/ch2bet.nii.gz" \
    --tract-atlas "$templates/JHU-WhiteMatter-labels-1mm.nii.gz" --tract-directions jhu \
    --name colin27 --output "$output" "$dataset"
fi

mkdir -p "$(dirname "$output")"
"$build/kelvane" "$dataset/params.xml"

echo
echo "Outputs: $output"
echo "Log:     $output/kelvane_colin27.log"
