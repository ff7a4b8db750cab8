#!/usr/bin/env python3
"""A small HTTPS server for the Wine event tests, on port 443 of the loopback
interface (127.0.0.1, and ::1 when the system has it).

Every request is recorded in RECORD_DIR as request_<n>.head (request line and
header lines as received), request_<n>.body and request_<n>.tls (the protocol
version); every connection appends a line to connections.txt: "request", or
why there was none (a failed TLS handshake, or a client that closed first,
as one that rejects the certificate does).
The answer comes from RESPONSE_FILE when it exists (first line the status,
the rest the body; status 0 closes without answering), else 200 {"e":0}.
Prints "listening" once it accepts connections; exits 2 when port 443 is
taken or cannot be bound.

Usage: https_event_server.py CERT KEY RECORD_DIR [RESPONSE_FILE]
"""
import os
import selectors
import socket
import ssl
import sys


def read_response(path):
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        status, _, body = data.partition(b"\n")
        return int(status), body
    return 200, b'{"e":0}'


def note(record_dir, text):
    with open(os.path.join(record_dir, "connections.txt"), "a") as f:
        f.write(text + "\n")


def serve(conn, context, record_dir, response_file, number):
    conn.settimeout(10)
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as error:
        note(record_dir, f"handshake failed: {error}")
        return False
    with tls:
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                chunk = tls.recv(65536)
            except (ssl.SSLError, OSError) as error:
                chunk = b""
                note(record_dir, f"receive failed: {error}")
            if not chunk:
                note(record_dir, "closed before a request")
                return False
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = tls.recv(65536)
            if not chunk:
                break
            body += chunk
        base = os.path.join(record_dir, f"request_{number}")
        for suffix, content in ((".body", body), (".tls", tls.version().encode())):
            with open(base + suffix, "wb") as f:
                f.write(content)
        # The head last: its presence marks a complete record.
        with open(base + ".head.tmp", "wb") as f:
            f.write(head)
        os.rename(base + ".head.tmp", base + ".head")
        note(record_dir, "request")
        status, answer = read_response(response_file)
        if status:
            tls.sendall(b"HTTP/1.1 %d Status\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(answer))
                        + answer)
        return True


def main():
    cert, key, record_dir = sys.argv[1:4]
    response_file = sys.argv[4] if len(sys.argv) > 4 else None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listeners = []
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, 443))
            listener.listen(16)
            listeners.append(listener)
        except OSError as error:
            if family == socket.AF_INET:
                print(f"cannot listen on 127.0.0.1:443 ({error}): the port is taken by another"
                      " program, or the test does not run as root", file=sys.stderr)
                sys.exit(2)
    selector = selectors.DefaultSelector()
    for listener in listeners:
        selector.register(listener, selectors.EVENT_READ)
    print("listening", flush=True)
    number = 0
    while True:
        for ready, _ in selector.select():
            conn, _ = ready.fileobj.accept()
            with conn:
                if serve(conn, context, record_dir, response_file, number):
                    number += 1


if __name__ == "__main__":
    main()
