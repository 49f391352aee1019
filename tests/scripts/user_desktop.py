#!/usr/bin/env python3
"""The user's running desktop as the headless checks find it, in the user's runtime folder: the
control socket of the user's keyring daemon ({runtime}/keyring/control), and a running Tavro's
single-instance lock ({runtime}/inc.qorv.tavro.lock, held) and socket (inc.qorv.tavro.sock). Prints
"ready" once all three are in place; whatever connects to either socket is written down at once, one
line naming the socket ("keyring", "instance") in CONTACTS, and sent away. Runs until it is ended.
  user_desktop.py RUNTIME CONTACTS
"""
import fcntl
import os
import select
import signal
import socket
import sys

runtime, contacts = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def listen(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    return server


os.mkdir(os.path.join(runtime, "keyring"), 0o700)
keyring = listen(os.path.join(runtime, "keyring", "control"))
lock = os.open(os.path.join(runtime, "inc.qorv.tavro.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
instance = listen(os.path.join(runtime, "inc.qorv.tavro.sock"))
names = {keyring: "keyring", instance: "instance"}
print("ready", flush=True)
while True:
    readable, _, _ = select.select(list(names), [], [])
    for server in readable:
        connection, _ = server.accept()
        connection.close()
        with open(contacts, "a") as log:
            log.write(names[server] + "\n")
