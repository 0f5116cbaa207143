#!/usr/bin/env python3
"""Reads generated mailboxes with the engine and with Python's email package and
compares what both make of each message.

Usage: python_reader_compare.py <tamloEngine.exe> <work folder>

The mailboxes mix ordinary mail with the forms real archives hold: many charsets,
encoded words (adjacent ones with padding among them), quoted-printable and Base64
with and without padding, nested multiparts, attached messages (also in Base64),
CR LF and LF, dated and dateless From_ lines, and the forms real archives tripped the
engine on (charset labels in mail programs' spellings, an invalid Content-Type with a
charset, Base64 with text after its padding, encoded display names holding ":)",
adjacent words of one charset in two spellings, ideographic spaces, a named text part
as the body). Compared: message count and offsets, subject, sender, recipients, date,
attachment names, sizes and SHA-256, and the start of the plain text; then what the
exports take (CSV rows: subject, sender, date, attachment names; EML files: the stored
message) and what the send path stores (a Thunderbird profile read back with Python:
subject, sender, date, attachments and their bytes, and without attachments none but
the same text). Where Python is known to read a form wrongly the case is named in
KNOWN_PYTHON_FAULTS with what is expected instead.
"""
import csv
import email.utils
import base64
import email
import email.policy
import hashlib
import json
import mailbox
import os
import quopri
import random
import re
import shutil
import subprocess
import sys

CHARSETS = [
    ("utf-8", "Grüße aus Köln, 日本語のテキスト"),
    ("iso-8859-1", "Café crème à la française"),
    ("iso-8859-2", "Zażółć gęślą jaźń"),
    ("windows-1252", "“Quoted” – dash … ellipsis €"),
    ("koi8-r", "Привет, мир"),
    ("shift_jis", "こんにちは世界"),
    ("gb2312", "你好，世界"),
    ("big5", "你好，世界"),
    ("euc-kr", "안녕하세요 세계"),
]

# Forms Python's email package reads wrongly, with the engine's expected reading.
KNOWN_PYTHON_FAULTS = {
    # Undeclared 8-bit header bytes: Python keeps them as surrogate escapes; the engine
    # takes them as UTF-8 when they are valid UTF-8.
    "raw 8-bit subject": lambda m: {"subject": "Prüfung läuft"},
    # A first header line that begins with white space: Python drops it as an illegal
    # continuation; the header ends only at the first empty line, so the field counts.
    "indented first field": lambda m: {"from": "lead@example.org"},
    # Latin-1 and ASCII labels: Python reads bytes 0x80-0x9F as C1 controls (and 8-bit
    # bytes under ASCII as U+FFFD); mail programs read such mail as windows-1252.
    "windows-1252 under a Latin-1 or ASCII label": lambda m: {"subject": m.want_subject, "plain": m.want_plain},
}


def b_word(charset, text):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode())


def q_word(charset, text):
    raw = text.encode(charset)
    out = ""
    for b in raw:
        c = chr(b)
        if c.isalnum() and b < 128:
            out += c
        elif c == " ":
            out += "_"
        else:
            out += "=%02X" % b
    return "=?%s?Q?%s?=" % (charset, out)


def split_words(charset, text, rng):
    """Adjacent B words of one charset, cut at byte positions (padding inside)."""
    raw = text.encode(charset)
    cuts = sorted(rng.sample(range(1, len(raw)), min(2, len(raw) - 1))) if len(raw) > 2 else []
    pieces, last = [], 0
    for c in cuts + [len(raw)]:
        pieces.append(raw[last:c])
        last = c
    return " ".join("=?%s?B?%s?=" % (charset, base64.b64encode(p).decode()) for p in pieces)


def b64_lines(data, pad=True):
    text = base64.b64encode(data).decode()
    if not pad:
        text = text.rstrip("=")
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\n"


class Message:
    def __init__(self):
        self.name = ""
        self.headers = []  # (name, value) as written
        self.body = ""     # MIME body text after the header block
        self.known = None  # key of KNOWN_PYTHON_FAULTS
        self.want_subject = self.want_plain = None
        self.latin1_body = False  # body text holds bytes of another charset as Latin-1 code points


