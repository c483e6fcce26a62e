"""port_relay.py -- a port of a network namespace (an appliance's, the
fleet's watcher's) relayed to the host's 127.0.0.1, for the simulated
appliance and the simulated fleet.

    relay_process = start_relay(namespace_pid, host_port, inner_port)
    ...
    relay_process.kill(); relay_process.wait()

The listening socket is made in the host's network namespace and handed to a
relay process that nsenter starts in the namespace of namespace_pid:

    python3 scripts/port_relay.py LISTENER_FD INNER_PORT

It carries each connection to the namespace's 127.0.0.1:INNER_PORT.
"""

import asyncio
import os
import socket
import subprocess
import sys


def start_relay(namespace_pid, host_port, inner_port,
                cannot_listen="cannot listen on the host's 127.0.0.1:%d: %s",
                new_session=False):
    """A listener on the host's 127.0.0.1:host_port whose connections continue
    to 127.0.0.1:inner_port in the network namespace of namespace_pid; the
    relay process. When the host's port is taken it ends the program with
    cannot_listen % (host_port, error). With new_session the relay runs in a
    session of its own, out of reach of the terminal's Ctrl-C."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", host_port))
    except OSError as e:
        listener.close()
        raise SystemExit(cannot_listen % (host_port, e))
    listener.listen(128)
    try:
        return subprocess.Popen(
            ["nsenter", "-t", str(namespace_pid), "-n", "--", sys.executable,
             os.path.abspath(__file__), str(listener.fileno()), str(inner_port)],
            pass_fds=[listener.fileno()], start_new_session=new_session)
    finally:
        listener.close()


async def relay(listener_fd, inner_port):
    """Serves the listening socket listener_fd: each connection is carried
    both ways to 127.0.0.1:inner_port, and closed when it cannot be opened."""
    listener = socket.socket(fileno=listener_fd)

    async def pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    async def handle(reader, writer):
        try:
            inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", inner_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, inner_writer), pipe(inner_reader, writer))

    server = await asyncio.start_server(handle, sock=listener)
    await server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: port_relay.py LISTENER_FD INNER_PORT")
    asyncio.run(relay(int(sys.argv[1]), int(sys.argv[2])))
