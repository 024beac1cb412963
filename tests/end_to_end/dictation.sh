#!/usr/bin/env bash
# Dictation on a real desktop, one session for all cases: a push-to-talk take lands as
# the spoken sentence and the clipboard keeps what it held (text and an image), and
# paste-again pastes it a second time; the first
# delivered take congratulates once; a real key or Esc cancels a take (no end cue,
# nothing processed, nothing typed); a tap starts a hands-free take that a real key
# leaves alone and the next press ends; a take begun while the one before is processed
# lands after it; speech begun at the instant the talk key goes down keeps its first word; a
# voice shortcut pastes its snippet and a voice command transforms the selection (each
# with its history line); a take goes into the window that has the focus at delivery,
# and the window left during the take gets nothing.
source "$(dirname "$0")/session.sh"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"], "da_chao": true, "phim_tat": "f8",
  "nghe_bang": "may", "giam_nhac": false, "luu_am_thanh": true}'
e2e_desktop
e2e_sound
e2e_ai echo
e2e_field a
e2e_field b
e2e_kivo

espeak-ng -v en-us -s 180 -w "$T/kube.wav" "Kubernetes is fine again." 2> /dev/null
espeak-ng -v vi -w "$T/dia-chi.wav" "địa chỉ nhà" 2> /dev/null
espeak-ng -v vi -w "$T/dich.wav" "dịch sang tiếng Anh" 2> /dev/null
sentence="I'm using Claude Code to merge the pull request."
kube="Kubernetes is fine again."

# Holds the talk key while FILE plays into the microphone.
ptt() {
  keys +F8
  sleep 0.3
  say "$1"
  keys -F8
}

# --- A push-to-talk take, with text and an image on the clipboard.
printf 'keep me' > "$T/clip.txt"
printf '\x89PNG\r\n\x1a\n' > "$T/clip.png"
head -c 3000 /dev/urandom >> "$T/clip.png"
"$X_CLIP_OWNER" own UTF8_STRING="$T/clip.txt" image/png="$T/clip.png" > "$T/owner.out" 2>&1 &
pids+=($!)
wait_for 'grep -q ready "$T/owner.out"'
clipboard_kept() {
  xclip -selection clipboard -t TARGETS -o | grep -qx image/png || fail "$1: the clipboard lost image/png"
  xclip -selection clipboard -t image/png -o > "$T/png.out"
  cmp -s "$T/png.out" "$T/clip.png" || fail "$1: the clipboard's image changed"
  expect "$1: the clipboard's text" "$(xclip -selection clipboard -t UTF8_STRING -o)" "keep me"
}

field a focus
ptt "$SRC/samples/en.wav"
wait_history 1
expect "push-to-talk: the field" "$(field_text a)" "$sentence"
clipboard_kept "push-to-talk"
congrats=$(text_of toast.congrats n=9 s=@)
wait_notice "${congrats%@*}"
grep -q '"da_chuc_mung": *true' "$NHA/cau-hinh.json" || fail "da_chuc_mung was not saved"
expect "the dictation line's keys" "$(sed -n 1p "$HISTORY" | python3 -c 'import json, sys; print(" ".join(json.loads(sys.stdin.read())))')" \
  "luc app ngon_ngu giay_noi giay_nghe giay_tong dung_ai nghe_truoc ai_truoc tho cuoi goc"
expect "push-to-talk: the AI editor" "$(history_key 1 dung_ai)" false
expect "push-to-talk: the final text" "$(history_key 1 cuoi)" "\"$sentence\""
[ "$(history_key 1 app)" != '""' ] || fail "the dictation line has no application"

# --- Paste-again: its hotkey, held a moment as a hand presses it, pastes the take's text
# a second time once the keys are up; the clipboard is given back afterwards.
keys +Alt_L +Shift_L +z 300 -z -Shift_L -Alt_L
wait_for '[ "$(field_text a)" = "$sentence$sentence" ]'
# The field has the text once it has read the clipboard; the clipboard is given back a
# moment after that.
wait_for 'xclip -selection clipboard -t TARGETS -o 2> /dev/null | grep -qx image/png'
clipboard_kept "paste-again"

# --- A real key while the talk key is held cancels the take; the key reaches the field.
keys +F8
sleep 0.3
paplay -d fakemic "$T/kube.wav" &
speech=$!
sleep 0.8
keys =a
wait "$speech"
keys -F8

# --- A tap starts a hands-free take; Esc cancels it.
keys =F8
sleep 0.5
say "$T/kube.wav"
keys =Escape

