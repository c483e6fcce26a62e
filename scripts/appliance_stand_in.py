"""appliance_stand_in.py -- one process that answers for many appliances, for
scripts/bench-exporter: it listens on 0.0.0.0, so every address of its network
namespace (hundreds from 198.18.0.0/15) is an appliance.

    python3 appliance_stand_in.py DOCUMENT_FILE [--delay S] [--hold S] [--http-only]

Port 7081: a websocket server with the subprotocol "monitoring" (python3-
websockets) that answers "statscache" with the recorded statistics document.
Port 8080: proper HTTP, "HTTP/1.1 200 OK" and "Hello World", for the blackbox
exporter's http probe. --delay S waits S seconds before each answer (a real
monitor answers "statscache" in about 0.2 s); --hold S keeps each connection
open S seconds after the answer unless the client closes it first, as the
monitor's HTTP side does for about 5 s (the HTTP answer then has no length,
so that a client reads until the connection ends, as with the real one).
--http-only serves port 8080 alone (beside a real monitor). Prints "ready"
once its ports listen.
"""

import argparse
import asyncio
import sys

import websockets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--hold", type=float, default=0.0)
    parser.add_argument("--http-only", action="store_true")
    args = parser.parse_args()
    with open(args.document) as f:
        document = f.read().strip()

    async def monitoring(ws, path=None):
        try:
            async for line in ws:
                if isinstance(line, str) and line.startswith("statscache"):
                    if args.delay:
                        await asyncio.sleep(args.delay)
                    await ws.send(document)
                    if args.hold:
                        await asyncio.wait_for(ws.wait_closed(), args.hold)
                        return
        except (websockets.ConnectionClosed, asyncio.TimeoutError, OSError):
            pass

    async def http(reader, writer):
        try:
            await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            if args.delay:
                await asyncio.sleep(args.delay)
            if args.hold:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nHello World")
                await writer.drain()
                try:
                    await asyncio.wait_for(reader.read(), args.hold)
                except asyncio.TimeoutError:
                    pass
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             b"Content-Length: 11\r\nConnection: close\r\n\r\nHello World")
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError):
            pass
        finally:
            writer.close()

    async def serve():
        server = await asyncio.start_server(http, "0.0.0.0", 8080, backlog=4096)
        if args.http_only:
            print("ready", flush=True)
            await server.serve_forever()
        async with websockets.serve(monitoring, "0.0.0.0", 7081, subprotocols=["monitoring"],
                                    ping_interval=None, backlog=4096):
            print("ready", flush=True)
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
