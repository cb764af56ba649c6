"""The Home Assistant example parses, and its commands and templates work on
the simulated board as Home Assistant runs and renders them: the sensor's
state is the distance in cm, or unavailable with no reading and with nothing
in range; each switch (the active-high one and the active-low variant
written out in its comment) switches the light and reports both states, and
its state command never changes the pin it reads.

Usage: home_assistant.py BIN_DIR YAML
"""
import sys
import tempfile

from board import Board, ha_command, ha_config, ha_sensor_state, ha_switch_on

bin_dir, path = sys.argv[1], sys.argv[2]
sensor, switch, low_switch = ha_config(path)
assert sensor["unit_of_measurement"] == "cm", sensor
# The command's output, as the integration hands it on, and the state.
for output, state in (("120", 120), ("0", 0), ("", "unavailable"), ("646", "unavailable"), ("401", "unavailable")):
    assert ha_sensor_state(sensor, output) == state, (output, state)

with tempfile.TemporaryDirectory() as tmp:
    board = Board(bin_dir, tmp)
    # As hw-pins.service leaves the pins: the trigger low, the light off.
    board.run("hw_sim clock virtual && hw_sim attach ranger 4 5 distance 120 && hw_sim attach light 1"
              " && hw_switch 4 0")

    # (what the ranger does, the state): no reading, and nothing in range
    # past the module's 400 cm, are no distance.
    for setting, state in (("distance 120", 120), ("fault silent", "unavailable"), ("fault none", 120),
                           ("distance 400", 400), ("distance 401", "unavailable"), ("distance 646", "unavailable")):
        board.run(f"hw_sim ranger 4 {setting}")
        assert ha_sensor_state(sensor, ha_command(board, sensor["command"])) == state, setting

    # (switch, the level that is off)
    for sw, off in ((switch, 0), (low_switch, 1)):
        board.run(f"hw_switch 1 {off}")
        for command, on in ((sw["command_on"], True), (sw["command_off"], False), (sw["command_on"], True)):
            ha_command(board, command)
            before = board.show(1)
            assert f" mode=output pull=down drive={1 - off if on else off} " in before, (sw, command, before)
            assert ha_switch_on(sw, ha_command(board, sw["command_state"])) == on, (sw, command)
            assert board.show(1) == before, (sw["command_state"], "changed the pin", before, board.show(1))

print("ok: the Home Assistant sensor, and the switch for either polarity")
