#!/usr/bin/env python3
"""Synthesises the program's six sound effects into app/assets/sounds.

Every sound is made here from sine partials with short envelopes (Python's
standard library only), so the files' source is this script and nothing else.
The output is deterministic: running it again writes the same bytes.

    scripts/make_sounds.py [output folder]
"""
import math
import os
import struct
import sys
import wave

RATE = 22050


def note(freq, dur, amp=0.5, attack=0.005, decay=None, partials=((1.0, 1.0),), glide=0.0):
    """One note: partials (ratio, weight), exponential decay or a flat body with a fade."""
    n = int(RATE * dur)
    out = []
    phase = [0.0] * len(partials)
    for i in range(n):
        t = i / RATE
        f = freq * (1.0 + glide * t / dur)
        env = min(1.0, t / attack) if attack > 0 else 1.0
        if decay:
            env *= math.exp(-t / decay)
        else:
            env *= min(1.0, (dur - t) / 0.02)   # 20 ms fade-out, no click
        s = 0.0
        for k, (ratio, weight) in enumerate(partials):
            phase[k] += 2 * math.pi * f * ratio / RATE
            s += weight * math.sin(phase[k])
        out.append(amp * env * s / sum(w for _, w in partials))
    return out


def silence(dur):
    return [0.0] * int(RATE * dur)


def mix(*tracks):
    n = max(len(t) for t in tracks)
    return [sum(t[i] for t in tracks if i < len(t)) for i in range(n)]


def at(offset, samples):
    return silence(offset) + samples


BELL = ((1.0, 1.0), (2.0, 0.35), (3.01, 0.12))
SOFT = ((1.0, 1.0), (2.0, 0.18))


def message():
    # Two quick soft plucks, a fourth apart.
    return mix(note(1318.5, 0.16, 0.45, decay=0.05, partials=SOFT),
               at(0.07, note(1760.0, 0.18, 0.40, decay=0.06, partials=SOFT)))


def notification():
    # A rising three-note chime.
    return mix(note(784.0, 0.35, 0.40, decay=0.12, partials=BELL),
               at(0.09, note(987.8, 0.35, 0.38, decay=0.12, partials=BELL)),
               at(0.18, note(1318.5, 0.45, 0.36, decay=0.16, partials=BELL)))


def presence():
    # A single bell with a small upward glide: someone arrived.
    return note(1046.5, 0.30, 0.35, decay=0.10, partials=BELL, glide=0.06)


def call_end():
    # Two falling tones.
    return mix(note(659.3, 0.22, 0.40, partials=SOFT),
               at(0.22, note(493.9, 0.30, 0.40, partials=SOFT)))


def call_incoming():
    # Loops: two bursts of a two-note bell, then a pause.
    burst = mix(note(880.0, 0.30, 0.36, decay=0.14, partials=BELL),
                at(0.12, note(1174.7, 0.34, 0.34, decay=0.14, partials=BELL)))
    return burst + silence(0.10) + burst + silence(1.30)


def ringback():
    # Loops: the 425 Hz ring-back tone, one second on and four off.
    return note(425.0, 1.0, 0.30, attack=0.02) + silence(4.0)


SOUNDS = {
    "message.wav": message,
    "notification.wav": notification,
    "presence.wav": presence,
    "call_end.wav": call_end,
    "call_incoming.wav": call_incoming,
    "ringback.wav": ringback,
}


def write(path, samples):
    peak = max(1e-9, max(abs(s) for s in samples))
    scale = min(1.0, 0.9 / peak)
    frames = b"".join(struct.pack("<h", int(round(s * scale * 32767))) for s in samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "assets", "sounds")
    os.makedirs(out, exist_ok=True)
    for name, make in SOUNDS.items():
        write(os.path.join(out, name), make())
        print(os.path.join(out, name))


if __name__ == "__main__":
    main()
