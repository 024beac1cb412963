#!/usr/bin/env bash
# Paste-again on a real desktop: an X server with a window manager, a sound server whose
# null sink is the microphone, a Tk text field with the focus, and the listener itself
# (kivo --chay) on the demonstration model. After a held take has landed in the field,
# Alt+Shift+Z pastes the take's text a second time once the hotkey's keys are up; the
# clipboard must hold afterwards what it held before.
#   commands.sh KIVO X_HOLD_KEY X_CHORD SOURCE_DIR
set -euo pipefail
kivo=$1 hold=$2 chord=$3 src=$4
T=$(mktemp -d /tmp/kivo-commands-XXXXXX)
pids=()
stop() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap stop EXIT

# Waits up to a minute for a condition: a loaded machine gets time, a broken one an end.
wait_for() {
  for _ in $(seq 600); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $1" >&2
  [ -f "$T/nha/data/nhat-ky.log" ] && tail -20 "$T/nha/data/nhat-ky.log" >&2
  return 1
}

mkdir -p "$T/xdg" "$T/home" "$T/nha/mo-hinh"
chmod 700 "$T/xdg"
export XDG_RUNTIME_DIR=$T/xdg HOME=$T/home KIVO_NHA=$T/nha LANG=C.UTF-8
for m in demo tiny; do
  cp -r "$src/models/demo" "$T/nha/mo-hinh/$m"
  printf '{"kho": "test", "luc": 1.0}' > "$T/nha/mo-hinh/$m/xong.json"
done
printf '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"], "da_chao": true, "phim_tat": "f8"}' \
  > "$T/nha/cau-hinh.json"

# The X server picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$T/display" 2> "$T/xvfb.log" &
pids+=($!)
wait_for '[ -s "$T/display" ]'
export DISPLAY=:$(head -n1 "$T/display")
jwm > /dev/null 2>&1 &
pids+=($!)

mkdir -p "$T/home/.config/pulse"
echo "autospawn = no" > "$T/home/.config/pulse/client.conf"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=fakemic norewinds=1" --log-target=file:"$T/pulse.log" \
  < /dev/null > /dev/null 2>&1 &
pids+=($!)
wait_for 'pactl info > /dev/null 2>&1'
pactl set-default-source fakemic.monitor
# A capture that keeps the null sink rendering in small pieces (else it sleeps in
# 2-second blocks and a new stream's audio comes late).
parec -d fakemic.monitor --latency-msec=10 > /dev/null 2>&1 &
pids+=($!)

mkfifo "$T/field.in"
wish "$src/tests/platform/text_field.tcl" < "$T/field.in" > "$T/field.out" 2>&1 &
pids+=($!)
exec 5> "$T/field.in"
wait_for 'grep -q ready "$T/field.out"'

printf 'keep me' | xclip -quiet -selection clipboard -i > /dev/null 2>&1 &
pids+=($!)
wait_for '[ "$(xclip -selection clipboard -o 2> /dev/null)" = "keep me" ]'

"$kivo" --chay > "$T/kivo.out" 2>&1 &
pids+=($!)
wait_for 'grep -q "\[trang-thai\] san-sang" "$T/nha/data/nhat-ky.log" 2> /dev/null'

echo focus >&5
"$hold" F8 6000 &
holder=$!
sleep 1  # the take is open well before the first word
paplay -d fakemic "$src/samples/en.wav"
wait "$holder"
wait_for '[ -s "$T/nha/data/lich-su.jsonl" ]'

# The field's text, decoded.
field_text() {
  local lines
  lines=$(wc -l < "$T/field.out")
  echo get >&5
  wait_for '[ "$(wc -l < "$T/field.out")" -gt '"$lines"' ]'
  tail -n1 "$T/field.out" | /usr/bin/python3 -c "import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode())"
}
want="I'm using Claude Code to merge the pull request."
wait_for '[ "$(field_text)" = "$want" ]'

# The hotkey held a moment, as a hand presses it: the paste comes after the release.
"$chord" 300 Alt_L Shift_L z
wait_for '[ "$(field_text)" = "$want$want" ]'
# The clipboard is given back once the paste has been taken.
wait_for '[ "$(xclip -selection clipboard -o 2> /dev/null)" = "keep me" ]'
