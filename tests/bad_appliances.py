"""bad_appliances.py -- servers that misbehave on an appliance's websocket
port, one behaviour per port, for the exporter's tests.

    python3 bad_appliances.py ADDRESS [REDIRECT_TO]

listens on ADDRESS at the ports of BEHAVIOURS and prints "ready" once all
listen. "redirect" sends its handshakes to ws://REDIRECT_TO/ (HOST:PORT, by
default 127.0.0.1:7081). It answers every connection on its own, never ends by itself, and
keeps no more than one piece of what it sends in memory.
"""

import asyncio
import base64
import hashlib
import os
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MEGABYTES = 64

BEHAVIOURS = {
    "garbage": 17001,            # bytes that are no HTTP answer at all
    "wrong_subprotocol": 17002,  # a handshake that picks "http-only"
    "no_subprotocol": 17003,     # a handshake without a subprotocol
    "endless_frame": 17004,      # one frame announced with 2^62 bytes, sent for ever
    "megabytes": 17005,          # one text message of MEGABYTES MiB
    "silent": 17006,             # accepts and says nothing
    "hello_world": 17007,        # the monitor's HTTP/0.9 answer to a plain GET
    "endless_fragments": 17008,  # a text message whose fragments never end
    "closes": 17009,             # a handshake, then the connection closes
    "flood": 17010,              # small texts that are no document, for ever
    "nested": 17011,             # one text of NESTED objects in objects, under the size limit
    "nul_subprotocol": 17012,    # a handshake that picks "monitoring\0junk"
    "redirect": 17013,           # a handshake answered 302, to REDIRECT_TO
}
NESTED = 50000
REDIRECT_TO = "127.0.0.1:7081"


async def read_request(reader):
    head = b""
    while b"\r\n\r\n" not in head:
        data = await reader.read(4096)
        if not data:
            return None
        head += data
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            return line.split(b":", 1)[1].strip()
    return b""


def handshake(key, protocol):
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n")
    if protocol:
        answer += b"Sec-WebSocket-Protocol: " + protocol + b"\r\n"
    return answer + b"\r\n"


def frame_head(opcode, length, fin=True):
    first = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        return first + bytes([length])
    if length < 65536:
        return first + bytes([126]) + struct.pack("!H", length)
    return first + bytes([127]) + struct.pack("!Q", length)


async def serve(behaviour, reader, writer):
    try:
        if behaviour == "silent":
            await reader.read()  # until the exporter gives up and closes
            return
        key = await read_request(reader)
        if key is None:
            return
        if behaviour == "garbage":
            writer.write(os.urandom(64) + b"\x00\xff garbage\r\n\r\n")
        elif behaviour == "hello_world":
            await asyncio.sleep(0.15)
            writer.write(b"Hello World")
        elif behaviour == "wrong_subprotocol":
            writer.write(handshake(key, b"http-only"))
        elif behaviour == "no_subprotocol":
            writer.write(handshake(key, None))
        elif behaviour == "nul_subprotocol":
            writer.write(handshake(key, b"monitoring\0junk"))
        elif behaviour == "redirect":
            writer.write(b"HTTP/1.1 302 Found\r\nLocation: ws://%s/\r\nContent-Length: 0\r\n\r\n"
                         % REDIRECT_TO.encode())
        elif behaviour == "closes":
            writer.write(handshake(key, b"monitoring"))
            await writer.drain()
            writer.close()
            return
        else:
            writer.write(handshake(key, b"monitoring"))
            piece = b"x" * 65536
            if behaviour == "endless_frame":
                writer.write(frame_head(1, 1 << 62))
                while True:
                    writer.write(piece)
                    await writer.drain()
            elif behaviour == "megabytes":
                writer.write(frame_head(1, MEGABYTES << 20))
                for _ in range(MEGABYTES * 16):
                    writer.write(piece)
                    await writer.drain()
            elif behaviour == "nested":
                text = b'{"":' * NESTED + b"0" + b"}" * NESTED
                writer.write(frame_head(1, len(text)) + text)
            elif behaviour == "flood":
                text = frame_head(1, 2) + b"{}"
                while True:
                    writer.write(text * 512)
                    await writer.drain()
            elif behaviour == "endless_fragments":
                writer.write(frame_head(1, 1024, fin=False) + piece[:1024])
                while True:
                    writer.write(frame_head(0, 1024, fin=False) + piece[:1024])
                    await writer.drain()
        await writer.drain()
        await reader.read()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main(address):
    servers = []
    for behaviour, port in BEHAVIOURS.items():
        servers.append(await asyncio.start_server(
            lambda r, w, b=behaviour: serve(b, r, w), address, port, backlog=1024))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    if len(sys.argv) > 2:
        REDIRECT_TO = sys.argv[2]
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"))
