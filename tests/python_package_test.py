"""The pwprotect package against the programs and the C library: blobs open
both ways, refusals carry the programs' lines, named secrets, threads and
fork. Run by ctest with Debian's python3:

    python3 python_package_test.py SITE_DIR PWPROTECT PWUNPROTECT VERSION PYPROJECT

with PWPROTECT_LIBRARY naming the build's library. Each run keeps its keys
and secrets in a folder of its own (XDG_DATA_HOME), set before the package
opens its context.
"""

import os
import subprocess
import sys
import tempfile
import threading
import tomllib
import unittest

SITE, PWPROTECT, PWUNPROTECT, VERSION, PYPROJECT = sys.argv[1:6]
del sys.argv[1:6]
sys.path.insert(0, SITE)

_home = tempfile.TemporaryDirectory(prefix="pwp-python-")
os.environ.update(HOME=_home.name, XDG_DATA_HOME=os.path.join(_home.name, "data"),
                  LANGUAGE="", LC_ALL="C.UTF-8")
os.environ.pop("PWPROTECT_CREDENTIAL", None)

import pwprotect  # noqa: E402
from pwprotect import errors  # noqa: E402


def run(program, data):
    done = subprocess.run([program], input=data, capture_output=True, check=False)
    return done.returncode, done.stdout, done.stderr.decode("utf-8")


class BlobsAcrossTheProgramsAndThePackage(unittest.TestCase):
    TEXTS = ["hunter2", "Grüße €𝄞", "pass word\t1"]

    def test_the_package_opens_what_pwprotect_made_and_the_reverse(self):
        for text in self.TEXTS:
            with self.subTest(text=text):
                status, hex_text, err = run(PWPROTECT, (text + "\n").encode("utf-8"))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(pwprotect.unprotect_text(hex_text.decode("ascii")), text)
                status, out, err = run(PWUNPROTECT, pwprotect.protect_text(text).encode("ascii"))
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.decode("utf-8"), text)

    def test_bytes_with_entropy_and_a_description(self):
        blob = pwprotect.protect(b"\x00secret\xff", entropy=b"app salt", description="db")
        self.assertEqual(pwprotect.unprotect(blob, entropy=b"app salt"), b"\x00secret\xff")
        self.assertEqual(pwprotect.unprotect_verified(blob, entropy=b"app salt"),
                         (b"\x00secret\xff", False))

    def test_wrong_or_missing_entropy_is_refused(self):
        blob = pwprotect.protect(b"secret", entropy=b"right")
        for entropy in (b"wrong", None):
            with self.subTest(entropy=entropy):
                with self.assertRaises(pwprotect.NotOpenedError) as caught:
                    pwprotect.unprotect(blob, entropy=entropy)
                self.assertEqual(caught.exception.code, pwprotect.Code.NOT_OPENED)
                self.assertTrue(caught.exception.message)

    def test_a_refusal_carries_the_line_pwunprotect_prints(self):
        for line in ["zz", "01020304", "AB" * 40]:
            with self.subTest(line=line):
                status, out, err = run(PWUNPROTECT, line.encode("ascii"))
                self.assertEqual((status, out), (2, b""))
                self.assertTrue(err.startswith("pwunprotect: "), err)
                with self.assertRaises(pwprotect.PwprotectError) as caught:
                    pwprotect.unprotect_text(line)
                self.assertEqual(caught.exception.message + "\n", err[len("pwunprotect: "):])
                self.assertEqual(type(caught.exception),
                                 errors.refusal(caught.exception.code, "").__class__)


class Refusals(unittest.TestCase):
    def test_each_code_has_its_class(self):
        for code in pwprotect.Code:
            if code in (pwprotect.Code.OK, pwprotect.Code.NEW_PROTECTION_REQUIRED):
                continue
            with self.subTest(code=code):
                raised = errors.refusal(int(code), "the line", 0)
                self.assertIsNot(type(raised), pwprotect.PwprotectError)
                self.assertEqual((raised.code, raised.message, str(raised)),
                                 (code, "the line", "the line"))
        self.assertEqual(type(errors.refusal(999, "newer")), pwprotect.PwprotectError)

    def test_invalid_arguments_are_value_errors(self):
        with self.assertRaises(ValueError):
            pwprotect.store_secret({"": "no name"}, b"x")
        with self.assertRaises(pwprotect.InvalidArgumentError):
            pwprotect.protect_text(b"\xff not UTF-8")


class NamedSecrets(unittest.TestCase):
    def setUp(self):
        pwprotect.clear_secrets({})

    def test_store_lookup_search_clear(self):
        git = {"protocol": "https", "host": "example.org", "username": "ann"}
        pwprotect.store_secret(git, b"first", label="git")
        pwprotect.store_secret(git, b"second", label="git again")
        pwprotect.store_secret({"service": "db", "username": "app"}, b"db pass", label="db")
        self.assertEqual(pwprotect.lookup_secret({"host": "example.org"}), b"second")
        found = pwprotect.find_secret({"service": "db"})
        self.assertEqual((found.secret, found.info.label, found.info.attributes),
                         (b"db pass", "db", {"service": "db", "username": "app"}))
        self.assertIsNone(pwprotect.lookup_secret({"host": "example.com"}))
        labels = sorted(info.label for info in pwprotect.search_secrets())
        self.assertEqual(labels, ["db", "git again"])
        self.assertNotIn(b"second", repr(pwprotect.search_secrets()).encode("utf-8"))
        self.assertEqual(pwprotect.clear_secrets({"username": "ann"}), 1)
        self.assertEqual(pwprotect.clear_secrets({"username": "ann"}), 0)
        self.assertEqual([i.label for i in pwprotect.search_secrets()], ["db"])

    def test_an_exception_in_the_visitor_is_raised_after_the_call(self):
        pwprotect.store_secret({"name": "x"}, b"x")
        from pwprotect import secrets

        original = secrets._info
        secrets._info = lambda raw: 1 / 0
        try:
            with self.assertRaises(ZeroDivisionError):
                pwprotect.search_secrets()
        finally:
            secrets._info = original


class ThreadsAndFork(unittest.TestCase):
    def test_threads_share_the_context_and_a_forked_child_makes_its_own(self):
        failures = []
        stop = threading.Event()

        def work(n):
            try:
                while not stop.is_set():
                    data = f"thread {n}".encode()
                    blob = pwprotect.protect(data, entropy=b"e")
                    if pwprotect.unprotect(blob, entropy=b"e") != data:
                        failures.append(f"thread {n}: wrong data")
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(f"thread {n}: {e!r}")

        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        try:
            for round_ in range(8):
                pid = os.fork()
                if pid == 0:
                    status = 1
                    try:
                        blob = pwprotect.protect(b"child", entropy=b"c")
                        pwprotect.store_secret({"child": str(round_)}, b"from the child")
                        ok = (pwprotect.unprotect(blob, entropy=b"c") == b"child" and
                              pwprotect.lookup_secret({"child": str(round_)}) == b"from the child")
                        status = 0 if ok else 1
                    finally:
                        os._exit(status)
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0, f"child {round_}")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        self.assertEqual(pwprotect.lookup_secret({"child": "7"}), b"from the child")


class Version(unittest.TestCase):
    def test_package_project_and_library_agree(self):
        with open(PYPROJECT, "rb") as f:
            declared = tomllib.load(f)["project"]["version"]
        self.assertEqual((pwprotect.__version__, declared, pwprotect.library_version()),
                         (VERSION, VERSION, VERSION))


if __name__ == "__main__":
    unittest.main(verbosity=2)
