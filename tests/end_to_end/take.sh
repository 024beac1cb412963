#!/usr/bin/env bash
# The take after the fact, on a real desktop: undo-AI turns a take that the AI editor
# polished into its unpolished text in place, and back, and pastes it instead once the
# focus has moved to another window; a voice command spoken with text selected in a
# terminal is written there as dictation, the selection left alone.
source "$(dirname "$0")/session.sh"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"], "da_chao": true, "phim_tat": "f8",
  "giam_nhac": false, "da_chuc_mung": true, "khi_nao_dung_ai": "luon"}'
e2e_desktop
e2e_sound
e2e_ai echo
e2e_field a
e2e_field b
# A terminal as the listener tells one, by the name of the window's process: the kernel
# names a script's process after the script, so this field runs as "xterm". As in a
# terminal, Ctrl+Shift+V pastes there and Ctrl+V does not.
cat > "$T/xterm" << EOF
#!$(command -v wish)
source [lindex \$argv 0]
bind .t <Control-Key-v> break
bind .t <Control-Shift-Key-V> {event generate %W <<Paste>>; break}
EOF
chmod +x "$T/xterm"
e2e_field term "$T/xterm"
e2e_kivo

espeak-ng -v en-us -s 180 -w "$T/kube.wav" "Kubernetes is fine again." 2> /dev/null
espeak-ng -v vi -w "$T/dich.wav" "dịch sang tiếng Anh" 2> /dev/null
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# The text of a JSON string as history_key prints it (null: empty).
json_text() { python3 -c 'import json, sys; print(json.loads(sys.stdin.read()) or "", end="")'; }

# Holds the talk key while FILE plays into the microphone.
ptt() {
  keys +F8
  sleep 0.3
  say "$1"
  keys -F8
}
# The undo-AI hotkey, held a moment as a hand presses it.
undo_ai() { keys +Alt_L +Shift_L +x 300 -x -Shift_L -Alt_L; }

# --- Undo-AI: the polished take turns into the text the editor was given, shaped as it
# would have been without it, in place; a second press turns it back.
polished="Kubernetes is fine again!"
ai_mode "text $polished"
field a focus
ptt "$T/kube.wav"
wait_history 1
expect "undo-AI: the polished take" "$(field_text a)" "$polished"
expect "undo-AI: the AI editor" "$(history_key 1 dung_ai)" true
plain=$(history_key 1 goc | json_text)
[ -n "$plain" ] && [ "$plain" != "$polished" ] || fail "undo-AI: the history line has no unpolished text ('$plain')"
ai_mode echo
since=$(bar_lines)
undo_ai
wait_for '[ "$(field_text a)" = "$plain" ]'
wait_notice "$(text_of toast.undo_ai)" "$since"
wait_notice_gone "$(text_of toast.undo_ai)"
since=$(bar_lines)
undo_ai
wait_for '[ "$(field_text a)" = "$polished" ]'
wait_notice "$(text_of toast.redo_ai)" "$since"
wait_notice_gone "$(text_of toast.redo_ai)"

# --- After a window switch the other text is pasted where the focus is now; the take's
# window keeps what it has.
field b focus
since=$(bar_lines)
undo_ai
wait_for '[ "$(field_text b)" = "$plain" ]'
wait_notice "$(text_of toast.undo_ai)" "$since"
expect "undo-AI after a switch: the take's window" "$(field_text a)" "$polished"

# --- A voice command with text selected, in a terminal: the words are dictated after the
# selection (pasted with the terminal's chord), which stays as it was; the AI editor
# never sees the selection, and the history line is a dictation line.
field term set "$(hex "xin chào")"
field term selectall
field term focus
ptt "$T/dich.wav"
wait_history 2
written=$(field_text term)
[[ "$written" == "xin chào"?* ]] || fail "terminal: the field holds '$written', not the selection and then the words"
folded=$(printf '%s' "${written#xin chào}" | python3 -c '
import re, sys, unicodedata
t = sys.stdin.read().replace("đ", "d").replace("Đ", "D")
t = "".join(c for c in unicodedata.normalize("NFD", t) if unicodedata.category(c) != "Mn")
print(" ".join(re.findall(r"\w+", t.lower())), end="")')
expect "terminal: the words written" "$folded" "dich sang tieng anh"
expect "terminal: the selection sent to the AI editor" "$(grep -c '^chat xin chào' "$T/ai.out" || true)" 0
expect "terminal: the line" "$(sed -n 2p "$HISTORY" | python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(d["app"], "ngon_ngu" in d, "lenh" in d)')" \
  "xterm True False"

echo "all take cases passed"
