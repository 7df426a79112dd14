"""The layering check (scripts/check_layers.py) on small planted trees: a
clean tree passes, and every kind of breach is found and named."""
import os
import subprocess
import sys

import pytest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "scripts", "check_layers.py")

# A tree that keeps every rule, including the forms that must not be taken
# for breaches (own folder, lower layers, relative paths, tests, comments,
# strings, the seam itself).
CLEAN = {
    "common/sys_seam.h": "#pragma once\n",
    "common/sys_seam.cpp": '#include "sys_seam.h"\nint f() { return std::system("x") + (popen("y", "r") != 0); }\n',
    "common/shm_ring.h": "#pragma once\n",
    "linkhub/state/state.h": '#include "shm_ring.h"\n',
    "linkhub/log/elog.h": "#pragma once\n",
    "linkhub/net/mg.h": "#pragma once\n",
    "linkhub/links/usart_send.h": '#include "state/state.h"\n',
    "linkhub/links/usart_send.cpp": ('#include "links/usart_send.h"\n#include "log/elog.h"\n'
                                     "// clock_gettime(CLOCK_MONOTONIC) is the seam's job\n"
                                     'const char* s = "popen(";\nint x = sys::system_time(1) + obj.system(2);\n'),
    "linkhub/links/tests/send_capture.h": '#include "links/usart_send.h"\n',
    "linkhub/command/command.h": '#include "state/state.h"\n',
    "linkhub/command/dev.cpp": '#include "command.h"\n#include "links/usart_send.h"\n#include "sys_seam.h"\n',
    "linkhub/command/tests/dev_test.cpp": ('#include "command.h"\n#include "links/tests/send_capture.h"\n'
                                           'void t() { std::system("rm -rf x"); }\n'),
    "linkhub/web/web_api.cpp": '#include "links/usart_send.h"\n#include "net/mg.h"\n#include "wifi/wifi_settings.h"\n',
    "linkhub/wifi/wifi_settings.h": '#include "state/state.h"\n',
    "linkhub/wifi/wifi_settings.cpp": '#include "wifi_settings.h"\n#include "log/elog.h"\n#include "wifi_control.h"\n',
    "svclib/wifi_control.h": "#pragma once\n",
    "linkhub/core/startup.cpp": ('#include "command/command.h"\n#include "web/web_api.h"\n'
                                 '#include "state/state.h"\n'),
    "linkhub/core/tests/config_test.cpp": '#include "../../links/tests/send_capture.h"\n',
    "linkhub/web/web_api.h": "#pragma once\n",
    "app/shell.cpp": '#include "sys_seam.h"\nint run() { return sys::run_command("x"); }\n',
    "app/main.cpp": '#include "sys_seam.h"\nint main() { sys::use_real_system(); }\n',
    "svclib/tests/probe.cpp": 'int main(int, char**) { sys::use_system(&sys::real_system()); }\n',
    "common/tests/sys_seam_test.cpp": 'void t() { sys::use_real_system(); }\n',
}

# Each breach: the file planted (added to or replacing CLEAN's) and what
# the report must name.
BREACHES = [
    ("links include command", "linkhub/links/usart_send.cpp", '#include "command/command.h"\n', "links (layer 1)"),
    ("state includes links", "linkhub/state/state.cpp", '#include "links/usart_send.h"\n', "state (layer 0)"),
    ("sibling layers", "linkhub/web/web_api.cpp", '#include "command/command.h"\n', "from command"),
    ("wifi beside links", "linkhub/wifi/wifi_settings.cpp", '#include "links/usart_send.h"\n', "from links"),
    ("wifi includes web", "linkhub/wifi/wifi_settings.cpp", '#include "web/web_api.h"\n', "wifi (layer 1)"),
    ("command includes core", "linkhub/command/dev.cpp", '#include "core/startup.h"\n', "from core"),
    ("relative path upwards", "linkhub/links/push.cpp", '#include "../web/web_api.h"\n', "from web"),
    ("plain name of a higher folder", "linkhub/links/push.cpp", '#include "command.h"\n', "from command"),
    ("a test reaching up", "linkhub/links/tests/push_test.cpp", '#include "web/web_api.h"\n', "from web"),
    ("common includes linkhub", "common/shm_ring.cpp", '#include "state/state.h"\n', "common includes"),
    ("raw popen in app", "app/net_check.cpp", 'FILE* f = popen("x", "r");\n', "raw popen()"),
    ("raw system in linkhub", "linkhub/core/startup.cpp", 'void f() { std::system("reboot"); }\n', "raw system()"),
    ("raw clock_gettime", "linkhub/links/usart_send.cpp", "void f() { ::clock_gettime(CLOCK_MONOTONIC, &t); }\n",
     "raw clock_gettime()"),
    ("raw popen in svclib", "svclib/power.cpp", "void f() { popen (cmd, \"r\"); }\n", "raw popen()"),
    ("a test installs the real back-end", "linkhub/web/tests/mount_test.cpp",
     "TEST(M, Q) { sys::use_real_system(); }\n", "real system back-end installed"),
    ("a library installs the real back-end", "linkhub/core/startup.cpp",
     "void init() { sys::use_system( &real_system() ); }\n", "real system back-end installed"),
]


def plant(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


def test_clean_tree_and_the_real_tree_pass(tmp_path):
    plant(tmp_path, CLEAN)
    r = run(tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    r = run(TOP)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("name,rel,text,named", BREACHES, ids=[b[0] for b in BREACHES])
def test_each_breach_fails_the_check(tmp_path, name, rel, text, named):
    files = dict(CLEAN)
    files[rel] = text
    plant(tmp_path, files)
    r = run(tmp_path)
    assert r.returncode == 1, name
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith(rel + ":"), r.stdout
    assert named in lines[0], r.stdout
