#!/usr/bin/env bash
# Makes the demonstration speech model from nothing: synthesises the corpus with
# espeak-ng, trains the network on the CPU, exports the model folder and measures it.
#   tools/demo_model/train.sh   -> models/demo/ and the held-out manifests of tests/demo_model/
# Environment: DEMO_WORK (scratch folder, default build-demo-model/), DEMO_MINUTES
# (training budget, default 115), DEMO_THREADS (synthesis processes, default: the cores),
# DEMO_WORKERS (training processes of 2 threads, default 6), DEMO_UTTERANCES (clips,
# default 26000), DEMO_WIDTH, DEMO_ENCODER_LAYERS, DEMO_DECODER_LAYERS (the network's
# size, default 192, 4, 2), DEMO_OUT (the tree that receives models/demo/, the held-out
# manifests of tests/demo_model/ and samples/, default this one: a trial run points it
# elsewhere), DEMO_LR (the peak learning rate, default 2e-3), DEMO_RESUME (a checkpoint
# of an earlier run, with its merges.json beside it, to go on from with a fresh schedule;
# the synthesis is the same every time, so the earlier run's corpus is this one's),
# DEMO_TRAIN_ARGS (further options of train.py, split at spaces: --guide 3 …).
# Each training process runs on its own small batch and the
# processes average their gradients every step: on a network this small, more threads
# within one process spent more time waiting on each other than they saved.
# The corpus: template sentences, sentences of the loose grammar (corpus.LooseGenerator),
# clips of two to four sentences with pauses, and (at training time) clips laid end to
# end and takes cut between two words. The held-out sets (newshapes.py for the shapes
# training never makes) are drawn against the whole training draw. This corpus is far
# harder to learn than templates: the committed model had about three and a half hours
# of training in several runs, each going on from the last (models/demo/README.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/tools/demo_model"
work=${DEMO_WORK:-$top/build-demo-model}
minutes=${DEMO_MINUTES:-115}
threads=${DEMO_THREADS:-$(nproc)}
workers=${DEMO_WORKERS:-6}
utterances=${DEMO_UTTERANCES:-26000}
width=${DEMO_WIDTH:-192}
enc_layers=${DEMO_ENCODER_LAYERS:-4}
dec_layers=${DEMO_DECODER_LAYERS:-2}
out=${DEMO_OUT:-$top}
lr=${DEMO_LR:-2e-3}
resume=${DEMO_RESUME:-}
read -r -a extra_args <<< "${DEMO_TRAIN_ARGS:-}"
tests="$out/tests/demo_model"
model="$out/models/demo"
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

mkdir -p "$work" "$tests"
start=$(date +%s)
echo "== corpus and synthesis ($utterances utterances)"
"$py" "$here/data.py" "$work" "$tests" --utterances "$utterances" --jobs "$threads"
resume_args=()
if [ -n "$resume" ]; then
  [ -f "$resume" ] && [ -f "$(dirname "$resume")/merges.json" ] \
    || { echo "DEMO_RESUME: $resume and a merges.json beside it are needed" >&2; exit 1; }
  [ "$resume" -ef "$work/model-last.pt" ] || cp "$resume" "$work/model-last.pt"
  [ "$(dirname "$resume")/merges.json" -ef "$work/merges.json" ] || cp "$(dirname "$resume")/merges.json" "$work/"
  resume_args=(--resume)
fi
echo "== training ($minutes minutes, $workers processes, width $width, $enc_layers+$dec_layers layers${resume:+, from $resume})"
"$py" "$here/train.py" "$work" --minutes "$minutes" --workers "$workers" --threads 2 \
  --width "$width" --encoder-layers "$enc_layers" --decoder-layers "$dec_layers" \
  --lr "$lr" "${resume_args[@]}" "${extra_args[@]}" \
  --heldout "$tests/heldout.jsonl" --heldout "$tests/newshapes.jsonl"
echo "== export"
mkdir -p "$model"
"$py" "$here/export.py" "$work" "$model"
echo "== held-out accuracy (PyTorch, greedy, as stored)"
for set in heldout newshapes multi; do
  echo "-- $set"
  "$py" "$here/decode.py" "$model" "$tests/$set.jsonl" --limit 30
done
"$py" "$here/samples.py" "$out/samples"
echo "== done in $(( $(date +%s) - start )) s on $(nproc) cores"
