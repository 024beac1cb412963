# The desktop of the end-to-end tests, sourced by each of them: a private X server with a
# window manager, a sound server whose null sink "fakemic" is the microphone (its
# monitor is the default source) and whose null sink "loa" is the speaker that takes
# the listener's cues, Tk text fields, the stand-in AI service, and the listener itself
# (kivo --chay) on the demonstration model. Every process is started here and stopped by
# its process id when the script ends.
#
# The programs come in the environment: KIVO, X_KEYS, X_CLIP_OWNER, STAND_IN_AI, SRC
# (the source folder).
set -euo pipefail
: "${KIVO:?}" "${X_KEYS:?}" "${SRC:?}"

T=$(mktemp -d /tmp/kivo-e2e-XXXXXX)
NHA=$T/nha
LOG=$NHA/data/nhat-ky.log
HISTORY=$NHA/data/lich-su.jsonl
pids=()
kivo_pid=

e2e_stop() {
  local status=$?
  if [ "$status" != 0 ]; then
    echo "--- the listener's log:" >&2
    tail -40 "$LOG" >&2 2> /dev/null || true
    echo "--- the bar:" >&2
    tail -20 "$T/bar.out" >&2 2> /dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$T"
}
trap e2e_stop EXIT

# Waits up to two minutes for a condition: a loaded machine gets time, a broken one an
# end.
wait_for() {
  for _ in $(seq 1200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $1" >&2
  return 1
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect WHAT GOT WANT
expect() {
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}

# The display text of a key in the English language file, with {name} placeholders
# filled from NAME=VALUE arguments.
text_of() {
  python3 - "$SRC/ui/lang/en.json" "$@" << 'EOF'
import json, sys
t = json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]]
for kv in sys.argv[3:]:
    k, v = kv.split("=", 1)
    t = t.replace("{" + k + "}", v)
print(t)
EOF
}

# The user folder: the demonstration model as both models the listener asks for, and the
# configuration given (a JSON object).
e2e_user() {
  mkdir -p "$T/xdg" "$T/home/.config/pulse" "$NHA/mo-hinh"
  chmod 700 "$T/xdg"
  export XDG_RUNTIME_DIR=$T/xdg HOME=$T/home KIVO_NHA=$NHA LANG=C.UTF-8
  unset ANTHROPIC_API_KEY APPDATA XDG_DATA_HOME || true
  for m in demo tiny; do
    cp -r "$SRC/models/demo" "$NHA/mo-hinh/$m"
    printf '{"kho": "test", "luc": 1.0}' > "$NHA/mo-hinh/$m/xong.json"
  done
  printf '%s' "$1" > "$NHA/cau-hinh.json"
}

e2e_desktop() {
  # The X server picks a free display and writes its number.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$T/display" 2> "$T/xvfb.log" &
  pids+=($!)
  wait_for '[ -s "$T/display" ]'
  export DISPLAY=:$(head -n1 "$T/display")
  jwm > /dev/null 2>&1 &
  pids+=($!)
}

# e2e_sound [OPTIONS]: OPTIONS are more arguments of the microphone's sink (its sample
# format, say).
e2e_sound() {
  echo "autospawn = no" > "$T/home/.config/pulse/client.conf"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=fakemic norewinds=1${1:+ $1}" \
    --load="module-null-sink sink_name=loa norewinds=1" \
    --log-target=file:"$T/pulse.log" < /dev/null > /dev/null 2>&1 &
  pids+=($!)
  wait_for 'pactl info > /dev/null 2>&1'
  pactl set-default-source fakemic.monitor
  pactl set-default-sink loa
  # A capture that keeps the microphone's sink rendering in small pieces (else it sleeps
  # in 2-second blocks and a new stream's audio comes late); the speaker is recorded
  # whole, so that a test can tell which cues played.
  parec -d fakemic.monitor --latency-msec=10 > /dev/null 2>&1 &
  pids+=($!)
  parec -d loa.monitor --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1 > "$T/loa.raw" 2> /dev/null &
  pids+=($!)
}

# A text field window: e2e_field NAME starts it (run by PROGRAM when one is given: a
# script that sources the field's script, whose path it is given); `field NAME COMMAND`
# sends one command of tests/platform/text_field.tcl and waits for its answer;
# `field_text NAME` prints the field's text.
e2e_field() {
  local name=$1 program=${2:-wish}
  mkfifo "$T/$name.in"
  "$program" "$SRC/tests/platform/text_field.tcl" < "$T/$name.in" > "$T/$name.out" 2>&1 &
  pids+=($!)
  eval "exec {fd_$name}> \"$T/$name.in\""
  wait_for "grep -q ready \"$T/$name.out\""
}

