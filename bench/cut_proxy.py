#!/usr/bin/env python3
"""Benchmark helper: a TCP proxy that cuts the first download of one path after some bytes.

Usage: cut_proxy.py LISTEN_ADDRESS UPSTREAM_ADDRESS PATH_PART CUT_BYTES COUNT_FILE
Listens on LISTEN_ADDRESS:80 and passes each connection on to UPSTREAM_ADDRESS:80. The first
response to a request whose request line holds PATH_PART ends after CUT_BYTES body bytes;
every other one passes whole. The body bytes passed for PATH_PART are written to COUNT_FILE
after each connection.
"""
import socket
import sys
import threading

listen_address, upstream_address, part, cut_bytes, count_file = sys.argv[1:6]
cut_bytes = int(cut_bytes)
state = {"cut_done": False, "passed": 0}
lock = threading.Lock()


def relay(client):
    upstream = socket.create_connection((upstream_address, 80))
    request = b""
    while b"\r\n\r\n" not in request:
        data = client.recv(65536)
        if not data:
            break
        request += data
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    counted = part in line
    with lock:
        cut = counted and not state["cut_done"]
        state["cut_done"] = state["cut_done"] or cut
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
    upstream.close()
    client.close()
    if counted:
        with lock:
            state["passed"] += body
            with open(count_file, "w") as f:
                f.write("%d\n" % state["passed"])


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((listen_address, 80))
server.listen(16)
while True:
    connection, _ = server.accept()
    threading.Thread(target=relay, args=(connection,), daemon=True).start()
