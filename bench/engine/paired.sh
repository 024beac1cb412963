#!/usr/bin/env bash
# A/B timing of two engine_bench builds on a shared machine: runs OLD and NEW in turn
# (old first in even pairs, new first in odd ones), each pinned to CORES, and prints for
# the encoder, greedy and beam-5 decoding the median of each side and the median of the
# pairs' ratios new / old, which stays steady when the machine's load drifts.
#   bench/engine/paired.sh OLD NEW MODEL_DIR TYPE THREADS CORES [PAIRS=5] [TOKENS=1]
set -euo pipefail
if [ $# -lt 6 ]; then
  echo "usage: $0 OLD NEW MODEL_DIR TYPE THREADS CORES [PAIRS] [TOKENS]" >&2
  exit 2
fi
old=$1 new=$2 dir=$3 type=$4 threads=$5 cores=$6 pairs=${7:-5} tokens=${8:-1}
run() { taskset -c "$cores" nice -n 5 "$1" --child "$dir" "$type" "$threads" 3 "$tokens"; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((p = 0; p < pairs; ++p)); do
  if ((p % 2 == 0)); then a=$(run "$old"); b=$(run "$new"); else b=$(run "$new"); a=$(run "$old"); fi
  echo "$a | $b" >>"$out"
done
# Fields of a child's line: mel, encode, greedy, beam5, e2e, load (ms), rss (MiB).
awk -v name="$(basename "$dir") $type $threads" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { n++; for (f = 2; f <= 4; ++f) { o[f, n] = $f; w[f, n] = $(f + 8); r[f, n] = $(f + 8) / $f } }
  END {
    split("encode greedy beam5", label, " ")
    for (f = 2; f <= 4; ++f) {
      for (i = 1; i <= n; ++i) { a[i] = o[f, i]; b[i] = w[f, i]; c[i] = r[f, i] }
      printf "%s %s: %.2f -> %.2f ms (ratio %.3f over %d pairs)\n", name, label[f - 1], median(a, n), median(b, n), median(c, n), n
    }
  }' "$out"
