"""The MQTT example against a real broker: a mosquitto of the test's own on
127.0.0.1, on a free port, with one account and anonymous clients refused.
The units' commands run as systemd would run them (their EnvironmentFile=
the example's settings pointed at that broker, their LoadCredential= a
login file) on the simulated board, and a subscriber checks what reaches
the broker: the discovery configurations, whole and retained, against the
keys Home Assistant documents for each platform; the distance for a
reading, the availability for no reading, unknown for nothing in range; ON
and OFF switching the light's pin, for either polarity, and its state
published back; any other payload doing nothing; the configurations again
when Home Assistant says it is online; the last will when the light unit is
killed; a wrong password refused on standard error with nothing published.
systemd-analyze verify finds nothing in the units.

Usage: mqtt.py BIN_DIR EXAMPLES_DIR SYSTEMD_ANALYZE MOSQUITTO MOSQUITTO_PASSWD
"""
import json
import os
import pwd
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from board import Board, command_line, parse, values, verify_units

bin_dir, examples, analyze, mosquitto, mosquitto_passwd = (os.path.abspath(a) for a in sys.argv[1:6])
UNITS = ("hw-mqtt.service", "hw-mqtt-state.service", "hw-mqtt-state.timer")
# Where the install steps in hw-mqtt.service put the script, the settings
# and the login.
SCRIPT, SETTINGS, LOGIN = "/usr/local/bin/hw-mqtt", "/etc/default/hw-mqtt", "/etc/hw-mqtt/login"
# Every wait is bounded; an emulated build takes far longer than a host one.
WAIT = 60 if os.environ.get("HW_TEST_LAUNCHER") else 15
USER, PASSWORD = "pi-sensors", "not a real secret"
NODE = re.sub(r"[^A-Za-z0-9_-]", "_", os.uname().nodename)
BASE = f"hw-tools/{NODE}"

# Home Assistant's MQTT discovery: what each platform's configuration must
# hold here, and every key its documentation lists that this may use (a
# misspelt key is otherwise silently ignored).  Every entity has a name, a
# unique_id, the one device and an availability.
COMMON = {"name", "unique_id", "device"}
OPTIONAL = {"availability", "availability_topic", "availability_mode", "payload_available",
            "payload_not_available", "icon", "qos", "enabled_by_default", "entity_category",
            "json_attributes_topic", "json_attributes_template", "value_template", "encoding"}
REQUIRED = {
    "sensor": {"state_topic", "device_class", "unit_of_measurement", "state_class"},
    "binary_sensor": {"state_topic", "device_class", "payload_on", "payload_off"},
    "switch": {"command_topic", "state_topic", "payload_on", "payload_off", "state_on", "state_off"},
}
ALLOWED = {
    "sensor": {"expire_after", "force_update", "suggested_display_precision", "last_reset_value_template"},
    "binary_sensor": {"expire_after", "force_update", "off_delay"},
    "switch": {"optimistic", "retain", "device_class"},
}
DEVICE_CLASS = {"sensor": "distance", "binary_sensor": "motion", "switch": None}
CONFIGS = {f"homeassistant/{platform}/{NODE}/{obj}/config": platform
           for platform, obj in (("sensor", "distance"), ("binary_sensor", "motion"), ("switch", "light"))}
AVAILABILITY = f"{BASE}/availability"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1 with USER's account alone.  As root it would
    change to the user mosquitto, who cannot read the scratch directory:
    told to stay as whoever runs the test, which as anyone else it is."""

    def __init__(self, tmp):
        self.tmp, self.proc = tmp, None
        self.passwords = os.path.join(tmp, "passwords")
        subprocess.run([mosquitto_passwd, "-c", "-b", self.passwords, USER, PASSWORD],
                       check=True, capture_output=True, timeout=WAIT)

    def __enter__(self):
        # A free port may be taken between the look and the broker's bind:
        # then another.
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.tmp, "mosquitto.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\n"
                        f"password_file {self.passwords}\npersistence false\n"
                        f"user {pwd.getpwuid(os.geteuid()).pw_name}\n")
            self.log = open(os.path.join(self.tmp, "broker.log"), "w+", encoding="utf-8")
            self.proc = subprocess.Popen([mosquitto, "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + WAIT
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return self
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise AssertionError(f"mosquitto never listened: {self.output()}")

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __exit__(self, *exc):
        self.stop()


def login_file(path, password):
    """A login as mosquitto_pub(1) reads its options file, readable by its
    owner alone."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(f"-u {USER}\n-P {password}\n")


