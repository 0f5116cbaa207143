#!/usr/bin/env python3
"""Writes a mailbox of one message with many parts.
Usage: message.py <out.mbox> <parts> <kind>
  mixed:   a text body and <parts> small attachments (multipart/mixed)
  related: an HTML body that shows <parts> inline pictures by cid: (multipart/related)
  hidden:  the same with pictures that carry neither a name nor a disposition"""
import base64
import sys

path, parts, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# A 1 x 1 PNG.
png = base64.b64encode(bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")).decode()
boundary = "=_part_boundary"
with open(path, "w") as f:
    f.write("From sender@example.com Mon Jan  2 10:00:00 2023\n"
            "From: Sender <sender@example.com>\nTo: you@example.com\nSubject: %d parts\n"
            "Date: Mon, 02 Jan 2023 10:00:00 +0000\nMessage-ID: <parts-%d@example.com>\nMIME-Version: 1.0\n"
            % (parts, parts))
    if kind == "mixed":
        f.write('Content-Type: multipart/mixed; boundary="%s"\n\n' % boundary)
        f.write("--%s\nContent-Type: text/plain; charset=us-ascii\n\nA message of %d attachments.\n" % (boundary, parts))
        for i in range(parts):
            body = base64.b64encode(("attachment %d\n" % i).encode() * 3).decode()
            f.write("--%s\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                    'Content-Disposition: attachment; filename="file-%d.bin"\n\n%s\n' % (boundary, i, body))
    elif kind in ("related", "hidden"):
        f.write('Content-Type: multipart/related; boundary="%s"\n\n' % boundary)
        html = "".join('<img src="cid:p%d@example.com">' % i for i in range(parts))
        f.write("--%s\nContent-Type: text/html; charset=us-ascii\n\n<html><body>%s</body></html>\n" % (boundary, html))
        for i in range(parts):
            named = 'Content-Disposition: inline; filename="p%d.png"\n' % i if kind == "related" else ""
            f.write("--%s\nContent-Type: image/png\nContent-Transfer-Encoding: base64\nContent-ID: <p%d@example.com>\n"
                    "%s\n%s\n" % (boundary, i, named, png))
    else:
        sys.exit("kind: mixed, related or hidden")
    f.write("--%s--\n\n" % boundary)
