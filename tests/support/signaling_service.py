#!/usr/bin/python3
"""A small signalling service for room tests: secure WebSockets on the given address with a test CA made at start
(or kept in --pki, so a restarted service on the same port presents the same certificate).

  /ws/<ROOM>?role=host&passwordHash=<hash>   the room's host (a later host of the same room replaces it)
  /ws/<ROOM>?role=guest&passwordHash=<hash>  a guest: refused with {"type":"error","reason":...} and closed when the
                                             room has no host ("no-host"), the hash differs ("password") or the
                                             room was told to refuse guests ("closed"); else the host gets
                                             {"type":"join","joinId":J} and the two are relayed: what the host sends
                                             with joinId J goes to guest J, what guest J sends goes to the host with
                                             joinId J added.

Prints one JSON line {"port": N, "ca": "<pem path>"} once it listens. Lines on stdin control it: "refuse <ROOM>"
makes the room refuse guests, "flood <ROOM> <N>" sends the host N joins from nobody, "hold <ROOM> <MS>" holds each
guest's answer that long before the host gets it (what the guest sends after it waits behind it), "stats" prints
{"rooms":..,"guests":..,"joins":..,"guestCandidates":..}, the last the "candidate" messages guests sent. The end of
stdin ends it.
"""
import argparse
import asyncio
import json
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

import websockets


def make_pki(folder, address):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    if os.path.exists(pem):
        return ca_pem, pem, key

    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Qova Tessel signalling test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + address)
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{address},DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class Room:
    def __init__(self, host, password_hash):
        self.host = host
        self.password_hash = password_hash
        self.guests = {}  # joinId -> socket
        self.refusing = False


ROOMS = {}
REFUSED = set()
HELD = {}  # room -> seconds a guest's answer is held
COUNTS = {"joins": 0, "guestCandidates": 0}
NEXT_JOIN = [0]


def log(*parts):
    print("signaling:", *parts, file=sys.stderr, flush=True)


async def send(socket, message):
    try:
        await socket.send(json.dumps(message, separators=(",", ":")))
    except websockets.ConnectionClosed:
        pass


async def objects(socket):
    """The JSON objects a socket sends, until it closes; anything else is skipped."""
    try:
        async for text in socket:
            try:
                message = json.loads(text)
            except ValueError:
                continue
            if isinstance(message, dict):
                yield message
    except websockets.ConnectionClosed:
        pass


async def serve_host(socket, code, password_hash):
    room = Room(socket, password_hash)
    room.refusing = code in REFUSED
    old = ROOMS.get(code)
    ROOMS[code] = room
    if old is not None:
        await old.host.close()
    log("host", code)
    try:
        async for message in objects(socket):
            guest = room.guests.get(message.get("joinId"))
            if guest is not None:
                await send(guest, message)
    finally:
        if ROOMS.get(code) is room:
            del ROOMS[code]
        log("host gone", code)


async def serve_guest(socket, code, password_hash):
    room = ROOMS.get(code)
    reason = None
    if room is None:
        reason = "no-host"
    elif room.password_hash != password_hash:
        reason = "password"
    elif room.refusing:
        reason = "closed"
    if reason is not None:
        log("guest refused", code, reason)
        await send(socket, {"type": "error", "reason": reason})
        await socket.close()
        return
    NEXT_JOIN[0] += 1
    join_id = f"join-{NEXT_JOIN[0]}"
    room.guests[join_id] = socket
    COUNTS["joins"] += 1
    log("guest", code, join_id)
    await send(room.host, {"type": "join", "joinId": join_id})
    try:
        async for message in objects(socket):
            if message.get("type") == "candidate":
                COUNTS["guestCandidates"] += 1
            elif message.get("type") == "answer" and code in HELD:
                await asyncio.sleep(HELD[code])
            if ROOMS.get(code) is room:
                message["joinId"] = join_id
                await send(room.host, message)
    finally:
        room.guests.pop(join_id, None)


async def handler(socket, path=None):
    url = urllib.parse.urlsplit(path if path is not None else socket.path)
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
    parts = url.path.split("/")
    if len(parts) != 3 or parts[1] != "ws":
        await socket.close(code=4404)
        return
    code = parts[2]
    role = query.get("role", [""])[0]
    password_hash = query.get("passwordHash", [""])[0]
    if role == "host":
        await serve_host(socket, code, password_hash)
    elif role == "guest":
        await serve_guest(socket, code, password_hash)
    else:
        await socket.close(code=4400)


async def control():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        words = line.decode().split()
        if words[:1] == ["refuse"] and len(words) == 2:
            REFUSED.add(words[1])
            if words[1] in ROOMS:
                ROOMS[words[1]].refusing = True
        elif words[:1] == ["flood"] and len(words) == 3 and words[1] in ROOMS:
            room = ROOMS[words[1]]
            for _ in range(int(words[2])):
                NEXT_JOIN[0] += 1
                COUNTS["joins"] += 1
                await send(room.host, {"type": "join", "joinId": f"flood-{NEXT_JOIN[0]}"})
        elif words[:1] == ["hold"] and len(words) == 3:
            HELD[words[1]] = int(words[2]) / 1000
        if words[:1] in (["stats"], ["refuse"], ["flood"], ["hold"]):
            guests = sum(len(r.guests) for r in ROOMS.values())
            print(json.dumps({"rooms": sorted(ROOMS), "guests": guests, "joins": COUNTS["joins"],
                              "guestCandidates": COUNTS["guestCandidates"]}), flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--pki", default=None)
    args = parser.parse_args()
    folder = args.pki or tempfile.mkdtemp(prefix="tessel-signaling-")
    os.makedirs(folder, exist_ok=True)
    ca, pem, key = make_pki(folder, args.address)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    async with websockets.serve(handler, args.address, args.port, ssl=context, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"port": port, "ca": ca}), flush=True)
        await control()


if __name__ == "__main__":
    asyncio.run(main())
