import socket, struct, time
for i in range(50):
    s = socket.create_connection(("127.0.0.1", 29781))
    s.sendall(b"GET /ws?target=127.0.0.1:17081 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: monitoring\r\n\r\n")
    if i % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
time.sleep(2)
import urllib.request
print([l for l in urllib.request.urlopen("http://127.0.0.1:29781/metrics").read().decode().split("\n") if "relays" in l and not l.startswith("#")])
