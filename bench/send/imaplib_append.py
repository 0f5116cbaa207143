#!/usr/bin/env python3
"""The baseline: a plain imaplib loop that APPENDs every message of an mbox file.

imaplib_append.py <port> <ca-file> <user> <password> <folder> <mbox>
Messages are read (and made CR LF) before the clock starts; prints the seconds taken.
"""
import imaplib, mailbox, ssl, sys, time

port, cafile, user, password, folder, path = sys.argv[1:7]
messages = [m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") for m in mailbox.mbox(path)]
ctx = ssl.create_default_context(cafile=cafile)
m = imaplib.IMAP4_SSL("localhost", int(port), ssl_context=ctx)
m.login(user, password)
m.create(folder)
start = time.monotonic()
for raw in messages:
    m.append(folder, None, None, raw)
print("%.3f %d" % (time.monotonic() - start, len(messages)))
m.logout()