def make_message(i, rng):
    m = Message()
    charset, sample = CHARSETS[i % len(CHARSETS)]
    kind = i % 12
    subject_forms = [
        lambda: "Plain subject %d" % i,
        lambda: b_word(charset, sample),
        lambda: q_word(charset, sample),
        lambda: split_words("utf-8", "Geteilte Wörter ✓ %d" % i, rng),
        lambda: "Re: " + b_word("utf-8", "Ünïcödé") + " tail",
    ]
    subject = subject_forms[i % len(subject_forms)]()
    sender = ["Alice Example <alice@example.com>", "bob@example.org", b_word(charset, sample[:6].strip()) + " <c@example.net>",
              '"Doe, John" <john@example.com>'][i % 4]
    to = ["Team <team@example.com>, dave@example.org", "eve@example.net", "Frank <frank@example.com>"][i % 3]
    day = 1 + i % 28
    m.headers = [("From", sender), ("To", to), ("Subject", subject),
                 ("Date", "Mon, %02d Jan 2024 %02d:%02d:00 +0100" % (day, i % 24, i % 60)),
                 ("Message-ID", "<m%d@example.com>" % i), ("MIME-Version", "1.0")]
    text = "Message %d body. %s\nSecond line of text.\n" % (i, sample)
    payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
    att_name = "file-%d.bin" % i
    if kind == 0:
        m.headers.append(("Content-Type", "text/plain; charset=%s" % charset))
        m.headers.append(("Content-Transfer-Encoding", "quoted-printable"))
        m.body = quopri.encodestring(text.encode(charset)).decode("ascii")
    elif kind == 1:
        m.headers.append(("Content-Type", "text/plain; charset=%s" % charset))
        m.headers.append(("Content-Transfer-Encoding", "base64"))
        m.body = b64_lines(text.encode(charset), pad=bool(i % 2))
    elif kind in (2, 3):
        pad = kind == 2
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="mix%d"' % i))
        m.body = ("This is a multi-part message.\n--mix{i}\nContent-Type: text/plain; charset={cs}\n"
                  "Content-Transfer-Encoding: base64\n\n{t}--mix{i}\nContent-Type: application/octet-stream; name=\"{n}\"\n"
                  "Content-Disposition: attachment; filename=\"{n}\"\nContent-Transfer-Encoding: base64\n\n{a}"
                  "--mix{i}--\n").format(i=i, cs=charset, t=b64_lines(text.encode(charset)), n=att_name,
                                          a=b64_lines(payload, pad=pad))
    elif kind == 4:
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="out%d"' % i))
        html = "<html><body><p>%s</p></body></html>" % sample
        m.body = ("--out{i}\nContent-Type: multipart/alternative; boundary=\"alt{i}\"\n\n"
                  "--alt{i}\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n{t}"
                  "--alt{i}\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n{h}\n"
                  "--alt{i}--\n--out{i}\nContent-Type: image/png; name=\"{n}\"\nContent-Transfer-Encoding: base64\n\n{a}"
                  "--out{i}--\n").format(i=i, t=text, h=quopri.encodestring(html.encode()).decode(),
                                          n="pic-%d.png" % i, a=b64_lines(payload))
    elif kind == 5:
        inner = ("From: inner@example.com\nTo: x@example.com\nSubject: Inner %d\n"
                 "Date: Tue, 02 Jan 2024 10:00:00 +0000\n\nInner body\n") % i
        encoded = i % 2 == 0
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="fw%d"' % i))
        m.body = ("--fw{i}\nContent-Type: text/plain; charset=us-ascii\n\nSee the attached message.\n"
                  "--fw{i}\nContent-Type: message/rfc822\n{cte}\n{inner}--fw{i}--\n").format(
                      i=i, cte="Content-Transfer-Encoding: base64\n" if encoded else "",
                      inner=b64_lines(inner.encode()) if encoded else inner)
    elif kind == 6:
        m.headers.append(("Content-Type", "text/plain; charset=utf-8"))
        m.headers.append(("Content-Transfer-Encoding", "8bit"))
        m.body = text + "From the start of a line\n>From already quoted\n"
    elif kind == 7:
        m.headers = [(n, v) for n, v in m.headers if n != "Subject"]
        m.headers.append(("Subject", "Prüfung läuft"))
        m.known = "raw 8-bit subject"
        m.headers.append(("Content-Type", "text/plain; charset=utf-8"))
        m.body = text
    elif kind == 8:
        m.headers = [(n, v) for n, v in m.headers if n != "From"]
        m.headers.insert(0, ("\tFrom", "lead@example.org"))
        m.known = "indented first field"
        m.headers.append(("Content-Type", "text/plain; charset=us-ascii"))
        m.body = "Indented first field.\n"
    elif kind == 9:
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="uu%d"' % i))
        m.body = ("--uu{i}\nContent-Type: text/plain; charset=utf-8\n\n{t}--uu{i}\nContent-Type: application/octet-stream; name=\"{n}\"\n"
                  "Content-Transfer-Encoding: quoted-printable\n\n{a}\n--uu{i}--\n").format(
                      i=i, t=text, n=att_name, a=quopri.encodestring(payload[:400]).decode("ascii"))
    elif kind == 10:
        m.headers.append(("Content-Type", "text/html; charset=%s" % charset))
        m.body = "<p>%s</p>\n" % "html only"
    else:
        m.headers.append(("Content-Type", "text/plain; charset=us-ascii"))
        m.body = "Short %d\n" % i
    return m


