#!/usr/bin/python3
"""A client that sends its whole body before it reads the answer, as Python's own do.

  early_answer.py post CLIENT URL SIZE [HEADER...]   one POST of SIZE bytes with urllib3 or
      requests; prints the status and the answer's body, or "error: ..." when it saw none
  early_answer.py hold URL SIZE [HEADER...]          sends the head and half of a SIZE-byte
      body, prints "sent", and holds the connection until its standard input closes
  early_answer.py flood URL SIZE SECONDS [HEADER...] sends the head, then the body at about
      1.3 MB a second without reading, until the store closes or SECONDS pass; prints
      "cut after S s, N bytes sent" or "not cut, N bytes sent"

Headers are "name: value". The store's certificate is its own: it is not checked.
"""
import socket
import ssl
import sys
import time
import urllib.parse
import warnings


def headers_of(args):
    return dict(h.split(": ", 1) for h in args)


def post(client, url, size, headers):
    body = bytes(size)
    if client == "urllib3":
        import urllib3
        urllib3.disable_warnings()
        pool = urllib3.PoolManager(cert_reqs="CERT_NONE", retries=False, timeout=urllib3.Timeout(connect=10, read=120))
        r = pool.request("POST", url, body=body, headers=headers)
        return r.status, r.data.decode(errors="replace")
    import requests
    warnings.filterwarnings("ignore")
    r = requests.post(url, data=body, headers=headers, verify=False, timeout=(10, 120))
    return r.status_code, r.text


def open_head(url, size, headers):
    u = urllib.parse.urlsplit(url)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection((u.hostname, u.port)), server_hostname=u.hostname)
    head = f"POST {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nContent-Length: {size}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    s.sendall(head.encode())
    return s


def hold(url, size, headers):
    s = open_head(url, size, headers)
    s.sendall(bytes(size // 2))
    print("sent", flush=True)
    sys.stdin.read()
    s.close()


def flood(url, size, seconds, headers):
    s = open_head(url, size, headers)
    began = time.monotonic()
    sent = 0
    piece = bytes(64 * 1024)
    try:
        while time.monotonic() - began < seconds and sent < size:
            s.sendall(piece)
            sent += len(piece)
            time.sleep(0.05)
    except OSError:
        print(f"cut after {time.monotonic() - began:.1f} s, {sent} bytes sent")
        return
    print(f"not cut, {sent} bytes sent")


def main():
    if sys.argv[1] == "flood":
        flood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), headers_of(sys.argv[5:]))
        return
    if sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]), headers_of(sys.argv[4:]))
        return
    try:
        status, text = post(sys.argv[2], sys.argv[3], int(sys.argv[4]), headers_of(sys.argv[5:]))
        print(status)
        print(text)
    except Exception as e:  # what the client saw instead of an answer
        print(f"error: {type(e).__name__}: {e}")


main()
