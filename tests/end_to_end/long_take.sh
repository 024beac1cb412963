#!/usr/bin/env bash
# A long take on a real desktop: sentences with a second of silence between them, over
# 40 seconds in all. The pause-by-pause writer cuts it at a pause once 25 seconds are
# untranscribed (one log line a piece), the worker hears the rest, and the field gets
# every sentence, in order, none of them twice.
#
# A model that loses sentences of long audio by itself (one trained on one sentence a
# clip stops after the first sentence of a window) cannot show whether the cut lost or
# doubled anything: the same audio goes through file transcription first, and when that
# does not come out whole either, the test is skipped (exit 77) and says why.
source "$(dirname "$0")/session.sh"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["en"], "da_chao": true, "phim_tat": "f8",
  "giam_nhac": false, "da_chuc_mung": true}'

sentences=(
  "I'm using Claude Code to merge the pull request."
  "Kubernetes is fine again."
  "Open Slack and read the documentation."
  "Let's deploy the server today."
  "Thanks Mike, the new design looks broken."
  "Did John restart Docker tomorrow?"
  "I'm using Python to install the update."
  "Let's sign the contract on Monday."
  "Ask Docker how to clean up the code."
  "Let's push the changes next week."
  "Open Figma and restart Docker."
  "I will merge the pull request this afternoon."
  "Let's back up the database yesterday."
  "Postgres is working now again."
)
printf '%s\n' "${sentences[@]}" > "$T/sentences.txt"
for i in "${!sentences[@]}"; do
  espeak-ng -v en-us -s 180 -w "$T/s$i.wav" "${sentences[i]}" 2> /dev/null
done
python3 - "$T/long.wav" "$T"/s{0..13}.wav << 'EOF2'
import sys, wave
out = None
for name in sys.argv[2:]:
    w = wave.open(name)
    if out is None:
        out = wave.open(sys.argv[1], "wb")
        out.setparams(w.getparams())
        gap = b"\0" * (w.getframerate() * w.getsampwidth())
    else:
        out.writeframes(gap)
    out.writeframes(w.readframes(w.getnframes()))
length = out._nframeswritten / out.getframerate()
out.close()
assert length >= 40, length
EOF2

# whole FILE: the text in FILE holds every sentence, in order, none twice. Words are
# compared loosely (case, punctuation), and a sentence counts when most of its words are
# there.
whole() {
  python3 - "$T/sentences.txt" "$1" << 'EOF2'
import difflib, re, sys
words = lambda s: re.findall(r"[a-z0-9]+", s.lower().replace("'", ""))
sentences = [words(s) for s in open(sys.argv[1], encoding="utf-8").read().splitlines()]
got = words(open(sys.argv[2], encoding="utf-8").read())
flat = [w for s in sentences for w in s]
owner = [i for i, s in enumerate(sentences) for _ in s]
matched = [0] * len(sentences)
# One alignment of the words in order: a sentence out of place cannot match.
for a, _, n in difflib.SequenceMatcher(None, flat, got, autojunk=False).get_matching_blocks():
    for k in range(a, a + n):
        matched[owner[k]] += 1
bad = [" ".join(s) for s, m in zip(sentences, matched) if m < 0.75 * len(s)]
extra = len(got) - sum(matched)
if bad:
    print("missing or out of order:", bad, file=sys.stderr)
# Fewer words than the shortest sentence has: a sentence written twice shows here.
if extra > 3:
    print(extra, "words that are not in the sentences", file=sys.stderr)
sys.exit(1 if bad or extra > 3 else 0)
EOF2
}

"$KIVO" --thu-am-thanh "$T/long.wav" --ngon-ngu en 2> /dev/null | tail -n1 \
  | python3 -c 'import json, sys; print(json.loads(sys.stdin.read())["cuoi"], end="")' > "$T/file.txt"
if ! whole "$T/file.txt"; then
  echo "SKIPPED: the model on the machine loses sentences of this audio by itself: '$(cat "$T/file.txt")'"
  exit 77
fi

e2e_desktop
e2e_sound
e2e_field a
e2e_kivo
field a focus
keys +F8
sleep 0.3
say "$T/long.wav"
keys -F8
wait_history 1
grep -q "Nghe dần: chép xong một đoạn" "$LOG" || fail "the long take was never cut"
field_text a > "$T/take.txt"
whole "$T/take.txt" || fail "the long take did not come out whole: '$(cat "$T/take.txt")'"
echo "the long take came out whole"
