#!/usr/bin/env python3
"""Runs two engines on the same mailboxes and compares everything they give back.

Called by `run`, which generates the mailboxes. Every case runs once with each engine,
in its own output folder and application-data folder; then the exit codes, the standard
output (replies, with the two output folders' paths made equal), the standard error
(every line but progress lines exactly; progress lines by their first and last line and
their order) and the output trees, file by file and byte for byte, are compared. PDF
files are compared with their creation date and document ID masked, PST files with
their store's record key masked: the first holds the run's time, the second is random
per file. Prints a table of cases and formats; exits 1 on any difference.
"""
import argparse
import concurrent.futures
import itertools
import json
import os
import re
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

FORMATS = ["EML", "EMLX", "MBOX", "MSG", "PST", "PDF", "CSV", "HTML"]
VERBS = ["explore", "extract", "message", "attach"]
COLUMNS = VERBS + FORMATS

# Option sets of `convert` beside the defaults, and the mailboxes each runs on.
OPTION_SETS = [
    ("attachments apart", ["--save-attachments-separately", "true"],
     ["languages", "bulk", "realworld", "varied"]),
    ("no attachments", ["--include-attachments", "false"], ["languages", "bulk", "realworld", "varied"]),
    ("no duplicates", ["--remove-duplicate-messages", "true"], ["bulk", "realworld", "varied"]),
    ("dates 01-05..10-13", ["--date-filter-enabled", "true", "--start-date", "2023-01-05", "--end-date", "2023-10-13"],
     ["languages", "bulk", "realworld", "varied"]),
    ("dates ..01-04", ["--date-filter-enabled", "true", "--start-date", "null", "--end-date", "2023-01-04"],
     ["bulk", "realworld"]),
    ("folder Work", ["--folder-filter-enabled", "true", "--folder-name", "Work"], ["tree"]),
    ("folder inbox", ["--folder-filter-enabled", "true", "--folder-name", "inbox"], ["tree"]),
]
SPLIT_PST = ["--split-resultant-pst", "true", "--max-pst-size", "1"]
SPLIT_PST_MAILBOXES = ["languages", "bulk", "realworld", "varied"]
# Formats whose writers run on several threads: worth a run with one worker.
ONE_WORKER_FORMATS = ["EML", "MSG", "PST", "PDF", "HTML"]
ONE_WORKER_MAILBOXES = ["bulk", "realworld"]
MESSAGE_SAMPLE = 8       # messages per mailbox for extract-message
ATTACHMENT_SAMPLE = 3    # attachments per sampled message for extract-attachment


class Case:
    def __init__(self, row, column, args, out=False, after_env=None, fails=False):
        self.row, self.column, self.args, self.out, self.fails = row, column, args, out, fails
        self.after_env = after_env or {}
        self.runs = {}
        self.problems = []


def engine_env(base, appdata, extra):
    env = {k: v for k, v in base.items() if not k.startswith("TAMLO_")}
    env["APPDATA"] = str(appdata)
    env.update(extra)
    return env


def run_case(case, side, engine, work, base_env, index):
    folder = work / "runs" / side / str(index)
    (folder / "appdata").mkdir(parents=True, exist_ok=True)
    out = folder / "out"
    args = [str(out) if a == "{out}" else a for a in case.args]
    env = engine_env(base_env, folder / "appdata", case.after_env if side == "after" else {})
    p = subprocess.run([engine] + args, cwd=work, env=env, capture_output=True, timeout=600)
    text = lambda b: b.decode("utf-8", "surrogateescape").replace(str(folder), "<run>")
    case.runs[side] = {"rc": p.returncode, "stdout": text(p.stdout), "stderr": text(p.stderr), "out": out}


RUN_NUMBERS = itertools.count()


def run_all(cases, engines, work, jobs):
    base_env = dict(os.environ)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = []
        for case in cases:
            n = next(RUN_NUMBERS)
            for side in ("before", "after"):
                futures.append(pool.submit(run_case, case, side, engines[side], work, base_env, n))
        for f in futures:
            f.result()


