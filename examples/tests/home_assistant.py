"""The Home Assistant example parses, and its commands work on the simulated
board: the sensor's line is the distance in cm, the switch switches, and its
state command reads back what it set.

Usage: home_assistant.py BIN_DIR YAML
"""
import os
import subprocess
import sys
import tempfile

import yaml

bin_dir, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    config = yaml.safe_load(f)

entries = config["command_line"]
sensors = [e["sensor"] for e in entries if "sensor" in e]
switches = [e["switch"] for e in entries if "switch" in e]
assert len(sensors) == 1 and len(switches) == 1, entries
sensor, switch = sensors[0], switches[0]
assert sensor["unit_of_measurement"] == "cm", sensor
assert "hw_range" in sensor["command"], sensor

with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, HW_SIM_BOARD=os.path.join(tmp, "board"),
               PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def run(command):
        # Home Assistant runs each command with a shell and takes a status
        # other than 0 as a failure.
        done = subprocess.run(command, shell=True, env=env, capture_output=True,
                              text=True, check=False, timeout=10)
        assert done.returncode == 0, (command, done)
        return done.stdout

    run("hw_sim clock virtual && hw_sim attach ranger 4 5 distance 120 && hw_sim attach light 1")
    assert run(sensor["command"]) == "120\n"
    run("hw_sim ranger 4 fault silent")
    assert run(sensor["command"]) == "", "no echo must leave no value"

    run(switch["command_on"])
    assert "lit=yes" in run("hw_sim show 1"), run("hw_sim show 1")
    assert run(switch["command_state"]) == "1\n"
    run(switch["command_off"])
    assert run(switch["command_state"]) == "0\n"
    assert switch["value_template"] == '{{ value == "1" }}'

print("ok: the Home Assistant sensor and switch")