class Client:
    """The test's own client: its options file holds the good login."""

    def __init__(self, broker, tmp):
        self.broker = broker
        config = os.path.join(tmp, "client")
        os.mkdir(config, 0o700)
        for name in ("mosquitto_pub", "mosquitto_sub"):
            login_file(os.path.join(config, name), PASSWORD)
        self.env = dict(os.environ, XDG_CONFIG_HOME=config)

    def args(self):
        return ["-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1"]

    def publish(self, topic, payload, retain=False):
        subprocess.run(["mosquitto_pub", *self.args(), "-t", topic, "-m", payload] + (["-r"] if retain else []),
                       env=self.env, check=True, timeout=WAIT)

    def retained(self, topics):
        """What a subscriber that comes now gets on topics: {topic: payload},
        each flagged retained."""
        done = subprocess.run(["mosquitto_sub", *self.args(), "-F", "%t %r %x", "-C", str(len(topics)),
                               "-W", str(WAIT)] + [a for t in topics for a in ("-t", t)],
                              env=self.env, capture_output=True, text=True, check=False, timeout=WAIT + 5)
        assert done.returncode == 0, ("retained", topics, done)
        got = {}
        for line in done.stdout.splitlines():
            topic, retain, payload = (line.split(" ") + [""])[:3]
            assert retain == "1", ("not retained", line)
            got[topic] = bytes.fromhex(payload).decode()
        return got


