#!/usr/bin/env bash
# Makes the demonstration speech model from nothing: synthesises the corpus with
# espeak-ng, trains the network on the CPU, exports the model folder and measures it.
#   tools/demo_model/train.sh   -> models/demo/ and the held-out manifests of tests/demo_model/
# Environment: DEMO_WORK (scratch folder, default build-demo-model/), DEMO_MINUTES
# (training budget, default 85), DEMO_THREADS (synthesis processes, default: the cores),
# DEMO_WORKERS (training processes of 2 threads, default 5), DEMO_UTTERANCES (clips,
# default 26000), DEMO_WIDTH, DEMO_ENCODER_LAYERS, DEMO_DECODER_LAYERS (the network's
# size, default 192, 4, 2), DEMO_OUT (the tree that receives models/demo/, the held-out
# manifests of tests/demo_model/ and samples/, default this one: a trial run points it
# elsewhere). Each training process runs on its own small batch and the
# processes average their gradients every step: on a network this small, more threads
# within one process spent more time waiting on each other than they saved.
# The corpus: template sentences, sentences of the loose grammar (corpus.LooseGenerator),
# clips of two to four sentences with pauses, and (at training time) clips laid end to
# end and takes cut between two words. The held-out sets (newshapes.py for the shapes
# training never makes) are drawn against the whole training draw. This corpus is far
# harder to learn than templates: 100 minutes on 10 busy cores (about 3,000 steps) left the
# network well short of hearing words (models/demo/README.md); give it several hours.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/tools/demo_model"
work=${DEMO_WORK:-$top/build-demo-model}
minutes=${DEMO_MINUTES:-85}
threads=${DEMO_THREADS:-$(nproc)}
workers=${DEMO_WORKERS:-5}
utterances=${DEMO_UTTERANCES:-26000}
width=${DEMO_WIDTH:-192}
enc_layers=${DEMO_ENCODER_LAYERS:-4}
dec_layers=${DEMO_DECODER_LAYERS:-2}
out=${DEMO_OUT:-$top}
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
echo "== training ($minutes minutes, $workers processes, width $width, $enc_layers+$dec_layers layers)"
"$py" "$here/train.py" "$work" --minutes "$minutes" --workers "$workers" --threads 2 \
  --width "$width" --encoder-layers "$enc_layers" --decoder-layers "$dec_layers" \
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
