import os
import tempfile
FIXED = os.path.join("/tmp", "qm-fixed")
GOOD = os.path.join(tempfile.gettempdir(), "qm-good")