# Labels as mail programs write them, with the codec that makes the bytes.
LABELS = [("koi8_r", "koi8_r", "Привет из Москвы"), ("ISO8859-5", "iso8859_5", "Пример текста"),
          ("cp1251", "cp1251", "Отчёт за квартал"), ("utf8", "utf-8", "Grüße ✓"),
          ("iso_8859_5", "iso8859_5", "Доброе утро"), ("UTF_8", "utf-8", "Köln ✓ ok")]


def make_form(i, rng):
    """A message in one of the forms real archives tripped the engine on."""
    m = Message()
    kind = i % 9
    label, codec, sample = LABELS[i % len(LABELS)]
    m.headers = [("From", "Sender %d <s%d@example.com>" % (i, i)), ("To", "r@example.org"),
                 ("Subject", "Form %d" % i), ("Date", "Tue, %02d Feb 2024 08:%02d:00 +0000" % (1 + i % 27, i % 60)),
                 ("Message-ID", "<f%d@example.com>" % i), ("MIME-Version", "1.0")]
    def set_header(name, value):
        m.headers = [(n, v) for n, v in m.headers if n != name] + [(name, value)]
    if kind == 0:
        raw = sample.encode(codec)
        set_header("Subject", "=?%s?B?%s?=" % (label, base64.b64encode(raw).decode()))
        m.headers.append(("Content-Type", "text/plain; charset=%s" % label))
        m.headers.append(("Content-Transfer-Encoding", "base64"))
        m.body = b64_lines((sample + " %d\n" % i).encode(codec))
    elif kind == 1:
        text = "It’s “quoted” – 5 € %d" % i
        label = ["iso-8859-1", "latin1", "us-ascii"][i % 3]
        set_header("Subject", "=?%s?Q?%s?=" % (label, "".join(
            chr(b) if chr(b).isalnum() and b < 128 else "=%02X" % b for b in text.encode("cp1252"))))
        m.headers.append(("Content-Type", "text/plain; charset=%s" % label))
        m.headers.append(("Content-Transfer-Encoding", "quoted-printable"))
        m.body = quopri.encodestring(text.encode("cp1252") + b"\n").decode("ascii")
        m.known = "windows-1252 under a Latin-1 or ASCII label"
        m.want_subject, m.want_plain = text, text + "\n"
    elif kind == 2:
        m.headers.append(("Content-Type", 'text; charset="iso-8859-1"'))
        m.headers.append(("Content-Transfer-Encoding", "quoted-printable"))
        m.body = quopri.encodestring(("Grüße aus Köln %d\n" % i).encode("latin-1")).decode("ascii")
    elif kind == 3:
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(100, 4000)))
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="pad%d"' % i))
        m.body = ("--pad{i}\nContent-Type: text/plain; charset=utf-8\n\nSee the file.\n--pad{i}\n"
                  "Content-Type: application/octet-stream; name=\"data-{i}.bin\"\nContent-Disposition: attachment; "
                  "filename=\"data-{i}.bin\"\nContent-Transfer-Encoding: base64\n\n{a}\n-- \nsent from my phone\n"
                  "--pad{i}--\n").format(i=i, a=b64_lines(payload) if len(payload) % 3 else b64_lines(payload + b"x"))
    elif kind == 4:
        set_header("From", "=?utf-8?Q?Joe_%d_:)?= <joe%d@example.com>" % (i, i))
        m.headers.append(("Content-Type", "text/plain; charset=us-ascii"))
        m.body = "Smile\n"
    elif kind == 5:
        raw = ("Привет из Москвы %d" % i).encode("iso8859_5")
        cut = [2, 5, 7][i % 3]
        set_header("Subject", "=?ISO-8859-5?B?%s?= =?ISO8859-5?B?%s?=" % (
            base64.b64encode(raw[:cut]).decode(), base64.b64encode(raw[cut:]).decode()))
        m.headers.append(("Content-Type", "text/plain; charset=utf-8"))
        m.body = "x\n"
    elif kind == 6:
        m.headers.append(("Content-Type", "text/plain; charset=utf-8"))
        m.headers.append(("Content-Transfer-Encoding", "8bit"))
        m.body = "東京\u3000\u3000\u3000大阪\u3000 京都 %d\n" % i
    elif kind == 7:
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(10, 900)))
        m.headers.append(("Content-Type", 'multipart/mixed; boundary="nb%d"' % i))
        m.body = ("--nb{i}\nContent-Type: text/plain; charset=utf-8; name=\"note-{i}.txt\"\n\nThe note is the body {i}\n"
                  "--nb{i}\nContent-Type: application/pdf; name=\"r-{i}.pdf\"\nContent-Transfer-Encoding: base64\n\n{a}"
                  "--nb{i}--\n").format(i=i, a=b64_lines(payload))
    else:
        raw = sample.encode(codec)
        set_header("Subject", "=?%s?Q?%s?= =?%s?B?%s?=" % (label, "".join("=%02X" % b for b in raw[:4]), label,
                                                       base64.b64encode(raw[4:]).decode()))
        m.headers.append(("Content-Type", 'text/html; charset="%s"' % label))
        m.body = ("<p>%s</p>\n" % sample).encode(codec).decode("latin-1")
        m.latin1_body = True
    return m


