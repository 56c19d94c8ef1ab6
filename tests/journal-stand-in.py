#!/usr/bin/env python3
"""A stand-in for the systemd journal, in a mount namespace where /run is
the caller's own: runs COMMAND with its standard error on a stream socket at
/run/systemd/journal/stdout, as a service's is, takes the native records it
sends to /run/systemd/journal/socket, and writes them to RECORDS, one a line,
their fields in order, joined by " | ". What the command writes on standard
output goes to OUT, and what on its journal stream to STREAM.
Usage: journal-stand-in.py RECORDS OUT STREAM COMMAND... (standard input is
the command's)"""
import os
import socket
import subprocess
import sys

records_path, out_path, stream_path, *command = sys.argv[1:]
folder = '/run/systemd/journal'
os.makedirs(folder, exist_ok=True)
for name in ('socket', 'stdout'):
    if os.path.exists(folder + '/' + name):
        os.unlink(folder + '/' + name)
native = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
native.bind(folder + '/socket')
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(folder + '/stdout')
listener.listen(1)
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.connect(folder + '/stdout')
stream, _ = listener.accept()

with open(out_path, 'wb') as out:
    status = subprocess.call(command, stdout=out, stderr=client.fileno())
client.close()

native.setblocking(False)
with open(records_path, 'w') as records:
    while True:
        try:
            record = native.recv(1 << 16)
        except BlockingIOError:
            break
        # Simple fields only: KEY=VALUE lines (the tools send no binary ones).
        records.write(' | '.join(record.decode().rstrip('\n').split('\n')) + '\n')
with open(stream_path, 'wb') as text:
    while True:
        chunk = stream.recv(1 << 16)
        if not chunk:
            break
        text.write(chunk)
sys.exit(status)
