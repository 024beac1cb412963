#!/usr/bin/env bash
# Failures on the road of a take, on a real desktop with the AI service's stand-in: cloud
# recognition that fails falls back to the model on the machine within the same take; an
# AI editor that fails shows its notice and the take is delivered with basic
# punctuation; a take held in silence says nothing was heard; a take whose processing fails (a correction file that is not UTF-8) shows
# the error notice; and after each failure the next take works.
source "$(dirname "$0")/session.sh"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"], "da_chao": true, "phim_tat": "f8",
  "giam_nhac": false, "da_chuc_mung": true, "khi_nao_dung_ai": "luon"}'
e2e_desktop
e2e_sound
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

# --- A take held in silence: nothing is processed, and the bar says nothing was heard.
since=$(bar_lines)
keys +F8
sleep 2
keys -F8
wait_notice "$(text_of toast.heard_nothing)" "$since"
expect "silence: the history" "$(history_count)" 1

# --- The service is back: the next take is edited.
ai_mode "text Kubernetes is fine again!"
take
wait_history 2
expect "service back: the field" "$(field_text a)" "Kubernetes is fine again!"
expect "service back: the AI editor" "$(history_key 2 dung_ai)" true

# --- A correction file that is not UTF-8 fails the take: the error notice, no text, no
# history line.
printf 'kubernetes => K\xff8s\r\n' > "$NHA/sua-tu.txt"
since=$(bar_lines)
take
wait_notice "$(text_of toast.error)" "$since"
grep -q "ERROR Lỗi xử lý" "$LOG" || fail "the failed take was not logged"
expect "failed take: the field" "$(field_text a)" ""
expect "failed take: the history" "$(history_count)" 2

# --- Mended, the next take works, with the correction applied.
printf 'kubernetes => K8s\r\n' > "$NHA/sua-tu.txt"
ai_mode echo
take
wait_history 3
expect "after the failure: the field" "$(field_text a)" "K8s is fine again."
echo "all failure cases passed"
