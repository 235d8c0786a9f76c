#!/usr/bin/env python3
"""A network label printer for the end-to-end tests: listens on ADDRESS:PORT (inside the
test's namespace), takes one connection after another, answers ~HS with the status the file
FOLDER/mode names when the connection is taken ("ready" or "paperout"), and writes each
connection's bytes to FOLDER/N.bin once the tool closes it (N from 1). Prints "ready" when
listening."""
import os
import socket
import sys

STATUS = {
    "ready": "\x02030,0,0,0245,000,0,0,0,000,0,0,0\x03\r\n\x02001,0,0,0,1,2,4,0,00000000,1,000\x03\r\n\x021234,0\x03\r\n",
    "paperout": "\x02030,1,0,0245,000,0,0,0,000,0,0,0\x03\r\n\x02001,0,0,0,1,2,4,0,00000000,1,000\x03\r\n\x021234,0\x03\r\n",
}


def main():
    address, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(8)
    print("ready", flush=True)
    count = 0
    while True:
        connection, _ = listener.accept()
        try:
            with open(os.path.join(folder, "mode")) as f:
                mode = f.read().strip()
        except OSError:
            mode = "ready"
        received = b""
        answered = False
        connection.settimeout(30)
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
                if not answered and b"~HS" in received:
                    connection.sendall(STATUS.get(mode, STATUS["ready"]).encode("latin-1"))
                    answered = True
        except OSError:
            pass
        connection.close()
        count += 1
        path = os.path.join(folder, "%d.bin" % count)
        with open(path + ".part", "wb") as f:
            f.write(received)
        os.rename(path + ".part", path)


if __name__ == "__main__":
    main()
