#!/usr/bin/env python3
"""Reads an IMAP account back for the send tests, through Python's own imaplib.

read_back.py <port> <ca-file> <user> <password> list
read_back.py <port> <ca-file> <user> <password> folder <name>
Prints one JSON document on standard output.
"""
import base64, email.parser, imaplib, json, re, ssl, sys

port, cafile, user, password, what = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=cafile)
m = imaplib.IMAP4_SSL("localhost", int(port), ssl_context=ctx)
m.login(user, password)
if what == "list":
    _, lines = m.list()
    names = []
    for line in lines:
        match = re.match(rb'\((.*?)\) "(.)" (.*)', line)
        name = match.group(3).decode()
        if name.startswith('"'):
            name = name[1:-1]
        names.append(name)
    print(json.dumps(sorted(names)))
else:
    name = sys.argv[6]
    typ, _ = m.select('"%s"' % name, readonly=True)
    out = []
    if typ == "OK":
        typ, data = m.fetch("1:*", "(INTERNALDATE FLAGS BODY.PEEK[])")
        for item in data:
            if not isinstance(item, tuple):
                continue
            meta, raw = item
            date = re.search(rb'INTERNALDATE "([^"]*)"', meta).group(1).decode()
            flags = re.search(rb"FLAGS \(([^)]*)\)", meta).group(1).decode().split()
            header = email.parser.BytesHeaderParser().parsebytes(raw)
            out.append({"id": (header.get("Message-ID") or "").strip(), "date": date,
                        "flags": [f for f in flags if f != "\\Recent"],
                        "bytes": base64.b64encode(raw).decode()})
    print(json.dumps(out))
m.logout()
