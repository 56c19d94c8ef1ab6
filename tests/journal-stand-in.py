#!/usr/bin/env python3
"""A stand-in for the systemd journal, in a mount namespace where /run is
the caller's own: runs COMMAND with its standard error on a stream socket at
/run/systemd/journal/stdout, as a service's is, takes the native records it
sends to /run/systemd/journal/socket, and writes them to RECORDS, one a line,
their fields in order, joined by " | ". What the command writes on standard
output goes to OUT, and what on its journal stream to STREAM.

Both sockets are read while the command runs, as the journal reads them: a
datagram socket holds only so many records unread (net.unix.max_dgram_qlen),
and a sender beyond that waits. Each record is written out as it comes, so
that a command cut short leaves what it sent.
Usage: journal-stand-in.py RECORDS OUT STREAM COMMAND... (standard input is
the command's)"""
import os
import select
import signal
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
native.setblocking(False)
stream.setblocking(False)

with open(records_path, 'w', buffering=1) as records, \
        open(stream_path, 'wb', buffering=0) as text, \
        open(out_path, 'wb') as out:
    process = subprocess.Popen(command, stdout=out, stderr=client.fileno())
    client.close()
    # Cut short (by timeout), the command goes too, and what came is kept.
    signal.signal(signal.SIGTERM, lambda *_: (process.kill(), sys.exit(143)))
    sources = [native, stream]
    while True:
        ended = process.poll() is not None
        # Once the command has ended, whatever it sent is queued: take it all.
        ready, _, _ = select.select(sources, [], [], 0 if ended else 0.1)
        for source in ready:
            while True:
                try:
                    chunk = source.recv(1 << 16)
                except BlockingIOError:
                    break
                if source is stream:
                    if not chunk:
                        sources.remove(stream)
                        break
                    text.write(chunk)
                else:
                    # Simple fields only: KEY=VALUE lines (the tools send no
                    # binary ones).
                    records.write(' | '.join(chunk.decode().rstrip('\n').split('\n')) + '\n')
        if ended and not ready:
            break
sys.exit(process.returncode)
