# Sends a scripted set of network audio datagrams (pcm-i16, 600 samples) to a receiver: gaps, a late and a
# duplicate datagram, a sequence wrap, a reset by a large gap, and refused datagrams. Used by net_receiver_test.
# Prints what the receiver should have accepted as JSON. Usage: net_injector.py HOST PORT
import json
import socket
import struct
import sys
import time

host, port = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = struct.pack("<600h", *([1000] * 600))


def frame(index, seq, codec=1):
    return struct.pack(">BBH", codec, index, seq) + payload


script = [frame(0, s) for s in (0, 1, 2, 3, 4)]
script += [frame(0, 10), frame(0, 3), frame(0, 10)]  # 5 lost, then a late and a duplicate one
script += [frame(2, s) for s in (65534, 65535, 0, 1)]
script += [frame(1, 10), frame(1, 70), frame(1, 71)]  # a gap of 60 resets the stream; 71 starts a new one
refused = [b"", b"\x01\x00", bytes([3, 0, 0, 0, 1, 2]), bytes([200]) * 50]

accepted = 0
total = 0
for d in script:
    sock.sendto(d, (host, port))
    accepted += 1
    total += len(d)
    time.sleep(0.002)  # keep the order on a loaded machine; loopback does not reorder
for d in refused:
    sock.sendto(d, (host, port))
print(json.dumps({"accepted": accepted, "bytes": total}))
