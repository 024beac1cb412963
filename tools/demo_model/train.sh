#!/usr/bin/env bash
# Makes the demonstration speech model from nothing: synthesises the corpus with
# espeak-ng, trains the network on the CPU, exports the model folder and measures it.
#   tools/demo_model/train.sh            -> models/demo/ and tests/demo_model/heldout.jsonl
# Environment: DEMO_WORK (scratch folder, default build-demo-model/), DEMO_MINUTES
# (training budget, default 60), DEMO_THREADS (synthesis processes, default: the cores),
# DEMO_WORKERS (training processes of 2 threads, default 4), DEMO_UTTERANCES (default
# 22000). Each training process runs on its own small batch and the processes average
# their gradients every step: on a network this small, more threads within one process
# spent more time waiting on each other than they saved.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/tools/demo_model"
work=${DEMO_WORK:-$top/build-demo-model}
minutes=${DEMO_MINUTES:-60}
threads=${DEMO_THREADS:-$(nproc)}
workers=${DEMO_WORKERS:-4}
utterances=${DEMO_UTTERANCES:-22000}
py=/usr/bin/python3

# The training libraries are a developer's business, not CI's: installed here.
need=()
for p in python3-torch python3-numpy espeak-ng; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

mkdir -p "$work"
start=$(date +%s)
echo "== corpus and synthesis ($utterances utterances)"
"$py" "$here/data.py" "$work" "$top/tests/demo_model/heldout.jsonl" \
  --utterances "$utterances" --jobs "$threads"
echo "== training ($minutes minutes, $workers processes)"
"$py" "$here/train.py" "$work" --minutes "$minutes" --workers "$workers" --threads 2 \
  --heldout "$top/tests/demo_model/heldout.jsonl"
echo "== export"
"$py" "$here/export.py" "$work" "$top/models/demo"
echo "== held-out accuracy (PyTorch, greedy, as stored)"
"$py" "$here/decode.py" "$top/models/demo" "$top/tests/demo_model/heldout.jsonl"
"$py" "$here/samples.py" "$top/samples"
echo "== done in $(( $(date +%s) - start )) s on $(nproc) cores"