def render(m, crlf):
    lines = []
    for n, v in m.headers:
        lines.append("%s: %s" % (n, v) if not n.startswith("\t") else "\t%s: %s" % (n[1:], v))
    text = "\n".join(lines) + "\n\n" + m.body
    # mboxrd quoting of body lines.
    text = re.sub(r"(?m)^(>*From )", r">\1", text)
    # Bodies made as bytes of another charset are carried in Latin-1 code points.
    data = text.encode("utf-8") if not m.latin1_body else text.encode("latin-1")
    return data.replace(b"\n", b"\r\n") if crlf else data


FROM_LINES = ["From sender@example.com Mon Jan  1 10:00:00 2024", "From - ", "From 1234@xxx",
              "From MAILER-DAEMON Fri Jul  8 12:08:34 2011"]


def write_box(path, messages, crlf):
    nl = b"\r\n" if crlf else b"\n"
    with open(path, "wb") as f:
        for i, m in enumerate(messages):
            f.write(FROM_LINES[i % len(FROM_LINES)].encode() + nl)
            f.write(render(m, crlf))
            if not render(m, crlf).endswith(nl):
                f.write(nl)
            # Some writers leave out the blank line between messages.
            if i % 5:
                f.write(nl)


def engine_json(engine, args):
    run = subprocess.run([engine] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    return json.loads(run.stdout.decode("utf-8", "replace").strip().splitlines()[-1])


def quoted_name(name):
    if any(c in name for c in ',;<>@"'):
        return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return name


def python_addresses(header):
    if header is None:
        return ""
    try:
        out = []
        for a in header.addresses:
            out.append("%s <%s>" % (quoted_name(a.display_name), a.addr_spec) if a.display_name else a.addr_spec)
        return ", ".join(out)
    except Exception:
        return str(header)


def squash(text):
    return " ".join(text.split())


def python_view(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    view = {
        "subject": squash(str(msg["subject"] or "")),
        "from": python_addresses(msg["from"]),
        "to": python_addresses(msg["to"]),
        "date": "",
        "attachments": [],
        "plain": None,
        "from_pairs": [],
    }
    try:
        view["from_pairs"] = [(a.display_name, a.addr_spec.lower()) for a in msg["from"].addresses]
    except Exception:
        pass
    if msg["date"] is not None and msg["date"].datetime is not None:
        d = msg["date"].datetime.astimezone(__import__("datetime").timezone.utc)
        view["date"] = d.strftime("%Y-%m-%dT%H:%M:%SZ")

    def walk(part):
        ctype = part.get_content_type()
        if part.is_multipart() and ctype != "message/rfc822":
            for p in part.get_payload():
                walk(p)
            return
        if ctype == "message/rfc822":
            inner = part.get_payload(0) if isinstance(part.get_payload(), list) else None
            if part.get("Content-Transfer-Encoding", "").lower() in ("base64", "quoted-printable"):
                inner = email.message_from_bytes(part.get_payload(decode=True), policy=email.policy.default)
            subject = str(inner["subject"]) if inner is not None and inner["subject"] else "message"
            view["attachments"].append({"name": subject + ".eml"})
            return
        name = part.get_filename()
        disposition = part.get_content_disposition()
        text = part.get_content_maintype() == "text"
        if disposition == "attachment" or (name and not text):
            data = part.get_payload(decode=True) or b""
            view["attachments"].append({"name": name or "", "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
            return
        if ctype == "text/plain" and view["plain"] is None:
            view["plain"] = part.get_content()

    walk(msg)
    return view


def engine_view(engine, box, record):
    view = {
        "subject": squash(record["Subject"]),
        "from": record["From"],
        "to": record["To"],
        "date": record["Date"],
        "attachments": [],
        "preview": record["Preview"],
    }
    for index, a in enumerate(record["Attachments"]):
        entry = {"name": a["FileName"]}
        if not a["FileName"].endswith(".eml"):
            reply = engine_json(engine, ["extract-attachment", box, record["Id"], str(index)])
            data = base64.b64decode(reply.get("Content", ""))
            entry.update(size=a["Size"], sha256=hashlib.sha256(data).hexdigest())
            if len(data) != a["Size"]:
                entry["size_mismatch"] = len(data)
        view["attachments"].append(entry)
    return view


def csv_rows(folder):
    for root, _, files in os.walk(folder):
        for f in files:
            if f.endswith(".csv"):
                with open(os.path.join(root, f), encoding="utf-8-sig", newline="") as h:
                    return list(csv.reader(h))[1:]
    return []


def files_with(folder, ext):
    out = []
    for root, _, files in os.walk(folder):
        out += [os.path.join(root, f) for f in files if f.endswith(ext)]
    return out


def mailboxes_of(text):
    return [(n, a.lower()) for n, a in email.utils.getaddresses([text])]


def compare_exports(engine, work, name, box, wants, stored):
    """CSV rows and EML files of the mailbox against Python's reading of each message."""
    faults = []
    out = os.path.join(work, name + "-csv")
    shutil.rmtree(out, ignore_errors=True)  # the work folder stays from run to run
    engine_json(engine, ["convert", box, "CSV", out, "all", "--pause-file", "/nonexistent/pause"])
    rows = csv_rows(out)
    if len(rows) != len(wants):
        return ["%s CSV: %d rows for %d messages" % (name, len(rows), len(wants))]
    for i, (row, want) in enumerate(zip(rows, wants)):
        date, sender, subject, names = row[0], row[1], row[4], row[6]
        if squash(subject) != want["subject"]:
            faults.append("%s message %d CSV subject: %r, Python %r" % (name, i, subject, want["subject"]))
        if mailboxes_of(sender) != want["from_pairs"]:
            faults.append("%s message %d CSV sender: %r, Python %r" % (name, i, sender, want["from"]))
        if date != want["date"]:
            faults.append("%s message %d CSV date: %r, Python %r" % (name, i, date, want["date"]))
        named = [a["name"] for a in want["attachments"]]
        if all(named) and names != "; ".join(named):
            faults.append("%s message %d CSV attachments: %r, Python %r" % (name, i, names, named))
    out = os.path.join(work, name + "-eml")
    shutil.rmtree(out, ignore_errors=True)
    engine_json(engine, ["convert", box, "EML", out, "all", "--pause-file", "/nonexistent/pause"])
    copies = sorted(open(f, "rb").read() for f in files_with(out, ".eml"))
    if copies != sorted(stored):
        faults.append("%s EML: the files are not the stored messages (%d files, %d messages)" % (name, len(copies), len(stored)))
    return faults


def compare_send(engine, work, name, box, originals):
    """The messages a send stores in a Thunderbird profile, read back by Python, with and
    without their attachments."""
    faults = []
    for strip in (False, True):
        profile = os.path.join(work, "%s-profile-%s" % (name, "stripped" if strip else "whole"))
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(os.path.join(profile, "Mail", "Local Folders"), exist_ok=True)
        request = {"command": "send", "email_service": "thunderbird", "server": profile, "destination_folder": "Sent",
                   "pst_file_path": box, "send_without_attachments": strip}
        run = subprocess.run([engine, "--json", "-"], input=json.dumps(request).encode(), capture_output=True, timeout=600)
        reply = json.loads(run.stdout.decode("utf-8", "replace").strip().splitlines()[-1])
        if not reply.get("Success"):
            return ["%s send: %r" % (name, reply)]
        # Read as compare_box reads a mailbox: CR LF made LF, one '>' off ">From " lines.
        folder = mailbox.mbox(os.path.join(profile, "Mail", "Local Folders", "Sent"), create=False)
        sent = [re.sub(rb"(?m)^>(>*From )", rb"\1", folder.get_bytes(key).replace(b"\r\n", b"\n"))
                for key in folder.keys()]
        if len(sent) != len(originals):
            return ["%s send: %d stored of %d" % (name, len(sent), len(originals))]
        for i, (copy, original) in enumerate(zip(sent, originals)):
            got, want = python_view(copy), python_view(original)
            if strip:
                want["attachments"] = []
            for field in ("subject", "from", "to", "date", "attachments"):
                if got[field] != want[field]:
                    faults.append("%s message %d sent%s %s: %r, original %r" % (
                        name, i, " without attachments" if strip else "", field, got[field], want[field]))
            if want["plain"] is not None and squash(got["plain"] or "") != squash(want["plain"]):
                faults.append("%s message %d sent%s plain text: %r, original %r" % (
                    name, i, " without attachments" if strip else "", got["plain"], want["plain"]))
    return faults


def compare_box(engine, work, name, messages, crlf):
    box = os.path.join(work, name)
    write_box(box, messages, crlf)
    reply = engine_json(engine, ["extract", box, "root"])
    records = reply["Messages"]
    # Python's own mailbox reader gives the offsets (every line that starts with "From ").
    mb = mailbox.mbox(box, create=False)
    mb._generate_toc()
    offsets = sorted(start for start, _ in mb._toc.values())
    faults = []
    if len(records) != len(messages) or len(offsets) != len(messages):
        return ["%s: %d messages written, engine %d, Python %d" % (name, len(messages), len(records), len(offsets))]
    data = open(box, "rb").read()
    wants, stored, originals = [], [], []
    for i, (m, record, offset) in enumerate(zip(messages, records, offsets)):
        engine_offset = int(record["Id"].split("-")[1])
        if engine_offset != offset:
            faults.append("%s message %d: offset %d, Python %d" % (name, i, engine_offset, offset))
            continue
        end = offsets[i + 1] if i + 1 < len(offsets) else len(data)
        raw = data[data.index(b"\n", offset) + 1:end]
        # The stored message as EML copies it: separator line end dropped, escapes undone.
        nl = b"\r\n" if crlf else b"\n"
        copy = re.sub(rb"(?m)^>(>*From )", rb"\1", raw)
        if copy.endswith(nl + nl):
            copy = copy[:-len(nl)]
        stored.append(copy)
        if crlf:
            raw = raw.replace(b"\r\n", b"\n")
        raw = re.sub(rb"(?m)^>(>*From )", rb"\1", raw)
        originals.append(raw)
        want = python_view(raw)
        if m.known:
            want.update(KNOWN_PYTHON_FAULTS[m.known](m))
            if "from" in KNOWN_PYTHON_FAULTS[m.known](m):
                want["from_pairs"] = mailboxes_of(want["from"])
        wants.append(want)
        got = engine_view(engine, box, record)
        for field in ("subject", "from", "to", "date", "attachments"):
            if got[field] != want[field]:
                faults.append("%s message %d (%s) %s: engine %r, Python %r" %
                              (name, i, m.known or "ordinary", field, got[field], want[field]))
        if want["plain"] is not None:
            start = squash(want["plain"])[:60]
            if not got["preview"].startswith(start):
                faults.append("%s message %d plain text: engine %r, Python %r" % (name, i, got["preview"][:80], start))
    faults += compare_exports(engine, work, name, box, wants, stored)
    faults += compare_send(engine, work, name, box, originals)
    return faults


def main():
    engine, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    # The conversions' checkpoints and logs go to the work folder.
    os.environ["APPDATA"] = os.path.join(work, "appdata")
    rng = random.Random(20240101)
    messages = [make_message(i, rng) for i in range(240)] + [make_form(i, rng) for i in range(90)]
    faults = []
    faults += compare_box(engine, work, "lf.mbox", messages, False)
    faults += compare_box(engine, work, "crlf.mbox", messages[:96] + messages[240:276], True)
    for f in faults[:60]:
        print(f)
    if faults:
        print("%d differences" % len(faults))
        return 1
    print("engine and Python agree on %d messages" % (len(messages) + 96 + 36))
    return 0


if __name__ == "__main__":
    sys.exit(main())
