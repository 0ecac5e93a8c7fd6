#!/usr/bin/env python3
"""One restore through a running agent's control API, as the page starts it.

    restore-command.py PARENT

Restores into a new folder under PARENT (so each run's record is told apart
by its destination), waits until the agent reports it finished, and exits 1
when a file failed. The control address and token come from VQ_CONTROL_URL
and VQ_CONTROL_TOKEN, never from the command line.
"""
import json
import os
import sys
import tempfile
import time
import urllib.request

base, token = os.environ["VQ_CONTROL_URL"], os.environ["VQ_CONTROL_TOKEN"]


def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"X-VQ-Token": token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as answer:
        return json.load(answer)


dest = tempfile.mkdtemp(dir=sys.argv[1])
call("POST", "/api/restore", {"path": dest})
while True:
    record = call("GET", "/api/state")["restore"]
    if record["dest"] == dest and record["finished"]:
        break
    time.sleep(0.02)
if record["failed"] or record["last_error"] or record["done"] == 0:
    sys.exit("restore failed: %d done, %d failed, %s" % (record["done"], record["failed"], record["last_error"]))