field() {
  local name=$1 fd lines
  shift
  fd=fd_$name
  lines=$(wc -l < "$T/$name.out")
  echo "$*" >&"${!fd}"
  wait_for "[ \$(wc -l < \"$T/$name.out\") -gt $lines ]"
}

field_text() {
  field "$1" get
  tail -n1 "$T/$1.out" | python3 -c "import sys; print(bytes.fromhex(sys.stdin.read().strip()).decode(), end='')"
}

# The stand-in AI service: its answers follow the word in $T/ai.mode (see stand_in_ai).
e2e_ai() {
  echo "${1:-echo}" > "$T/ai.mode"
  "$STAND_IN_AI" "$T/ai.mode" > "$T/ai.out" 2>&1 &
  pids+=($!)
  wait_for '[ -s "$T/ai.out" ]'
  AI_URL=$(head -n1 "$T/ai.out")
  printf 'test-key' > "$NHA/khoa-api.txt"
  # The AI editor's address in the user's settings (written by e2e_user before).
  python3 - "$NHA/cau-hinh.json" "$AI_URL" << 'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
c["dia_chi_ai"] = sys.argv[2]
json.dump(c, open(sys.argv[1], "w"))
EOF
}
ai_mode() { echo "$1" > "$T/ai.mode"; }
ai_calls() { grep -c "^$1" "$T/ai.out" || true; }

# The listener, and a watch on its bar (tests/end_to_end/bar_watch.tcl). Returns once the
# models are loaded and the bar can be read.
e2e_kivo() {
  "$KIVO" --chay > "$T/kivo.out" 2>&1 &
  kivo_pid=$!
  pids+=($kivo_pid)
  wait_for 'grep -q "\[trang-thai\] san-sang" "$LOG" 2> /dev/null'
  wish "$SRC/tests/end_to_end/bar_watch.tcl" > "$T/bar.out" 2>&1 &
  pids+=($!)
  wait_for 'grep -q ready "$T/bar.out"'
}

# Waits until the bar has shown TEXT as a notice since the bar watch's line LINE.
wait_notice() {
  local text=$1 since=${2:-0}
  wait_for "tail -n +$((since + 1)) \"$T/bar.out\" | grep -qF -- \"$text\""
}
bar_lines() { wc -l < "$T/bar.out"; }
# Waits until the bar no longer shows TEXT. A notice's expiry ends whatever notice shows
# then, so one that a test waits for must not come while an earlier one may still expire.
wait_notice_gone() {
  wait_for "! tail -n1 \"$T/bar.out\" | grep -qF -- \"$1\""
}
# Waits until the bar is hidden again (the listener idle) after line LINE.
wait_idle() {
  wait_for "tail -n +$(($1 + 1)) \"$T/bar.out\" | grep -q '^hidden' && [ \"\$(tail -n1 \"$T/bar.out\")\" = hidden ]"
}

history_count() { [ -f "$HISTORY" ] && wc -l < "$HISTORY" || echo 0; }
wait_history() { wait_for "[ \$(history_count) -ge $1 ]"; }
# A key of history line N (from 1), as JSON.
history_key() {
  sed -n "${1}p" "$HISTORY" | python3 -c "import json, sys; print(json.dumps(json.loads(sys.stdin.read()).get('$2'), ensure_ascii=False))"
}

keys() { "$X_KEYS" "$@"; }
# Plays a sound file into the microphone and returns when it has been played.
say() { paplay -d fakemic "$1"; }

# The cues the speaker played, in order, one a line: "bat" (880 Hz, a take starts) or
# "tat" (620 Hz, a take ends), told apart by the pitch of each burst of sound.
cues() {
  python3 - "$T/loa.raw" << 'EOF'
import array, sys
raw = open(sys.argv[1], "rb").read()
a = array.array("h")
a.frombytes(raw[: len(raw) // 2 * 2])
step, i, out = 160, 0, []
while i + step <= len(a):
    loud = max(abs(x) for x in a[i:i + step]) > 800
    if loud:
        j = i
        while j + step <= len(a) and max(abs(x) for x in a[j:j + step]) > 800:
            j += step
        burst = a[i:j]
        crossings = sum(1 for k in range(1, len(burst)) if (burst[k - 1] < 0) != (burst[k] < 0))
        hz = crossings / 2 / (len(burst) / 16000)
        out.append("bat" if hz > 750 else "tat")
        i = j
    else:
        i += step
print("\n".join(out))
EOF
}
