#!/usr/bin/env python3
"""Makes the training sample's three recordings of the keyword from the
virtual codec's spoken sample (sim/data/hey-orvane.wav, whose keyword ends
0.775 s in), each as another take of it would differ: spoken a little slower
or faster, louder or softer, in a room with some noise, started a little
later. 16 kHz mono 32-bit float, as wovctl record writes them. The files are
committed; run this again only to change them:
    python3 make_recordings.py ../../../sim/data/hey-orvane.wav .
"""
import math
import random
import struct
import sys

RATE = 16000
KEYWORD_END = 0.775


def read_float_wav(path):
    data = open(path, 'rb').read()
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b'fmt ':
            fmt = struct.unpack('<HHI', body[:8])
        elif tag == b'data':
            samples = list(struct.unpack('<%df' % (size // 4), body))
        at += 8 + size + (size & 1)
    assert fmt == (3, 1, RATE), fmt
    return samples


def write_float_wav(path, samples):
    data = struct.pack('<%df' % len(samples), *samples)
    fmt = struct.pack('<HHIIHHH', 3, 1, RATE, RATE * 4, 4, 32, 0)
    fact = struct.pack('<I', len(samples))
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'fact' + struct.pack('<I', 4) + fact
    body += b'data' + struct.pack('<I', len(data)) + data
    open(path, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)


def resample(samples, speed):
    """Linear interpolation: speed > 1 is faster (and a little higher)."""
    count = int(len(samples) / speed)
    out = []
    for i in range(count):
        x = i * speed
        j = int(x)
        f = x - j
        a = samples[j]
        b = samples[j + 1] if j + 1 < len(samples) else 0.0
        out.append(a + (b - a) * f)
    return out


def take(keyword, speed, gain, noise_dbfs, lead_seconds, seed):
    rng = random.Random(seed)
    noise = 10 ** (noise_dbfs / 20)
    voice = [s * gain for s in resample(keyword, speed)]
    lead = [0.0] * int(lead_seconds * RATE)
    tail = [0.0] * int(0.15 * RATE)
    return [max(-1.0, min(1.0, s + rng.gauss(0, noise))) for s in lead + voice + tail]


def main():
    source, folder = sys.argv[1], sys.argv[2]
    spoken = read_float_wav(source)
    keyword = spoken[:int(KEYWORD_END * RATE)]
    takes = [
        (1.00, 0.90, -60, 0.10, 1),
        (0.94, 0.60, -52, 0.20, 2),
        (1.06, 1.20, -48, 0.05, 3),
    ]
    for n, (speed, gain, noise, lead, seed) in enumerate(takes, 1):
        samples = take(keyword, speed, gain, noise, lead, seed)
        write_float_wav('%s/keyword-%d.wav' % (folder, n), samples)
        peak = max(abs(s) for s in samples)
        print('keyword-%d.wav: %.3f s, peak %.2f' % (n, len(samples) / RATE, peak))


if __name__ == '__main__':
    main()
