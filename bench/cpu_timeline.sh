#!/bin/bash
# Where the cores wait: runs kelvane on a parameter file and samples its CPU
# use and resident memory every 0.25 s beside the last message it printed, so
# that stretches near 100 % (one core busy) and the memory peak stand out.
#
#   bench/cpu_timeline.sh kelvane params.xml > timeline.txt
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "Usage: $0 kelvane params.xml" >&2
  exit 2
fi
log=$(mktemp)
stdbuf -oL "$1" "$2" > "$log" 2>&1 &
pid=$!
ticks=$(getconf CLK_TCK)
start=${EPOCHREALTIME/[.,]/}
previous=0
previous_at=$start
while kill -0 $pid 2> /dev/null; do
  sleep 0.25
  stat=$(cat /proc/$pid/stat 2> /dev/null) || break
  set -- ${stat##*) }
  used=$((${12} + ${13}))
  now=${EPOCHREALTIME/[.,]/}
  cpu=$(((used - previous) * 100000000 / ticks / (now - previous_at + 1)))
  previous=$used
  previous_at=$now
  rss=$(awk '/VmRSS/ { print int($2 / 1024) }' /proc/$pid/status 2> /dev/null || echo 0)
  printf '%7.2f %5d%% %6d MB %s\n' "$(((now - start) / 1000))e-3" "$cpu" "$rss" \
    "$(grep -v '^ *$' "$log" | tail -1 | cut -c1-70)"
done
wait $pid
rm -f "$log"
