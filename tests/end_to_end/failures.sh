#!/usr/bin/env bash
# Failures on the road of a take, on a real desktop with the AI service's stand-in: cloud
# recognition that fails falls back to the model on the machine within the same take; an
# AI editor that fails shows its notice and the take is delivered with basic
# punctuation; a take held in silence says nothing was heard; a take whose processing fails (a correction file that is not UTF-8) shows
# the error notice; a take that the recogniser on the machine fails on (samples that are
# not numbers, as a broken driver may give) shows the error notice; and after each
# failure the next take works.
source "$(dirname "$0")/session.sh"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"], "da_chao": true, "phim_tat": "f8",
  "giam_nhac": false, "da_chuc_mung": true, "khi_nao_dung_ai": "luon"}'
e2e_desktop
# A microphone of 32-bit float samples at the listener's own rate: they reach it
# unconverted, those that are not numbers too.
e2e_sound "format=float32le rate=16000 channels=1"
e2e_ai fail
e2e_field a
e2e_kivo

espeak-ng -v en-us -s 180 -w "$T/kube.wav" "Kubernetes is fine again." 2> /dev/null
kube="Kubernetes is fine again."
take() {
  field a set ""
  keys +F8
  sleep 0.3
  say "$T/kube.wav"
  keys -F8
}
field a focus

# --- The service fails both the transcription and the edit: the model on the machine
# hears the take, basic punctuation shapes it, and the bar says the AI was unreachable.
since=$(bar_lines)
take
wait_history 1
expect "service down: the field" "$(field_text a)" "$kube"
expect "service down: the AI editor" "$(history_key 1 dung_ai)" false
[ "$(ai_calls transcribe)" -ge 1 ] || fail "cloud recognition was never tried"
wait_notice "$(text_of toast.no_autocorrect)" "$since"
wait_notice_gone "$(text_of toast.no_autocorrect)"

# --- A take held in silence: nothing is processed, and the bar says nothing was heard.
since=$(bar_lines)
keys +F8
sleep 2
keys -F8
wait_notice "$(text_of toast.heard_nothing)" "$since"
expect "silence: the history" "$(history_count)" 1
wait_notice_gone "$(text_of toast.heard_nothing)"

# --- The recogniser fails: a sound whose middle fifth of a second is not numbers. The
# bar shows the error notice, the log says why, nothing is typed and no line is written.
python3 - "$T/nan.wav" << 'EOF'
import array, math, struct, sys
rate = 16000
a = array.array("f", (0.1 * math.sin(2 * math.pi * 300 * i / rate) for i in range(rate * 3 // 2)))
for i in range(rate * 13 // 20, rate * 17 // 20):
    a[i] = float("nan")
data = a.tobytes()
head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, 1, rate, 4 * rate, 4, 32)
open(sys.argv[1], "wb").write(head + b"data" + struct.pack("<I", len(data)) + data)
EOF
errors=$(grep -c "ERROR Lỗi xử lý" "$LOG" || true)
since=$(bar_lines)
field a set ""
keys +F8
sleep 0.3
say "$T/nan.wav"
keys -F8
wait_notice "$(text_of toast.error)" "$since"
[ "$(grep -c "ERROR Lỗi xử lý" "$LOG")" -gt "$errors" ] || fail "the failed recognition was not logged"
grep -q "not finite" "$LOG" || fail "the log does not say what the recogniser refused"
expect "failed recognition: the field" "$(field_text a)" ""
expect "failed recognition: the history" "$(history_count)" 1
wait_notice_gone "$(text_of toast.error)"

# --- The service is back: the next take is edited.
ai_mode "text Kubernetes is fine again!"
take
wait_history 2
expect "service back: the field" "$(field_text a)" "Kubernetes is fine again!"
expect "service back: the AI editor" "$(history_key 2 dung_ai)" true

# --- A correction file that is not UTF-8 fails the take: the error notice, no text, no
# history line.
printf 'kubernetes => K\xff8s\r\n' > "$NHA/sua-tu.txt"
errors=$(grep -c "ERROR Lỗi xử lý" "$LOG")
since=$(bar_lines)
take
wait_notice "$(text_of toast.error)" "$since"
[ "$(grep -c "ERROR Lỗi xử lý" "$LOG")" -gt "$errors" ] || fail "the failed take was not logged"
expect "failed take: the field" "$(field_text a)" ""
expect "failed take: the history" "$(history_count)" 2

# --- Mended, the next take works, with the correction applied.
printf 'kubernetes => K8s\r\n' > "$NHA/sua-tu.txt"
ai_mode echo
take
wait_history 3
expect "after the failure: the field" "$(field_text a)" "K8s is fine again."
echo "all failure cases passed"
