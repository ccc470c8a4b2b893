#!/usr/bin/env python3
# tools/log.sh, the README's way to read the launcher's GBK log: the whole
# log at once, and with -f each line as it is written (the writer still
# running), across a rotation of the log.
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '../..')
SCRIPT = os.path.join(SOURCE, 'tools/log.sh')
LINES = ['启动器 开始', '游戏目录 D:\\Games\\Wcx\\', '第三行 after the rotation']


class LogFollow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix='qm-log-')
        self.log = os.path.join(self.dir.name, 'qm_0.log')

    def tearDown(self):
        self.dir.cleanup()

    def append(self, path, text):
        with open(path, 'ab') as f:
            f.write((text + '\r\n').encode('gbk'))

    def test_whole_log(self):
        for line in LINES:
            self.append(self.log, line)
        r = subprocess.run(['bash', SCRIPT, self.log], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode('utf-8'), ''.join(line + '\r\n' for line in LINES))

    def test_follow_shows_each_line_as_it_comes(self):
        self.append(self.log, LINES[0])
        p = subprocess.Popen(['bash', SCRIPT, '-f', self.log], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        got = queue.Queue()
        threading.Thread(target=lambda: [got.put(l) for l in iter(p.stdout.readline, b'')], daemon=True).start()

        def next_line():
            try:
                return got.get(timeout=30).decode('utf-8')
            except queue.Empty:
                self.fail('no line within 30 s while the log is followed')
        try:
            self.assertEqual(next_line(), LINES[0] + '\r\n')
            self.append(self.log, LINES[1])
            self.assertEqual(next_line(), LINES[1] + '\r\n')
            # The launcher's rotation: qm_0.log becomes qm_1.log and a new
            # qm_0.log begins.
            os.rename(self.log, os.path.join(self.dir.name, 'qm_1.log'))
            self.append(self.log, LINES[2])
            self.assertEqual(next_line(), LINES[2] + '\r\n')
            self.assertIsNone(p.poll(), 'the follow ended by itself')
        finally:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=30)
            p.stdout.close()


if __name__ == '__main__':
    unittest.main()
