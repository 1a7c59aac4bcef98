#!/usr/bin/env python3
"""A TCP proxy that cuts the first download of one path after some bytes, for tests and benchmarks.

Usage: cut_proxy.py LISTEN UPSTREAM PATH_PART CUT_BYTES COUNT_FILE
LISTEN and UPSTREAM are ADDRESS or ADDRESS:PORT (port 80 when none is given). Listens on LISTEN
and passes each connection on to UPSTREAM. The first response to a request whose request line
holds PATH_PART ends after CUT_BYTES body bytes; with CUT_BYTES below 0 that request gets
nothing at all, and its client waits until it gives up. Every other exchange passes whole.
The body bytes passed for PATH_PART are written to COUNT_FILE before each such connection
closes, so the count is complete once the client is done.
"""
import socket
import sys
import threading


def address_port(text):
    address, _, port = text.partition(":")
    return address, int(port or 80)


listen_at = address_port(sys.argv[1])
upstream_at = address_port(sys.argv[2])
part, cut_bytes, count_file = sys.argv[3], int(sys.argv[4]), sys.argv[5]
state = {"cut_done": False, "passed": 0}
lock = threading.Lock()


def write_count():
    with open(count_file, "w") as f:
        f.write("%d\n" % state["passed"])


def read_head(client):
    request = b""
    while b"\r\n\r\n" not in request:
        data = client.recv(65536)
        if not data:
            break
        request += data
    return request


def relay(client, upstream, request, cut):
    """Passes request up and the response down, cut where asked; the body bytes sent."""
    upstream.sendall(request)
    head = b""
    in_body = False
    body = 0
    while True:
        data = upstream.recv(1 << 20)
        if not data:
            break
        if not in_body:
            head += data
            end = head.find(b"\r\n\r\n")
            if end < 0:
                client.sendall(data)
                continue
            in_body = True
            start = len(data) - (len(head) - end - 4)
        else:
            start = 0
        if cut and body + len(data) - start > cut_bytes:
            data = data[: start + cut_bytes - body]
        client.sendall(data)
        body += len(data) - start
        if cut and body >= cut_bytes:
            break
    return body


def serve(client):
    body = 0
    counted = False
    try:
        request = read_head(client)
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        counted = part in line
        with lock:
            cut = counted and not state["cut_done"]
            state["cut_done"] = state["cut_done"] or cut
        if cut and cut_bytes < 0:
            while client.recv(65536):
                pass
            return
        with socket.create_connection(upstream_at) as upstream:
            body = relay(client, upstream, request, cut)
    except OSError:
        pass
    finally:
        if counted:
            with lock:
                state["passed"] += body
                write_count()
        client.close()


write_count()
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(listen_at)
server.listen(16)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
