#!/bin/sh
# The main job: generate the standard phantom once (reused on later runs), then
# simulate a tumour in it with the phantom's own parameter file.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
dataset=$root/data/phantom-standard
output=$root/runs/phantom-standard

# The phantom writes params.xml last, so its presence marks a complete dataset.
if [ ! -f "$dataset/params.xml" ]; then
  echo "Generating the standard phantom in $dataset ..."
  "$build/phantom/kelvane-phantom" --preset standard --output "$output" "$dataset"
fi

# kelvane creates one directory level, the output directory itself.
mkdir -p "$(dirname "$output")"
"$build/kelvane" "$dataset/params.xml"

echo
echo "Outputs: $output"
name=$(sed -n 's:.*<dataset-name>\(.*\)</dataset-name>.*:\1:p' "$dataset/params.xml")
echo "Log:     $output/kelvane_$name.log"
if [ -f "$output/${name}_report.html" ]; then
  echo "Report:  $output/${name}_report.html"
fi
