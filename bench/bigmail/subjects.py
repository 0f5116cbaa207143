#!/usr/bin/env python3
"""Python's own mailbox module reading every subject of one MBOX file: the yardstick the
engine's extract is compared with. Prints one JSON line: messages and seconds."""
import json
import mailbox
import sys
import time

start = time.monotonic()
count = 0
box = mailbox.mbox(sys.argv[1], create=False)
for message in box:
    message.get('Subject')
    count += 1
print(json.dumps({'messages': count, 'seconds': time.monotonic() - start}))
