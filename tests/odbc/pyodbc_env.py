"""The bundled test server on an ephemeral port with a private ODBC configuration,
shared by the pyodbc tests."""
import os
import subprocess
import tempfile
import time


class TestServer:
    """A directory of its own for odbcinst.ini and odbc.ini (unixODBC is pointed at it),
    and the test server started with `args` once `start` is called."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["ODBCSYSINI"] = self.dir.name
        os.environ["ODBCINI"] = self.path("odbc.ini")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def start(self, server, args):
        port_file = self.path("port")
        self.proc = subprocess.Popen([server, "--port", "0", "--port-file", port_file] + args)
        for _ in range(300):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                with open(port_file) as f:
                    self.port = int(f.read())
                return
            time.sleep(0.05)
        raise RuntimeError("the test server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.dir.cleanup()