# ---- masks for the formats that hold the run's time or a random id ----

def mask_pdf(data):
    data = re.sub(rb"/(CreationDate|ModDate) \(D:[^)]*\)", rb"/\1 (D:masked)", data)
    return re.sub(rb"/ID \[<[0-9a-fA-F]*> ?<[0-9a-fA-F]*>\]", b"/ID [<masked>]", data)


def pst_crc(data):
    # The PST's CRC-32 has no initial or final inversion.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def pst_store_uid(data):
    """The store's record key (property 0x0FF9) and the start of its block."""
    for m in re.finditer(rb"\xF9\x0F\x02\x01", data):
        r = m.start()
        hnid, = struct.unpack_from("<I", data, r + 4)
        if hnid & 0x1F:
            continue
        # The heap-on-node header at the block's start: page map offset, 0xEC, 0xBC.
        s = r - r % 64
        while s >= max(0, r - 8192) and not (data[s + 2] == 0xEC and data[s + 3] == 0xBC):
            s -= 64
        if s < max(0, r - 8192):
            continue
        ibhnpm, = struct.unpack_from("<H", data, s)
        calloc, = struct.unpack_from("<H", data, s + ibhnpm)
        i = (hnid >> 5) - 1
        if not 0 <= i < calloc:
            continue
        a, b = struct.unpack_from("<HH", data, s + ibhnpm + 4 + 2 * i)
        if b - a == 16:
            return bytes(data[s + a:s + b]), s
    return None, None


def pst_block_trailer(data, start):
    for size in range(64, 8192 + 64, 64):
        t = start + size - 16
        if t + 16 > len(data):
            return None
        cb, _sig, crc = struct.unpack_from("<HHI", data, t)
        if cb + 16 <= size < cb + 16 + 64 and pst_crc(data[start:start + cb]) == crc:
            return t
    return None


def mask_pst(data):
    uid, start = pst_store_uid(data)
    if uid is None:
        return data
    trailer = pst_block_trailer(data, start)
    data = bytearray(data.replace(uid, b"\0" * 16))
    if trailer is not None:
        data[trailer + 4:trailer + 8] = b"\0\0\0\0"
    return bytes(data)


MASKS = {".pdf": mask_pdf, ".pst": mask_pst}


# ---- comparison ----

def tree(root):
    """Relative path -> kind ('dir', 'file', 'link') of everything under root."""
    out = {}
    if not root.exists():
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            kind = "link" if p.is_symlink() else "dir" if p.is_dir() else "file"
            out[str(p.relative_to(root))] = kind
    return out


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def compare_trees(a, b, stats):
    """The first difference between two output folders, or None."""
    ta, tb = tree(a), tree(b)
    for rel in sorted(set(ta) | set(tb)):
        if rel not in tb:
            return f"only in before: {a / rel}"
        if rel not in ta:
            return f"only in after: {b / rel}"
        if ta[rel] != tb[rel]:
            return f"{ta[rel]} before, {tb[rel]} after: {rel}"
        if ta[rel] != "file":
            continue
        stats["files"] += 1
        if same_bytes(a / rel, b / rel):
            continue
        mask = MASKS.get(Path(rel).suffix.lower())
        if mask and mask((a / rel).read_bytes()) == mask((b / rel).read_bytes()):
            stats["masked"] += 1
            continue
        return f"files differ: cmp '{a / rel}' '{b / rel}'"
    return None


PROGRESS = re.compile(r"^PROGRESS:(\d+):(\d+):(.*)$")


def split_stderr(text):
    progress, other = [], []
    for line in text.splitlines():
        m = PROGRESS.match(line)
        if m:
            progress.append((int(m.group(1)), int(m.group(2)), m.group(3)))
        else:
            other.append(line)
    return progress, other


def progress_difference(a, b):
    # Which lines come before the last depends on timing (the engine writes one at most
    # every so many milliseconds, the first once the count is done); the last line, the
    # totals and the order do not.
    for name, lines in (("before", a), ("after", b)):
        for (c1, _t1, m1), (c2, _t2, m2) in zip(lines, lines[1:]):
            if m1 == m2 and c2 < c1:
                return f"progress goes back in {name}: {c1} then {c2}"
    if bool(a) != bool(b):
        return "progress lines in one engine only"
    if a and a[-1] != b[-1]:
        return f"last progress line differs: {a[-1]} before, {b[-1]} after"
    if sorted({(t, m) for _c, t, m in a}) != sorted({(t, m) for _c, t, m in b}):
        return "progress totals or texts differ"
    return None


def first_line_difference(a, b):
    la, lb = a.splitlines(), b.splitlines()
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            k = next(j for j in range(min(len(x), len(y)) + 1) if j == min(len(x), len(y)) or x[j] != y[j])
            return f"line {i + 1}, at character {k}: ...{x[max(0, k - 40):k + 60]!r} / ...{y[max(0, k - 40):k + 60]!r}"
    return f"{len(la)} lines before, {len(lb)} after"


def compare_case(case, stats):
    a, b = case.runs["before"], case.runs["after"]
    if a["rc"] != b["rc"]:
        case.problems.append(f"exit code {a['rc']} before, {b['rc']} after")
    if a["stdout"] != b["stdout"]:
        case.problems.append("reply differs: " + first_line_difference(a["stdout"], b["stdout"]))
    pa, oa = split_stderr(a["stderr"])
    pb, ob = split_stderr(b["stderr"])
    if oa != ob:
        case.problems.append("stderr differs: " + first_line_difference("\n".join(oa), "\n".join(ob)))
    p = progress_difference(pa, pb)
    if p:
        case.problems.append(p)
    if case.out:
        d = compare_trees(a["out"], b["out"], stats)
        if d:
            case.problems.append(d)


def reply(case, side="before"):
    lines = case.runs[side]["stdout"].strip().splitlines()
    try:
        return json.loads(lines[-1]) if lines else {}
    except json.JSONDecodeError:
        return {}


def folder_ids(nodes):
    for n in nodes:
        yield n["Id"]
        yield from folder_ids(n.get("SubFolders", []))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("work", type=Path, help="folder holding mail/ (the mailboxes); runs/ is made beside it")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("SAME_OUTPUTS_JOBS", "6")))
    opts = ap.parse_args()
    engines = {"before": opts.before, "after": opts.after}
    work = opts.work
    boxes = {p.stem: p for p in sorted((work / "mail").glob("*.mbox"))}
    boxes["tree"] = work / "mail" / "tree" / "tree.mbox"
    started = time.monotonic()

    # Explore and extract first: their replies name the folders and the messages to sample.
    cases = [Case(name, "explore", ["explore", str(path)]) for name, path in boxes.items()]
    run_all(cases, engines, work, opts.jobs)
    extracts = []
    for c in cases:
        path = boxes[c.row]
        for fid in folder_ids(reply(c).get("Folders", [])):
            extracts.append(Case(c.row, "extract", ["extract", str(path), fid]))
    run_all(extracts, engines, work, opts.jobs)
    cases += extracts

    later = []
    samples = {}
    for name, path in boxes.items():
        records = [m for c in extracts if c.row == name for m in reply(c).get("Messages", [])]
        with_files = [m for m in records if m.get("Attachments")]
        step = max(1, len(records) // MESSAGE_SAMPLE)
        picked = {m["Id"]: m for m in with_files[:MESSAGE_SAMPLE // 2] + records[::step][:MESSAGE_SAMPLE]}
        for m in picked.values():
            later.append(Case(name, "message", ["extract-message", str(path), m["Id"]]))
            n = len(m.get("Attachments", []))
            for i in list(range(min(n, ATTACHMENT_SAMPLE))) + [n]:  # the last one is out of range
                later.append(Case(name, "attach", ["extract-attachment", str(path), m["Id"], str(i)], fails=i == n))
        later.append(Case(name, "message", ["extract-message", str(path), "0-0-no-such-folder"], fails=True))
        samples[name] = with_files[0]["Id"] if with_files else records[len(records) // 2]["Id"] if records else None

    def convert(row, name, fmt, message="all", extra=(), after_env=None):
        return Case(row, fmt, ["convert", str(boxes[name]), fmt, "{out}", message, "--pause-file",
                               str(work / "no-pause")] + list(extra), out=True, after_env=after_env)

    for name in boxes:
        later += [convert(name, name, f) for f in FORMATS]
    for label, extra, names in OPTION_SETS:
        for name in names:
            later += [convert(f"{name}, {label}", name, f, extra=extra) for f in FORMATS]
    for name in SPLIT_PST_MAILBOXES:
        later.append(convert(f"{name}, PST parts of 1 MiB", name, "PST", extra=SPLIT_PST))
    for name in ("bulk", "tree", "realworld"):
        if samples.get(name):
            later += [convert(f"{name}, one message", name, f, message=samples[name]) for f in FORMATS]
    one = {"TAMLO_WORKERS": "1"}
    for name in ONE_WORKER_MAILBOXES:
        row = f"{name}, after with TAMLO_WORKERS=1"
        later.append(Case(row, "extract", ["extract", str(boxes[name]), "root"], after_env=one))
        later += [convert(row, name, f, after_env=one) for f in ONE_WORKER_FORMATS]
    # The longest runs first, so that they do not end the batch alone.
    later.sort(key=lambda c: c.column != "PDF")
    run_all(later, engines, work, opts.jobs)
    cases += later

    stats = {"files": 0, "masked": 0}
    for c in cases:
        compare_case(c, stats)

    # The table: one row per mailbox and option set, one column per verb and format.
    rows = []
    cells = {}
    for c in cases:
        if c.row not in rows:
            rows.append(c.row)
        key = (c.row, c.column)
        cells[key] = "DIFF" if c.problems or cells.get(key) == "DIFF" else "same"
    width = max(len(r) for r in rows)
    print("case".ljust(width) + "".join(f" {col:>7}" for col in COLUMNS))
    for r in rows:
        print(r.ljust(width) + "".join(f" {cells.get((r, col), '-'):>7}" for col in COLUMNS))
    runs = len(cases)
    differing = [c for c in cases if c.problems]
    # A run that fails the same way with both engines is the same behaviour, but shows
    # nothing about the outputs: name the ones not meant to fail.
    failed = [c for c in cases if not c.fails and (c.runs["before"]["rc"] != 0 or (
        reply(c).get("Success") is False and not reply(c).get("PartialSuccess")))]
    for c in failed:
        print(f"note: failed with the engine before (exit {c.runs['before']['rc']}): {c.row} / {c.column}: "
              f"{c.runs['before']['stdout'].strip()[-200:]}")
    wrong = [c for c in cases if c.fails and c.runs["before"]["rc"] == 0]
    for c in wrong:
        print(f"note: meant to fail, succeeded with the engine before: {c.row} / {c.column}")
    empty = [c for c in cases if c.out and reply(c).get("TotalConverted") == 0]
    if empty:
        print(f"note: {len(empty)} conversions converted no message: " +
              ", ".join(sorted({f"{c.row} / {c.column}" for c in empty})[:10]))
    print(f"\n{runs} runs of each engine, {stats['files']} output files compared "
          f"({stats['masked']} equal once the PDF date and ID or the PST store key are masked), "
          f"{time.monotonic() - started:.0f} s")
    if not differing:
        print("all same")
        return 0
    print(f"\n{len(differing)} of {runs} runs differ; the first:")
    c = differing[0]
    print(f"  {c.row} / {c.column}: {' '.join(c.args)}")
    for p in c.problems:
        print(f"    {p}")
    for c in differing[1:6]:
        print(f"  also {c.row} / {c.column}: {c.problems[0]}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
