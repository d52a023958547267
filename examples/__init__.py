"""The korvel demo: an HTTP/1.1 and WebSocket server and a small client."""
