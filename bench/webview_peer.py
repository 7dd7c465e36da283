#!/usr/bin/python3
# The peer of the start-up benchmark: the demo backend in a window of Debian's python3-webview
# (GTK 3 and WebKitGTK). As the shell does, it starts node first and, while the window starts,
# waits for the backend's "QEL_READY <url>" line, then loads that address. At its end the backend
# reads end of file and ends too.   webview_peer.py <node> <backend.mjs>
import subprocess
import sys

import webview

backend = subprocess.Popen(sys.argv[1:3], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
window = webview.create_window('QEL AI', html='', width=1360, height=880)


def load_when_ready():
    for line in backend.stdout:
        text = line.decode('utf-8', 'replace').strip()
        if text.startswith('QEL_READY '):
            window.load_url(text[len('QEL_READY '):].strip())
            return


webview.start(load_when_ready, gui='gtk')
