"""A fake SMTP server on 127.0.0.1 with STARTTLS (certificate from a
tlsca.TestCA), for the cloud's sign-in mail.

    smtp = FakeSmtp(ca)              # ca: tlsca.TestCA
    smtp.url                         # smtp://127.0.0.1:PORT
    smtp.refuse()                    # answer MAIL FROM with 451 (a temporary failure)
    smtp.accept()                    # take mail again (the default)
    smtp.messages()                  # [(mail_from, [rcpt, ...], text)] delivered so far
    smtp.attempts()                  # MAIL FROM commands seen, refused ones included
    smtp.close()

Only what the client under test speaks: EHLO/HELO, STARTTLS, MAIL, RCPT,
DATA, RSET, NOOP, QUIT. Mail before STARTTLS is refused, as a server that
requires TLS would.
"""

import socket
import threading


class FakeSmtp:
    def __init__(self, ca):
        self._tls = ca.server_context()
        self._lock = threading.Lock()
        self._refusing = False
        self._messages = []
        self._attempts = 0
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.url = "smtp://127.0.0.1:%d" % self.port
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def refuse(self):
        with self._lock:
            self._refusing = True

    def accept(self):
        with self._lock:
            self._refusing = False

    def messages(self):
        with self._lock:
            return list(self._messages)

    def attempts(self):
        with self._lock:
            return self._attempts

    def close(self):
        self._closed = True
        self._listener.close()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        stream = _Lines(conn)
        try:
            stream.send("220 fake-smtp ESMTP")
            tls, sender, rcpts = False, None, []
            while True:
                line = stream.line()
                if line is None:
                    return
                verb = line.split(" ", 1)[0].upper()
                if verb in ("EHLO", "HELO"):
                    stream.send("250-fake-smtp" if verb == "EHLO" else "250 fake-smtp")
                    if verb == "EHLO":
                        stream.send("250-8BITMIME" if tls else "250-STARTTLS")
                        stream.send("250 SIZE 1048576")
                elif verb == "STARTTLS" and not tls:
                    stream.send("220 ready for TLS")
                    stream = _Lines(self._tls.wrap_socket(stream.sock, server_side=True))
                    tls = True
                elif verb == "MAIL":
                    with self._lock:
                        self._attempts += 1
                        refusing = self._refusing
                    if not tls:
                        stream.send("530 5.7.0 must issue a STARTTLS command first")
                    elif refusing:
                        stream.send("451 4.3.0 try again later")
                    else:
                        sender, rcpts = _address(line), []
                        stream.send("250 ok")
                elif verb == "RCPT" and sender is not None:
                    rcpts.append(_address(line))
                    stream.send("250 ok")
                elif verb == "DATA" and rcpts:
                    stream.send("354 end with <CRLF>.<CRLF>")
                    lines = []
                    while True:
                        data = stream.line()
                        if data is None:
                            return
                        if data == ".":
                            break
                        lines.append(data[1:] if data.startswith(".") else data)
                    with self._lock:
                        self._messages.append((sender, rcpts, "\r\n".join(lines)))
                    sender, rcpts = None, []
                    stream.send("250 queued")
                elif verb in ("RSET", "NOOP"):
                    sender, rcpts = (None, []) if verb == "RSET" else (sender, rcpts)
                    stream.send("250 ok")
                elif verb == "QUIT":
                    stream.send("221 bye")
                    return
                else:
                    stream.send("503 bad sequence of commands")
        except OSError:
            return
        finally:
            conn.close()


def _address(line):
    start, end = line.find("<"), line.find(">")
    return line[start + 1:end] if 0 <= start < end else ""


class _Lines:
    """CRLF lines over a socket (plain or TLS)."""

    def __init__(self, sock):
        self.sock = sock
        self._buffer = b""

    def line(self):
        while b"\r\n" not in self._buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