class Listener:
    """A subscriber to everything this example publishes, from start to end:
    each message as (topic, payload)."""

    def __init__(self, client):
        self.client, self.messages, self.fences = client, queue.Queue(), 0
        self.proc = subprocess.Popen(["mosquitto_sub", *client.args(), "-F", "%t %x", "-t", "homeassistant/#",
                                      "-t", "hw-tools/#", "-t", "test/fence"],
                                     env=client.env, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.fence()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            self.messages.put((topic, bytes.fromhex(payload).decode()))

    def fence(self):
        """Every message that came before a fence published now: the broker
        hands on one client's messages in order, and a unit's reply has come
        once the message the test waited for has."""
        self.fences += 1
        token, got = f"fence {self.fences}", []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.client.publish("test/fence", token)
            resend = time.monotonic() + 1
            while time.monotonic() < min(resend, deadline):
                try:
                    message = self.messages.get(timeout=0.1)
                except queue.Empty:
                    continue
                if message == ("test/fence", token):
                    return [m for m in got if m[0] != "test/fence"]
                got.append(message)
        raise AssertionError(f"no {token} in {WAIT} s: {got}")

    def until(self, wanted):
        """The messages up to the one that completes wanted, (topic,
        payload) pairs each to come in that order, within WAIT."""
        got, left = [], list(wanted)
        deadline = time.monotonic() + WAIT
        while left:
            try:
                message = self.messages.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty as e:
                raise AssertionError(f"waited for {left}, got {got}") from e
            got.append(message)
            if message == left[0]:
                left.pop(0)
        return got

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Unit:
    """A unit's commands as systemd runs them: the settings file, edited as
    a user would, as its environment; its credentials a directory of copies
    of the login; a bare name or the script as the program."""

    def __init__(self, name, text, settings, login, board, tmp):
        self.unit = parse(text)
        self.env = dict(HW_SIM_BOARD=board.env["HW_SIM_BOARD"],
                        PATH=board.env["PATH"].split(os.pathsep)[0] + ":/usr/sbin:/usr/bin:/sbin:/bin")
        assert values(self.unit, "Service", "EnvironmentFile") == [SETTINGS], (name, self.unit)
        for line in settings.splitlines():
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                self.env[key] = value
        creds = os.path.join(tmp, f"credentials-{name}")
        os.mkdir(creds, 0o700)
        for credential in values(self.unit, "Service", "LoadCredential"):
            cred, _, source = credential.partition(":")
            assert source == LOGIN, (name, credential)
            shutil.copy(login, os.path.join(creds, cred))
            os.chmod(os.path.join(creds, cred), 0o400)
        self.env["CREDENTIALS_DIRECTORY"] = creds

    def argv(self, key):
        (line,) = values(self.unit, "Service", key)
        argv = command_line(line, self.env)
        assert argv[0] == SCRIPT, line
        return [os.path.join(examples, "mqtt.sh")] + argv[1:]

    def run(self, key="ExecStart"):
        """A command that must end, and whatever it started with it."""
        proc = subprocess.Popen(self.argv(key), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            kill(proc)
            raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def start(self):
        """A long-running ExecStart=, in its own process group as in its
        own cgroup."""
        return subprocess.Popen(self.argv("ExecStart"), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)


texts = {}
for name in UNITS + ("hw-mqtt.env",):
    with open(os.path.join(examples, name), encoding="utf-8") as f:
        texts[name] = f.read()
for name in UNITS:
    assert PASSWORD not in texts[name] and not re.search(r"(^|\s)-P\s", texts[name]), name

# The copies name the script, and hw-pins.service, which they want, comes along.
copies = {}
for name in UNITS + ("hw-pins.service",):
    with open(os.path.join(examples, name), encoding="utf-8") as f:
        text = f.read().replace(f"={SCRIPT} ", f"={os.path.join(examples, 'mqtt.sh')} ")
    copies[name] = text.replace("ExecStart=hw_", f"ExecStart={bin_dir}/hw_")
verify_units(analyze, copies, UNITS)
print(f"ok: {', '.join(UNITS)} verify clean")


def check_configs(configs, off):
    """The three configurations as Home Assistant's discovery reads them."""
    assert set(configs) == set(CONFIGS), configs
    parsed = {topic: json.loads(payload) for topic, payload in configs.items()}
    devices = {json.dumps(c["device"], sort_keys=True) for c in parsed.values()}
    assert len(devices) == 1, devices
    assert json.loads(devices.pop())["identifiers"], parsed
    for topic, config in parsed.items():
        platform = CONFIGS[topic]
        keys = set(config)
        assert COMMON | REQUIRED[platform] <= keys, (topic, COMMON | REQUIRED[platform] - keys)
        assert keys <= COMMON | REQUIRED[platform] | OPTIONAL | ALLOWED[platform], \
            (topic, keys - (COMMON | REQUIRED[platform] | OPTIONAL | ALLOWED[platform]))
        assert config["unique_id"] == f"{NODE}_{topic.split('/')[3]}", config
        if DEVICE_CLASS[platform]:
            assert config["device_class"] == DEVICE_CLASS[platform], config
        # One way of availability each, every one naming the device's topic.
        assert ("availability" in config) != ("availability_topic" in config), config
        links = config.get("availability", [config])
        assert AVAILABILITY in [a.get("topic", a.get("availability_topic")) for a in links], config
        for link in links:
            assert (link["payload_available"], link["payload_not_available"]) == ("online", "offline"), config
    sensor = parsed[f"homeassistant/sensor/{NODE}/distance/config"]
    assert (sensor["unit_of_measurement"], sensor["state_class"]) == ("cm", "measurement"), sensor
    assert sensor["availability_mode"] == "all", sensor
    switch = parsed[f"homeassistant/switch/{NODE}/light/config"]
    assert (switch["state_on"], switch["state_off"]) == (str(1 - off), str(off)), switch
    motion = parsed[f"homeassistant/binary_sensor/{NODE}/motion/config"]
    return sensor, motion, switch


def settings_for(port, off):
    text = re.sub(r"^HW_MQTT_HOST=.*$", "HW_MQTT_HOST=127.0.0.1", texts["hw-mqtt.env"], flags=re.M)
    text = re.sub(r"^HW_MQTT_PORT=.*$", f"HW_MQTT_PORT={port}", text, flags=re.M)
    assert text.count("HW_LIGHT_OFF=0\n") == 1, text
    return text.replace("HW_LIGHT_OFF=0\n", f"HW_LIGHT_OFF={off}\n")


def kill(proc):
    """SIGKILL to a unit's process group: the command and all it started,
    as systemd kills a unit's cgroup; its output."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return proc.communicate(timeout=WAIT)


with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
    good, bad = os.path.join(tmp, "login"), os.path.join(tmp, "wrong-login")
    login_file(good, PASSWORD)
    login_file(bad, PASSWORD + "!")
    client = Client(broker, tmp)
    listener = Listener(client)
    try:
        board = Board(bin_dir, tmp)
        # As hw-pins.service leaves the pins: the trigger low, the light off.
        board.run("hw_sim clock virtual && hw_sim attach ranger 4 5 distance 120 && hw_sim attach light 1"
                  " && hw_sim attach sensor 6 low && hw_switch 4 0 && hw_switch 1 0")

        # A wrong password: each unit fails, saying so where the journal
        # takes it, and nothing reaches the broker.
        settings = settings_for(broker.port, 0)
        for name in ("hw-mqtt.service", "hw-mqtt-state.service"):
            unit = Unit(f"{name}-bad", texts[name], settings, bad, board, tmp)
            done = unit.run()
            assert done.returncode != 0 and "not authorised" in done.stderr, (name, done)
        # Settings a unit cannot work with: refused, each for its reason,
        # before anything is published or any pin touched.
        before = board.run("hw_sim show")
        for line, message in (("HW_MQTT_HOST=", "HW_MQTT_HOST is not set"),
                              ("HW_LIGHT=1x", "pin '1x' is not a wiringPi pin number"),
                              ("HW_SENSOR=six", "pin 'six' is not a wiringPi pin number"),
                              ("HW_LIGHT_OFF=2", "HW_LIGHT_OFF is 0 or 1")):
            name = line.partition("=")[0]
            wrong = re.sub(rf"^{name}=.*$", line, settings, flags=re.M)
            for unit_name in ("hw-mqtt.service", "hw-mqtt-state.service"):
                done = Unit(f"{unit_name}-{name}", texts[unit_name], wrong, good, board, tmp).run()
                assert done.returncode == 1 and done.stderr == f"mqtt.sh: {message}" + done.stderr[
                    len(f"mqtt.sh: {message}"):] and done.stderr.count("\n") == 1, (line, unit_name, done)
        assert board.run("hw_sim show") == before, "a refused setting touched a pin"
        assert listener.fence() == [], "published with a wrong password or setting"
        print("ok: a wrong password refused, on standard error, and nothing published")

        # (the level that switches the light off, the state for on, for off)
        for off in (0, 1):
            board.run(f"hw_switch 1 {off}")
            settings = settings_for(broker.port, off)
            state = Unit(f"state-{off}", texts["hw-mqtt-state.service"], settings, good, board, tmp)
            light_unit = Unit(f"light-{off}", texts["hw-mqtt.service"], settings, good, board, tmp)
            light = light_unit.start()
            try:
                got = listener.until([(f"{BASE}/light", str(off)), (AVAILABILITY, "online")])
                check_configs({t: p for t, p in got if t in CONFIGS}, off)
                # A late subscriber: Home Assistant started after this unit.
                late = client.retained(list(CONFIGS) + [AVAILABILITY, f"{BASE}/light"])
                assert late[AVAILABILITY] == "online" and late[f"{BASE}/light"] == str(off), late
                sensor, motion, switch = check_configs({t: late[t] for t in CONFIGS}, off)
                # An earlier connection's will, come late (a network gone and
                # back): the unit, still here, says so again.
                client.publish(AVAILABILITY, "offline", retain=True)
                listener.until([(AVAILABILITY, "offline"), (AVAILABILITY, "online")])

                # Only a whole ON or OFF acts; anything else, however
                # near, changes no pin and publishes nothing.
                before = board.show(1)
                junk = ["on", "ON ", " ON", "ON\n", "ONOFF", "1", "", "$(hw_switch 1 1)", "OFF;ON",
                        f"ON\n{switch['command_topic']} ON", '{"state":"ON"}']
                for payload in junk:
                    client.publish(switch["command_topic"], payload)
                assert listener.fence() == [(switch["command_topic"], j) for j in junk], \
                    "a payload other than ON or OFF did something"
                assert board.show(1) == before, (before, board.show(1))
                for command, level in (("ON", 1 - off), ("OFF", off), ("ON", 1 - off)):
                    client.publish(switch["command_topic"], command)
                    listener.until([(switch["state_topic"], str(level))])
                    assert f" mode=output pull=down drive={level} " in board.show(1), (command, board.show(1))
                    assert switch["state_on" if command == "ON" else "state_off"] == str(level), switch
                    assert client.retained([switch["state_topic"]]) == {switch["state_topic"]: str(level)}
                print(f"ok: HW_LIGHT_OFF={off}: discovery retained, ON and OFF switch the light, other payloads ignored")

                # Home Assistant back: its status topic's "online" brings
                # every configuration again, even one that was cleared.
                switch_config = f"homeassistant/switch/{NODE}/light/config"
                client.publish(switch_config, "", retain=True)
                listener.until([(switch_config, "")])
                client.publish("homeassistant/status", "online")
                listener.until([(t, late[t]) for t in CONFIGS] + [(switch["state_topic"], str(1 - off))])
                assert client.retained([switch_config]) == {switch_config: late[switch_config]}

                # The readings: (what the ranger does, the distance's
                # availability, the distance published or none).
                sensor_availability = [a["topic"] for a in sensor["availability"] if a["topic"] != AVAILABILITY]
                assert len(sensor_availability) == 1, sensor
                for setting, level, available, distance in (
                        ("distance 120", "low", "online", "120"),
                        ("fault silent", "high", "offline", None),
                        ("fault none", "low", "online", "120"),
                        ("distance 400", "high", "online", "400"),
                        # Nothing in range: unknown, not a distance.
                        ("distance 646", "low", "online", "None")):
                    board.run(f"hw_sim ranger 4 {setting} && hw_sim sensor 6 {level}")
                    done = state.run()
                    assert done.returncode == 0 and not done.stderr and not done.stdout, (setting, done)
                    want = [(sensor_availability[0], available)]
                    if distance is not None:
                        want.append((sensor["state_topic"], distance))
                    want.append((motion["state_topic"], motion["payload_on" if level == "high" else "payload_off"]))
                    assert listener.fence() == want, (setting, want)
                    assert client.retained(sensor_availability) == {sensor_availability[0]: available}, setting
                print(f"ok: HW_LIGHT_OFF={off}: the distance, unavailable for no reading, unknown past 400 cm;"
                      " the motion sensor; the configurations again when Home Assistant is back")
            finally:
                out, err = kill(light)
            # Killed, the unit leaves its will: the device unavailable.
            listener.until([(AVAILABILITY, "offline")])
            assert client.retained([AVAILABILITY]) == {AVAILABILITY: "offline"}
            # The journal's one line for each payload ignored, none of it
            # repeated there.
            assert not out and err == "mqtt.sh: ignored a command that is neither ON nor OFF\n" * len(junk), err
            # A stop, which ends the connection cleanly: the unit's
            # ExecStopPost= says "offline" instead.
            light = light_unit.start()
            try:
                listener.until([(AVAILABILITY, "online")])
                # Stopped once it is up: its "online" comes before it
                # subscribes, and a stop while it connects may end it
                # uncleanly.  A retained "offline" reaches it however late it
                # subscribes, and its answer shows it is there.
                client.publish(AVAILABILITY, "offline", retain=True)
                listener.until([(AVAILABILITY, "offline"), (AVAILABILITY, "online")])
                os.killpg(light.pid, signal.SIGTERM)
                light.communicate(timeout=WAIT)
            finally:
                kill(light)
            assert listener.fence() == [], "a clean stop left a will"
            done = light_unit.run("ExecStopPost")
            assert done.returncode == 0 and not done.stderr, done
            listener.until([(AVAILABILITY, "offline")])
            print(f"ok: HW_LIGHT_OFF={off}: the last will when killed, offline when stopped")
    finally:
        listener.stop()
