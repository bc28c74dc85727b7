"""A fake chat-completions endpoint (the DeepSeek-compatible API) over real
HTTPS on 127.0.0.1, for the portal's assistant.

    chat = FakeChat(ca)                  # ca: tlsca.TestCA
    chat.url                             # https://127.0.0.1:PORT/chat/completions
    chat.answer("text")                  # 200 {"choices":[{"message":{"content": text}}]}
    chat.fail(500, "overloaded")         # status with {"error":{"message": ...}}
    chat.stall()                         # hold requests until close()/answer()
    chat.seen()                          # [(headers dict lower-case, body dict)]
"""

import http.server
import json
import socketserver
import threading


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeChat:
    def __init__(self, ca):
        self._lock = threading.Lock()
        self._requests = []
        self._mode = ("answer", 200, "好的")
        self._release = threading.Event()
        self._httpd = _Server(("127.0.0.1", 0), self._handler_class())
        self._httpd.socket = ca.server_context().wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self.url = "https://127.0.0.1:%d/chat/completions" % self.port
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, text):
        with self._lock:
            self._mode = ("answer", 200, text)
        self._release.set()

    def fail(self, status, message):
        with self._lock:
            self._mode = ("fail", status, message)
        self._release.set()

    def stall(self):
        with self._lock:
            self._mode = ("stall", 0, "")
        self._release.clear()

    def seen(self):
        with self._lock:
            return list(self._requests)

    def close(self):
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def _handler_class(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                with fake._lock:
                    fake._requests.append(({k.lower(): v for k, v in self.headers.items()}, body, self.path))
                    mode = fake._mode
                if mode[0] == "stall":
                    fake._release.wait(120)
                    return  # the client has given up; answer nothing
                if mode[0] == "answer":
                    status = 200
                    out = {"id": "x", "object": "chat.completion", "model": (body or {}).get("model"),
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": mode[2]},
                                        "finish_reason": "stop"}]}
                else:
                    status = mode[1]
                    out = {"error": {"message": mode[2], "type": "server_error"}}
                data = json.dumps(out).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler
