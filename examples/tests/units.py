"""The example units as systemd reads them, and their commands as systemd
would run them on the simulated board.

systemd-analyze verify finds no error and no warning in any of them.  Then,
for either polarity of the light, a boot: the units enabled for
multi-user.target start, each after what it is ordered after, their
ExecStart= lines run with their environment, the one settings file
(EnvironmentFile=) as a user edits it, as systemd expands them; the timer
then starts the service, which starts first what it wants and is not yet
active.  After the boot unit the pins are in their safe state (the light at
the settings file's off level), the Home
Assistant switch's state command reads the light as off and leaves its pin
as it was, the service logs a reading, and the boot unit, done once, leaves
a light switched on as it is however often the service runs.

Usage: units.py BIN_DIR EXAMPLES_DIR HOME_ASSISTANT_YAML SYSTEMD_ANALYZE
"""
import os
import shutil
import subprocess
import sys
import tempfile

from board import (Board, command_line, environment, ha_command, ha_config, ha_switch_on, parse, values,
                   verify_units, words)

bin_dir, examples, ha_yaml, analyze = (os.path.abspath(a) for a in sys.argv[1:5])
UNITS = ("hw-pins.service", "hw-range.service", "hw-range.timer")
# Where the service's install steps put the script and the settings file.
SCRIPT, SETTINGS = "/usr/local/bin/hw-distance", "/etc/default/hw-tools"
POLARITY = "HW_LIGHT_OFF=0"


def program(name, tools):
    """Where systemd finds an ExecStart= program: a bare name in its search
    path, where the package (/usr/bin) or cmake --install (/usr/local/bin)
    put the tools; the installed script; nothing else is expected."""
    if name == SCRIPT:
        return os.path.join(examples, "distance.sh")
    assert "/" not in name, f"ExecStart= runs {name}, which no example installs"
    path = shutil.which(name, path=tools)
    assert path, f"ExecStart= runs {name}, not one of the tools"
    return path


class Systemd:
    """The start jobs of the units above, as systemd orders them."""

    def __init__(self, units, files, board):
        self.units, self.files, self.board, self.active, self.journal = units, files, board, set(), {}

    def start(self, name):
        unit = self.units[name]
        if name in self.active:
            return
        for dep in words(unit, "Unit", "Wants") + words(unit, "Unit", "Requires"):
            # Without an order between them, systemd starts both at once.
            assert dep in words(unit, "Unit", "After") or name in words(self.units[dep], "Unit", "Before"), \
                f"{name} wants {dep} but is not ordered after it"
            self.start(dep)
        env = environment(unit, self.files)
        run_env = dict(env, HW_SIM_BOARD=self.board.env["HW_SIM_BOARD"],
                       PATH=self.board.env["PATH"].split(os.pathsep)[0] + ":/usr/sbin:/usr/bin:/sbin:/bin")
        for line in values(unit, "Service", "ExecStart"):
            argv = command_line(line, env)
            argv[0] = program(argv[0], run_env["PATH"])
            done = subprocess.run(argv, env=run_env, capture_output=True, text=True, check=False, timeout=30)
            assert done.returncode == 0 and not done.stderr, (name, line, done)
            quiet = values(unit, "Service", "StandardOutput") == ["null"]
            self.journal.setdefault(name, []).append("" if quiet else done.stdout)
        # A oneshot is active after it ran only with RemainAfterExit=yes;
        # else the next start runs it again.
        if values(unit, "Service", "Type") != ["oneshot"] or values(unit, "Service", "RemainAfterExit") == ["yes"]:
            self.active.add(name)

    def boot(self):
        for name, unit in self.units.items():
            if "multi-user.target" in words(unit, "Install", "WantedBy"):
                self.start(name)


texts = {}
for name in UNITS + ("hw-tools.env",):
    with open(os.path.join(examples, name), encoding="utf-8") as f:
        texts[name] = f.read()
assert values(parse(texts["hw-range.service"]), "Service", "ExecStart") == [SCRIPT], texts["hw-range.service"]
assert texts["hw-tools.env"].count(f"\n{POLARITY}\n") == 1, f"hw-tools.env: no line {POLARITY}"
# Every unit that runs a tool takes its pins from the one settings file.
for name in ("hw-pins.service", "hw-range.service"):
    assert values(parse(texts[name]), "Service", "EnvironmentFile") == [SETTINGS], name
    assert not values(parse(texts[name]), "Service", "Environment"), f"{name}: settings of its own"

# The copies' ExecStart= name the programs these tests run.
copies = {}
for name in UNITS:
    unit = parse(texts[name])
    lines = []
    for line in texts[name].splitlines():
        if line.startswith("ExecStart="):
            argv = command_line(line[len("ExecStart="):], environment(unit, {SETTINGS: texts["hw-tools.env"]}))
            line = line.replace(f"={argv[0]}", "=" + program(argv[0], bin_dir), 1)
        lines.append(line + "\n")
    copies[name] = "".join(lines)
verify_units(analyze, copies, UNITS)
print(f"ok: {', '.join(UNITS)} verify clean")

sensor, high_switch, low_switch = ha_config(ha_yaml)
# (the settings file's polarity line, the switch for it, the level that is off)
for polarity, switch, off in ((POLARITY, high_switch, 0), ("HW_LIGHT_OFF=1", low_switch, 1)):
    units = {name: parse(texts[name]) for name in UNITS}
    files = {SETTINGS: texts["hw-tools.env"].replace(f"\n{POLARITY}\n", f"\n{polarity}\n")}
    with tempfile.TemporaryDirectory() as tmp:
        board = Board(bin_dir, tmp)
        board.run("hw_sim clock virtual && hw_sim attach ranger 4 5 distance 120 && hw_sim attach light 1"
                  " && hw_sim set 5 mode output")
        systemd = Systemd(units, files, board)
        systemd.boot()
        assert systemd.journal == {"hw-pins.service": ["", "", ""]}, systemd.journal
        assert " mode=output pull=down drive=0 " in board.show(4), board.show(4)
        assert " mode=input pull=down " in board.show(5), board.show(5)
        light = board.show(1)
        assert f" mode=output pull=down drive={off} " in light, (polarity, light)

        assert not ha_switch_on(switch, ha_command(board, switch["command_state"])), (polarity, light)
        assert board.show(1) == light, (polarity, "the state command changed the pin", light, board.show(1))

        systemd.start("hw-range.service")
        assert systemd.journal["hw-range.service"] == ["120 cm\n"], systemd.journal

        ha_command(board, switch["command_on"])
        lit = board.show(1)
        for _ in range(2):
            systemd.start("hw-range.service")
        assert board.show(1) == lit, (polarity, "the boot unit ran again", lit, board.show(1))
        assert ha_switch_on(switch, ha_command(board, switch["command_state"])), polarity
        assert len(systemd.journal["hw-pins.service"]) == 3, systemd.journal
    print(f"ok: {polarity}: the pins safe after boot, the state read without a change, the boot unit run once")
