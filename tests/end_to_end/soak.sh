#!/usr/bin/env bash
# The soak: 200 short takes in a row through one listener on the real desktop and sound
# server (tests/end_to_end/soak_driver.cpp says what it does and what runs faster than
# the wall clock), while speech plays into the microphone all along. Its threads, file
# descriptors and resident memory must not grow.
source "$(dirname "$0")/session.sh"
: "${SOAK_DRIVER:?}"

e2e_user '{"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["en"], "da_chao": true, "phim_tat": "f8", "da_chuc_mung": true, "muc_nhac_khi_noi": 1.0}'
e2e_desktop
e2e_sound
e2e_field a
field a focus

# Two minutes of speech, longer than the soak may take.
python3 - "$SRC/samples/en.wav" "$T/speech.wav" << 'EOF2'
import sys, wave
src = wave.open(sys.argv[1])
frames = src.readframes(src.getnframes())
out = wave.open(sys.argv[2], "wb")
out.setparams(src.getparams())
out.writeframes(frames * (120 * src.getframerate() // src.getnframes() + 1))
out.close()
EOF2
paplay -d fakemic "$T/speech.wav" &
pids+=($!)

"$SOAK_DRIVER" 200 | tee "$T/soak.out"
status=${PIPESTATUS[0]}
echo "$(history_count) takes delivered"
[ "$(history_count)" -ge 15 ] || fail "too few takes were delivered for a soak"
exit "$status"
