"""socketify's WebSocket echo and publish, for the WebSocket benchmark."""

import sys
import time

from socketify import App, OpCode


def open_socket(ws):
    ws.subscribe("bench")
    ws.send("subscribed", OpCode.TEXT)


def message(ws, data, opcode):
    ws.send(data, opcode)


app = App()


def publish(res, req):
    started = time.perf_counter()
    app.publish("bench", "x" * 32, OpCode.TEXT)
    res.end(f'{{"publish_ms": {round((time.perf_counter() - started) * 1000, 3)}}}')


app.ws("/echo", {"message": message})
app.ws("/sub", {"open": open_socket, "message": lambda ws, data, opcode: None})
app.get("/publish", publish)
app.listen(int(sys.argv[2]), lambda config: None)
app.run()
