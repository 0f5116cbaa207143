#!/usr/bin/python3
"""Writes the attachments of an Outlook message file, read with olefile, into a
folder: <n>.bin holds attachment n's data, names.txt its file names in order.
Fails on any defect olefile finds in the compound file."""
import os
import sys

import olefile

msg, out = sys.argv[1], sys.argv[2]
ole = olefile.OleFileIO(msg, raise_defects=olefile.DEFECT_INCORRECT)
storages = sorted({e[0] for e in ole.listdir(streams=True, storages=True) if e[0].startswith("__attach_version1.0_#")})
names = []
for n, storage in enumerate(storages):
    if storage != "__attach_version1.0_#%08X" % n:
        sys.exit("attachment storage %s out of order" % storage)
    data = ole.openstream([storage, "__substg1.0_37010102"]).read()
    with open(os.path.join(out, "%d.bin" % n), "wb") as f:
        f.write(data)
    names.append(ole.openstream([storage, "__substg1.0_3707001F"]).read().decode("utf-16-le"))
with open(os.path.join(out, "names.txt"), "w", encoding="utf-8") as f:
    f.write("".join(name + "\n" for name in names))
