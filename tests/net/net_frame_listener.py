# Receives network audio datagrams from the sender under test and checks every one: header, stream index,
# per-stream sequence from 0 without gaps, payload size, and for PCM that the samples are the expected sines.
# Used by net_sender_test. Usage: net_frame_listener.py PORT CODEC CHANNELS FRAMES_PER_CHANNEL; prints JSON.
import json
import math
import socket
import struct
import sys

port, codec, channels, per_channel = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
code = {"pcm-f32": 0, "pcm-i16": 1, "opus": 2}[codec]
size = {"pcm-f32": 300, "pcm-i16": 600, "opus": 960}[codec]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", port))
sock.settimeout(10.0)
print("listening", flush=True)

errors = []
frames = 0
total = 0
next_seq = [0] * channels
expected = channels * per_channel
while frames < expected:
    try:
        data, _ = sock.recvfrom(65536)
    except socket.timeout:
        errors.append("timed out after %d frames" % frames)
        break
    frames += 1
    total += len(data)
    c, index, seq = struct.unpack(">BBH", data[:4])
    payload = data[4:]
    if c != code:
        errors.append("codec %d" % c)
    if index >= channels:
        errors.append("stream index %d" % index)
        continue
    if seq != next_seq[index]:
        errors.append("stream %d: sequence %d, expected %d" % (index, seq, next_seq[index]))
    next_seq[index] = seq + 1
    freq = 440.0 + 220.0 * index
    start = seq * size
    if codec == "pcm-f32":
        if len(payload) != 1200:
            errors.append("payload %d" % len(payload))
        xs = struct.unpack("<300f", payload)
        for i, x in enumerate(xs):
            want = 0.5 * math.sin(2 * math.pi * freq * (start + i) / 48000.0)
            if abs(x - want) > 1e-6:
                errors.append("stream %d sample %d: %f, expected %f" % (index, start + i, x, want))
                break
    elif codec == "pcm-i16":
        if len(payload) != 1200:
            errors.append("payload %d" % len(payload))
        xs = struct.unpack("<600h", payload)
        for i, x in enumerate(xs):
            want = int(0.5 * math.sin(2 * math.pi * freq * (start + i) / 48000.0) * 32767.0)
            if abs(x - want) > 1:
                errors.append("stream %d sample %d: %d, expected %d" % (index, start + i, x, want))
                break
    else:
        if not 1 <= len(payload) <= 4096:
            errors.append("opus payload %d" % len(payload))
print(json.dumps({"frames": frames, "bytes": total, "errors": errors[:10]}))
