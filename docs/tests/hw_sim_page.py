"""What hw_sim(1) and the README say of the simulated board is what the
programs do: the EXAMPLES session, run on a scratch board, prints what the
page shows; the conflict line the page and the README quote is the library's
own; and the ranger's answer delay they give is the one hw_sim help gives
(from the library's constant), so that none of them is a copy left to rot.

Usage: hw_sim_page.py SOURCE_DIR BIN_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

if len(sys.argv) != 3:
    sys.exit("usage: hw_sim_page.py SOURCE_DIR BIN_DIR")
src, bin_dir = sys.argv[1:]
failures = []


def read(path):
    with open(f"{src}/{path}", encoding="utf-8") as f:
        return f.read()


def roff_text(line):
    return line.replace("\\-", "-").replace("\\e", "\\")


def one_line(text):
    return " ".join(text.split())


page, readme = read("man/hw_sim.1"), read("README.md")
scratch = tempfile.TemporaryDirectory()
env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '')}", HW_SIM_BOARD=f"{scratch.name}/board")
env.pop("HW_SIM_TRACE", None)


def run(command):
    return subprocess.run(command, shell=True, env=env, capture_output=True, text=True, timeout=60)


# The EXAMPLES session: each "$ " line a command, the lines up to the next
# one what it prints.  Its board is the scratch one, whatever it exports.
example = re.search(r"^\.Sh EXAMPLES\n\.Bd -literal[^\n]*\n(.*?)^\.Ed$", page, re.M | re.S)
if not example:
    failures.append("hw_sim(1) has no EXAMPLES session")
else:
    steps = []
    for line in example.group(1).splitlines():
        line = roff_text(line)
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    if not any(command.startswith("hw_sim show") for command, _ in steps):
        failures.append("hw_sim(1) EXAMPLES shows no board")
    for command, shown in steps:
        if command.startswith("export HW_SIM_BOARD="):
            continue
        done = run(command)
        # Its status is no check: hw_range's is the distance.
        if done.stdout.splitlines() != shown or done.stderr:
            failures.append(f"hw_sim(1) EXAMPLES: '{command}' shows {shown}, "
                            f"prints {done.stdout.splitlines()} and {done.stderr.strip()!r}")

# The conflict both documents quote, on a board of its own: an output on a ranger's echo.
env["HW_SIM_BOARD"] = f"{scratch.name}/conflict-board"
run("hw_sim attach ranger 4 5")
said = run("hw_switch 5 1").stderr.strip()
quoted = [roff_text(m) for m in re.findall(r"^\.Dl (wiringPi-sim: \w+: pin \d+ is driven by .*)$", page, re.M)]
if quoted != [said]:
    failures.append(f"hw_sim(1) Pins quotes the conflict as {quoted}, the library says {said!r}")
if f"`{said}`" not in one_line(readme):
    failures.append(f"the README does not quote the conflict as the library says it: {said!r}")

# The answer delay: hw_sim help's, in every sentence of the documents that gives it.
delay = re.search(r"rises (\d+) us after the pulse ends", one_line(run("hw_sim help").stdout))
if not delay:
    failures.append("hw_sim help gives no answer delay")
else:
    for where, text, pattern in (
        ("hw_sim(1)", page, r"at least (\d+) microseconds after the pulse ends"),
        ("the README", readme, r"at least (\d+) µs after the pulse ends"),
        ("the README", readme, r"mostly the (\d+) µs before the echo"),
    ):
        given = re.findall(pattern, one_line(text))
        if given != [delay.group(1)]:
            failures.append(f"{where}: '{pattern}' gives {given}, hw_sim help {delay.group(1)} us")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("ok: hw_sim(1)'s session, the conflict line and the answer delay are the programs'")