# --- A tap starts a hands-free take; a real key typed meanwhile leaves it recording; the
# next press ends it, and it is processed (a hands-free take goes to the AI editor).
field a set ""
keys =F8
sleep 0.5
paplay -d fakemic "$T/kube.wav" &
speech=$!
sleep 0.5
keys =b
wait "$speech"
keys =F8
wait_history 2
expect "hands-free: the field" "$(field_text a)" "b$kube"
expect "hands-free: the AI editor" "$(history_key 2 dung_ai)" true
# Two calls: the hands-free take's edit, and the one that learning from AI corrections
# makes in the background for the push-to-talk take, which the editor did not edit.
wait_for '[ "$(ai_calls chat)" -ge 2 ]'
expect "the AI editor's calls" "$(ai_calls chat)" 2
expect "the cues of a take, two cancelled takes and a hands-free take" "$(cues | tr '\n' ' ')" "bat tat bat bat bat tat "
expect "the congratulation" "$(grep -cF "${congrats%@*}" "$T/bar.out")" 1

# --- The first word: the talk key goes down the moment the speech reaches the
# microphone. The take's audio (kept as a file: luu_am_thanh) must begin before the
# speech: the blocks heard just before the press lead it (without them it begins 0-20 ms
# into the first word here, and 80-110 ms before it with them).
field a set ""
keys "~" +F8 < <(parec -d fakemic.monitor --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 2> /dev/null) &
presser=$!
say "$SRC/samples/en.wav"
wait "$presser" || fail "the talk key was never pressed"
keys -F8
wait_history 3
expect "the first word: the field" "$(field_text a)" "$sentence"
take_wav=$(ls -t "$NHA"/data/*.wav | head -n1)
[[ "$(basename "$take_wav")" =~ ^[0-9]{8}-[0-9]{6}\.wav$ ]] || fail "the take's audio is named $take_wav"
lead=$(python3 - "$take_wav" << 'EOF2'
import array, math, sys, wave
w = wave.open(sys.argv[1])
assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
a = array.array("h", w.readframes(w.getnframes()))
for i in range(0, len(a) - 160, 160):
    if math.sqrt(sum(x * x for x in a[i:i + 160]) / 160) / 32768 > 0.01:
        print(i // 16)
        break
EOF2
)
[ "${lead:-0}" -ge 30 ] || fail "the take's audio begins ${lead:-?} ms before the first word, not 30 ms or more"

# --- A voice shortcut pastes its snippet.
printf '# my shortcuts\r\nđịa chỉ nhà => Số 1 Tràng Tiền\\nHà Nội\r\n' > "$NHA/go-tat.txt"
field a set ""
ptt "$T/dia-chi.wav"
wait_history 4
expect "shortcut: the field" "$(field_text a)" "Số 1 Tràng Tiền
Hà Nội"
expect "shortcut: the line" "$(sed -n 4p "$HISTORY" | python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(" ".join(d), d["go_tat"], d["cuoi"])')" \
  "luc app go_tat giay_noi giay_nghe tho cuoi True Số 1 Tràng Tiền
Hà Nội"

# --- A voice command transforms the selected text through the AI editor.
field a set "$(printf 'xin chào' | od -An -tx1 | tr -d ' \n')"
field a selectall
ai_mode "text Hello there"
ptt "$T/dich.wav"
wait_history 5
case "$(field_text a)" in *"Hello there"*) ;; *) fail "command: the field holds '$(field_text a)'" ;; esac
expect "command: what the AI editor was given" "$(grep '^chat' "$T/ai.out" | tail -n1)" "chat xin chào"
expect "command: the line" "$(sed -n 5p "$HISTORY" | python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(" ".join(d), d["tho"], d["cuoi"])')" \
  "luc app lenh giay_tong tho cuoi xin chào Hello there"
ai_mode echo

# --- A take that starts while the one before is still processed: both land, in order.
field a set ""
ptt "$T/kube.wav"
ptt "$SRC/samples/en.wav"
wait_history 7
expect "two takes in a row: the field" "$(field_text a)" "$kube$sentence"

# --- The window focused at delivery gets the text; the one left during the take gets
# nothing, and nothing is typed into the new one while the take records.
field a set ""
field b set ""
field a focus
keys +F8
sleep 0.3
say "$T/kube.wav"
field b focus
sleep 0.3
expect "switching: the new window while recording" "$(field_text b)" ""
keys -F8
wait_history 8
expect "switching: the window focused at delivery" "$(field_text b)" "$kube"
expect "switching: the window of the take's start" "$(field_text a)" ""

clipboard_kept "after every take"
echo "all dictation cases passed"
