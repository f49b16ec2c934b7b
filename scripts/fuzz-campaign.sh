#!/usr/bin/env bash
# A long fuzzing campaign: builds the fuzz targets and runs each for MINUTES
# minutes of wall time with JOBS fuzzing processes, one target after the
# other. The corpus of each target lives under the build folder and grows from
# campaign to campaign (seeded each time from fuzz/corpus/ and the case files);
# every crash, hang or memory blow-up is kept there as a reproducer, and the
# campaign goes on past it. Nothing is written into the repository.
#
#   scripts/fuzz-campaign.sh MINUTES JOBS [markdown] [expand]
#
# For example 8 minutes with 8 jobs gives a target 64 minutes of processor
# time. The figures (executions, coverage, features, corpus, findings) are
# printed at the end and kept in BUILD/campaign/summary.txt. TESSEL_FUZZ_DIR
# chooses the build folder (default build/fuzz).
set -euo pipefail

if (( $# < 2 )) || ! [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]] || (( $1 < 1 || $2 < 1 )); then
  echo "usage: $0 MINUTES JOBS [markdown] [expand]" >&2
  exit 2
fi
minutes=$1
jobs=$2
shift 2
targets=("$@")
(( ${#targets[@]} == 0 )) && targets=(markdown expand)
for t in "${targets[@]}"; do
  [[ $t == markdown || $t == expand ]] || { echo "unknown target $t (markdown or expand)" >&2; exit 2; }
done

cd "$(dirname "$0")/.."
root=$PWD
fuzzDir=${TESSEL_FUZZ_DIR:-build/fuzz}
[[ $fuzzDir == /* ]] || fuzzDir=$root/$fuzzDir  # the runs below change folder
cmake --preset fuzz -B "$fuzzDir" > /dev/null
cmake --build "$fuzzDir" -j "$(nproc)"

campaign="$fuzzDir/campaign"
mkdir -p "$campaign/tmp"
summary="$campaign/summary.txt"
{
  echo "campaign started $(date -u '+%Y-%m-%d %H:%M:%S UTC'): $minutes min x $jobs jobs per target"
  echo "commit $(git rev-parse --short HEAD 2> /dev/null || echo unknown)$(git diff --quiet 2> /dev/null || echo ' (with uncommitted changes)')"
} >> "$summary"

for target in "${targets[@]}"; do
  dir="$campaign/$target"
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/seeds"
  cp -n fuzz/corpus/"$target"/* "$dir/corpus/" 2> /dev/null || true
  if [[ $target == markdown ]] && command -v python3 > /dev/null; then
    python3 fuzz/extract-case-inputs.py tests/cases "$dir/seeds" > /dev/null
    cp -n "$dir/seeds"/* "$dir/corpus/" 2> /dev/null || true
  fi
  before=$(ls "$dir/findings" | wc -l)
  log="$dir/campaign-$(date -u +%Y%m%dT%H%M%S).log"
  echo "==== $target: $minutes min x $jobs jobs, corpus $(ls "$dir/corpus" | wc -l) inputs, log $log"
  start=$SECONDS
  status=0
  (cd "$dir" && TMPDIR="$campaign/tmp" "$fuzzDir/fuzz/${target}_fuzz" \
      -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time=$(( minutes * 60 )) -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -dict="$root/fuzz/$target.dict" -artifact_prefix="$dir/findings/" \
      "$dir/corpus" > "$log" 2>&1) || status=$?
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  found=$(( $(ls "$dir/findings" | wc -l) - before ))
  line="$target: ${last:-no progress line} | wall $(( SECONDS - start ))s | new findings $found | exit $status"
  echo "$line"
  echo "$line" >> "$summary"
  if (( found > 0 )); then
    ls -t "$dir/findings" | head -n "$found" | sed "s|^|  $dir/findings/|" | tee -a "$summary"
  fi
done
echo "summary: $summary"
