"""What the examples' Python tests share: the tools under test on a fresh
simulated board, unit files as systemd reads them, and Home Assistant's way
of running a command and rendering a template on its output."""
import json
import math
import os
import re
import shlex
import stat
import subprocess
import tempfile

import jinja2.sandbox
import yaml


def tools_dir(bin_dir, scratch):
    """The directory to put first on PATH: bin_dir, the host build's tools,
    or with HW_TEST_BIN set, as the other tests take it, one of scripts that
    start that build's programs through HW_TEST_LAUNCHER, so that an example
    runs a cross build's tools under its emulator unchanged."""
    test_bin = os.environ.get("HW_TEST_BIN")
    if not test_bin:
        return bin_dir
    launcher = os.environ.get("HW_TEST_LAUNCHER", "").split()
    wrappers = os.path.join(scratch, "bin")
    os.mkdir(wrappers)
    for name in os.listdir(test_bin):
        program = os.path.join(test_bin, name)
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            continue
        wrapper = os.path.join(wrappers, name)
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec {shlex.join(launcher + [program])} \"$@\"\n")
        os.chmod(wrapper, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP)
    return wrappers


class Board:
    """A fresh board file in scratch, and the tools on PATH to run on it."""

    def __init__(self, bin_dir, scratch):
        self.env = dict(os.environ, HW_SIM_BOARD=os.path.join(scratch, "board"),
                        PATH=tools_dir(bin_dir, scratch) + os.pathsep + os.environ["PATH"])
        self.env.pop("WIRINGPI_CODES", None)

    def run(self, command, env=None):
        """A shell command's standard output; it must succeed and say nothing
        on standard error."""
        done = subprocess.run(command, shell=True, env=dict(self.env, **(env or {})),
                              capture_output=True, text=True, check=False, timeout=30)
        assert done.returncode == 0 and not done.stderr, (command, done)
        return done.stdout

    def show(self, pin):
        """The pin's line in hw_sim show: its mode, pull, drive and device."""
        return self.run(f"hw_sim show {pin}")


def parse(text):
    """A unit file as {section: [(key, value), ...]}: keys repeat."""
    unit, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        assert not line.endswith("\\"), f"continued line not modelled: {line}"
        if line.startswith("["):
            section = unit.setdefault(line.strip("[]"), [])
        else:
            key, _, value = line.partition("=")
            section.append((key.strip(), value.strip()))
    return unit


def values(unit, section, key):
    return [v for k, v in unit.get(section, []) if k == key]


def words(unit, section, key):
    return [w for v in values(unit, section, key) for w in v.split()]


def settings(text):
    """A settings file as systemd's EnvironmentFile= reads this one: NAME=value
    lines, comments and blank lines skipped."""
    env = {}
    for line in text.splitlines():
        if line.strip() and not line.lstrip().startswith(("#", ";")):
            name, sep, value = line.partition("=")
            assert sep and name.strip() == name and " " not in name, f"not NAME=value: {line!r}"
            env[name] = value
    return env


def environment(unit, files=None):
    """A unit's environment: its Environment= lines, then its
    EnvironmentFile= files, which systemd lets override them, from files
    ({path: text}); every file it names must be there."""
    env = {}
    for line in values(unit, "Service", "Environment"):
        for assignment in shlex.split(line):
            name, _, value = assignment.partition("=")
            env[name] = value
    for path in values(unit, "Service", "EnvironmentFile"):
        assert path in (files or {}), f"EnvironmentFile={path} not modelled"
        env.update(settings(files[path]))
    return env


def command_line(line, env):
    """An ExecStart= line as systemd makes it an argument vector: $NAME as a
    word of its own is the value split at blanks, ${NAME} the value in
    place; no prefix and no specifier is modelled, so none may be there."""
    assert line[:1] not in "-@:+!|", f"ExecStart= prefix not modelled: {line}"
    argv = []
    for word in shlex.split(line):
        assert "%" not in word, f"specifier not modelled: {line}"
        whole = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv += env.get(whole.group(1), "").split()
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


def verify_units(analyze, copies, names):
    """systemd-analyze verify finds nothing to say of the units names, laid
    out as copies ({file name: text}) in a scratch directory of their own:
    the copies name the programs these tests run, which verify checks exist,
    and hold what the units want."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in copies.items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([analyze, "verify", "--man=no"] + [os.path.join(tmp, n) for n in names],
                              capture_output=True, text=True, check=False, timeout=60)
    assert done.returncode == 0 and not done.stdout and not done.stderr, done


def _is_number(value):
    """Home Assistant's is_number: a finite float can be made of it."""
    try:
        return math.isfinite(float(value))
    except (TypeError, ValueError):
        return False


# Home Assistant's templates run in a sandbox that no template can change,
# with its own filters beside Jinja2's.
_templates = jinja2.sandbox.ImmutableSandboxedEnvironment()
_templates.filters["is_number"] = _is_number
_templates.globals["is_number"] = _is_number


def ha_command(board, command):
    """What Home Assistant's command_line integration does with a command:
    the part after the first blank is a template, rendered before the shell
    runs it; a status other than 0 is a failure, logged, and no new value;
    the output is stripped."""
    prog, _, args = command.partition(" ")
    if args:
        command = f"{prog} {_templates.from_string(args).render().strip()}"
    done = subprocess.run(command, shell=True, env=board.env, capture_output=True,
                          text=True, check=False, timeout=30)
    assert done.returncode == 0, (command, done)
    return done.stdout.strip()


def ha_render(template, value):
    """A value_template rendered as Home Assistant renders it on a command's
    output: value, and value_json when the output is JSON; the result
    stripped."""
    variables = {"value": value}
    try:
        variables["value_json"] = json.loads(value)
    except ValueError:
        pass
    return _templates.from_string(template).render(variables).strip()


def ha_sensor_state(sensor, output):
    """A command_line sensor's state from its command's output: the output
    through the value_template if there is one; then the availability
    template rendered on that, "unavailable" if it is false; else that
    text is the state as it is, which for a sensor with a unit must be a
    number: any other text, "None" too, is Home Assistant's non-numeric
    error, and the last state stays."""
    value = ha_render(sensor["value_template"], output) if "value_template" in sensor else output
    if "availability" in sensor:
        available = ha_render(sensor["availability"], value)
        assert available in ("True", "False"), f"{sensor['name']}: availability renders {available!r}"
        if available == "False":
            return "unavailable"
    if "unit_of_measurement" in sensor:
        try:
            return int(value)
        except ValueError as e:
            raise AssertionError(f"{sensor['name']}: non-numeric value {value!r} for a sensor with a unit") from e
    return value


def ha_switch_on(switch, output):
    """A switch's state from its state command's output through its
    value_template: on when the template renders true."""
    return ha_render(switch["value_template"], output).lower() == "true"


def ha_config(path):
    """The example's sensor, its switch, and the active-low switch written
    out in a comment, as a user uncomments it: "  #- switch:" and the lines
    under it, their "#" taken out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    entries = yaml.safe_load(text)["command_line"]
    sensors = [e["sensor"] for e in entries if "sensor" in e]
    switches = [e["switch"] for e in entries if "switch" in e]
    assert len(sensors) == 1 and len(switches) == 1, entries
    variant = re.search(r"^  #- switch:\n(?:  #    .*\n)+", text, re.M)
    assert variant, "no active-low switch written out in a comment"
    low_switch = yaml.safe_load(variant.group(0).replace("  #", "  "))[0]["switch"]
    assert (low_switch["name"], low_switch["unique_id"]) == (switches[0]["name"], switches[0]["unique_id"]), low_switch
    return sensors[0], switches[0], low_switch
