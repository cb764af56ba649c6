"""The MQTT example against a real broker: a mosquitto of the test's own on
127.0.0.1, on a free port, with one account and anonymous clients refused.
The units' commands run as systemd would run them (their EnvironmentFile=
the example's settings pointed at that broker, their LoadCredential= a
login file) on the simulated board, and a subscriber checks what reaches
the broker: the discovery configurations, whole and retained, against the
keys Home Assistant documents for each platform, for a device named by a
host name no topic could hold; the distance for a reading, the
availability for no reading, unknown for nothing in range; ON and OFF
switching the light's pin, for either polarity, and its state published
back; any other payload, a retained command and one of 32 MiB doing
nothing; the motion sensor's level as it changes, either polarity, and its
heartbeat; everything again, every entity available with its state, when
Home Assistant says it is online and after a broker restarted without its
retained messages; "offline" after a TERM, INT, HUP or KILL of the light
unit's group, and none while it runs; two machine ids, two devices; a
device removed; a wrong password refused on standard error with nothing
published.  systemd-analyze verify finds nothing in the units.

Usage: mqtt.py BIN_DIR EXAMPLES_DIR SYSTEMD_ANALYZE MOSQUITTO MOSQUITTO_PASSWD
"""
import json
import os
import pwd
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from board import Board, command_line, parse, settings, values, verify_units

bin_dir, examples, analyze, mosquitto, mosquitto_passwd = (os.path.abspath(a) for a in sys.argv[1:6])
UNITS = ("hw-mqtt.service", "hw-mqtt-state.service", "hw-mqtt-state.timer")
# Where the install steps in hw-mqtt.service put the script, the settings
# and the login.
SCRIPT, SETTINGS, LOGIN = "/usr/local/bin/hw-mqtt", "/etc/default/hw-tools", "/etc/hw-mqtt/login"
# Every wait is bounded; an emulated build takes far longer than a host one.
WAIT = 60 if os.environ.get("HW_TEST_LAUNCHER") else 15
USER, PASSWORD = "pi-sensors", "not a real secret"
# Every Pi's image names it the same; a name may hold any byte but "/" and
# NUL.
HOST_NAME = 'raspberrypi "kitchen"\\\n\tnext\x7f\xc3\xa9'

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
PLATFORMS = {"sensor": "distance", "binary_sensor": "motion", "switch": "light"}


def configs_of(node):
    return {f"homeassistant/{platform}/{node}/{obj}/config": platform for platform, obj in PLATFORMS.items()}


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
            if self.start():
                return self
        raise AssertionError(f"mosquitto never listened: {self.output()}")

    def start(self):
        """The broker on self.port, empty: no retained message kept."""
        conf = os.path.join(self.tmp, "mosquitto.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\n"
                    f"password_file {self.passwords}\npersistence false\n"
                    f"user {pwd.getpwuid(os.geteuid()).pw_name}\n")
        self.log = open(os.path.join(self.tmp, "broker.log"), "a+", encoding="utf-8")
        self.proc = subprocess.Popen([mosquitto, "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def restart(self):
        """Stopped and started again on its port, as a broker that keeps
        nothing comes back: every retained message gone."""
        self.stop()
        deadline = time.monotonic() + WAIT
        while not self.start():
            assert time.monotonic() < deadline, f"mosquitto never listened again: {self.output()}"
            time.sleep(0.2)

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

    def kept(self, topics):
        """What the broker keeps on topics now, {topic: payload}: the
        retained messages a subscriber gets within a second."""
        done = subprocess.run(["mosquitto_sub", *self.args(), "-F", "%t %x", "--retained-only", "-W", "1"]
                              + [a for t in topics for a in ("-t", t)],
                              env=self.env, capture_output=True, text=True, check=False, timeout=WAIT)
        assert done.returncode in (0, 27), ("kept", topics, done)
        return {topic: bytes.fromhex(payload).decode()
                for topic, _, payload in (line.partition(" ") for line in done.stdout.splitlines())}

    def until_kept(self, want):
        """Once the broker keeps want ({topic: payload}), as a unit that has
        reconnected publishes it."""
        deadline = time.monotonic() + WAIT
        while (got := self.kept(list(want))) != want:
            assert time.monotonic() < deadline, ("never kept", want, got)
            time.sleep(0.2)


class Listener:
    """A subscriber to everything this example publishes, from start to end:
    each message as (topic, payload)."""

    def __init__(self, client):
        self.client, self.messages, self.motion, self.fences = client, queue.Queue(), queue.Queue(), 0
        self.proc = subprocess.Popen(["mosquitto_sub", *client.args(), "-F", "%t %x", "-t", "homeassistant/#",
                                      "-t", "hw-tools/#", "-t", "test/fence"],
                                     env=client.env, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.fence()

    def _read(self):
        # The motion sensor's level, which comes whenever its watcher
        # looks again, is apart: (the time it came, payload).
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            if topic.endswith("/motion"):
                self.motion.put((time.monotonic(), bytes.fromhex(payload).decode()))
            else:
                self.messages.put((topic, bytes.fromhex(payload).decode(errors="replace")))

    def next_motion(self, payload, since):
        """When the motion level payload first came after since."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                when, got = self.motion.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty as e:
                raise AssertionError(f"no motion {payload} in {WAIT} s") from e
            if when > since and got == payload:
                return when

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

    def __init__(self, name, text, settings_text, login, board, tmp, machine_id):
        self.unit = parse(text)
        self.env = dict(HW_SIM_BOARD=board.env["HW_SIM_BOARD"], HW_MACHINE_ID_FILE=machine_id,
                        PATH=os.pathsep.join([board.env["PATH"].split(os.pathsep)[0], os.path.join(tmp, "host"),
                                              "/usr/sbin:/usr/bin:/sbin:/bin"]))
        assert values(self.unit, "Service", "EnvironmentFile") == [SETTINGS], (name, self.unit)
        self.env.update(settings(settings_text))
        creds = os.path.join(tmp, f"credentials-{name}")
        os.mkdir(creds, 0o700)
        for credential in values(self.unit, "Service", "LoadCredential"):
            cred, _, source = credential.partition(":")
            assert source == LOGIN, (name, credential)
            shutil.copy(login, os.path.join(creds, cred))
            os.chmod(os.path.join(creds, cred), 0o400)
        self.env["CREDENTIALS_DIRECTORY"] = creds

    def argv(self):
        (line,) = values(self.unit, "Service", "ExecStart")
        argv = command_line(line, self.env)
        assert argv[0] == SCRIPT, line
        return [os.path.join(examples, "mqtt.sh")] + argv[1:]

    def run(self, *args):
        """A command that must end, and whatever it started with it: the
        unit's own, or its script with args, as one would run it by hand
        with the unit's settings and login."""
        argv = self.argv()
        proc = subprocess.Popen(argv[:1] + list(args) if args else argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
        return subprocess.Popen(self.argv(), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)


texts = {}
for name in UNITS + ("hw-tools.env",):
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




def check_configs(configs, node, off):
    """The three configurations as Home Assistant's discovery reads them."""
    assert set(configs) == set(configs_of(node)), configs
    parsed = {topic: json.loads(payload) for topic, payload in configs.items()}
    devices = {json.dumps(c["device"], sort_keys=True) for c in parsed.values()}
    assert len(devices) == 1, devices
    device = json.loads(devices.pop())
    assert device["identifiers"], parsed
    # The host's name, as far as a name can show it.
    assert device["name"].isprintable() and "raspberrypi" in device["name"] and "kitchen" in device["name"], device
    availability = f"hw-tools/{node}/availability"
    for topic, config in parsed.items():
        platform = configs_of(node)[topic]
        keys = set(config)
        assert COMMON | REQUIRED[platform] <= keys, (topic, COMMON | REQUIRED[platform] - keys)
        assert keys <= COMMON | REQUIRED[platform] | OPTIONAL | ALLOWED[platform], \
            (topic, keys - (COMMON | REQUIRED[platform] | OPTIONAL | ALLOWED[platform]))
        assert config["unique_id"] == f"{node}_{topic.split('/')[3]}", config
        if DEVICE_CLASS[platform]:
            assert config["device_class"] == DEVICE_CLASS[platform], config
        # One way of availability each, every one naming the device's topic.
        assert ("availability" in config) != ("availability_topic" in config), config
        links = config.get("availability", [config])
        assert availability in [a.get("topic", a.get("availability_topic")) for a in links], config
        for link in links:
            assert (link["payload_available"], link["payload_not_available"]) == ("online", "offline"), config
    sensor = parsed[f"homeassistant/sensor/{node}/distance/config"]
    assert (sensor["unit_of_measurement"], sensor["state_class"]) == ("cm", "measurement"), sensor
    assert sensor["availability_mode"] == "all", sensor
    switch = parsed[f"homeassistant/switch/{node}/light/config"]
    assert (switch["state_on"], switch["state_off"]) == (str(1 - off), str(off)), switch
    motion = parsed[f"homeassistant/binary_sensor/{node}/motion/config"]
    # The heartbeat comes well inside this.
    assert motion["expire_after"] >= 120, motion
    return sensor, motion, switch


def set_line(text, line):
    """The settings with NAME=value as line: in place of NAME's line, or
    after the rest as a user adds it."""
    name = line.partition("=")[0]
    if re.search(rf"^{name}=", text, flags=re.M):
        return re.sub(rf"^{name}=.*$", line, text, flags=re.M)
    return text + line + "\n"


def settings_for(port, off, active):
    text = set_line(set_line(texts["hw-tools.env"], "HW_MQTT_HOST=127.0.0.1"), f"HW_MQTT_PORT={port}")
    for default, line in (("HW_LIGHT_OFF=0", f"HW_LIGHT_OFF={off}"), ("HW_SENSOR_ACTIVE=1", f"HW_SENSOR_ACTIVE={active}")):
        assert text.count(f"\n{default}\n") == 1, (default, text)
        text = set_line(text, line)
    return text


def kill(proc, sig=signal.SIGKILL):
    """A signal to a unit's process group: the command and all it started,
    as systemd signals a unit's cgroup; its output once it ended."""
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass
    try:
        return proc.communicate(timeout=WAIT)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()


# A change on the sensor's line reaches the broker at the watcher's next
# look: a fraction of a second, timed by bench/mqtt_watch.  This bound only
# tells a watcher from a minute's timer or a heartbeat, however loaded the
# machine.
CHANGE_BOUND = 10
# A command after a payload of 32 MiB, handled once the payload went by:
# read a byte at a time by the shell it would take half a minute.
BIG_BOUND = 5
SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL)

with tempfile.TemporaryDirectory() as tmp, Broker(tmp) as broker:
    good, bad = os.path.join(tmp, "login"), os.path.join(tmp, "wrong-login")
    login_file(good, PASSWORD)
    login_file(bad, PASSWORD + "!")
    # The host's name, from a uname of the test's own.
    os.mkdir(os.path.join(tmp, "host"))
    with open(os.path.join(tmp, "host", "name"), "wb") as f:
        f.write(HOST_NAME.encode("latin-1") + b"\n")
    with open(os.path.join(tmp, "host", "uname"), "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nexec cat {shlex.quote(os.path.join(tmp, 'host', 'name'))}\n")
    os.chmod(os.path.join(tmp, "host", "uname"), 0o755)
    # Two Pis of one image: one host name, two machine ids.
    machine_ids = []
    for i, machine in enumerate(("6c1f0e0a2bd94cd2a4a9d0b5b1d3e9f1", "0b8e46c1a2f3475d9e6f7a8b9c0d1e2f")):
        machine_ids.append((os.path.join(tmp, f"machine-id-{i}"), machine))
        with open(machine_ids[-1][0], "w", encoding="utf-8") as f:
            f.write(machine + "\n")
    big = os.path.join(tmp, "big")
    with open(big, "wb") as f:
        f.write(b"ON" * (16 << 20))
    client = Client(broker, tmp)
    listener = Listener(client)
    try:
        board = Board(bin_dir, tmp)
        # As hw-pins.service leaves the pins: the trigger low, the light off.
        board.run("hw_sim clock virtual && hw_sim attach ranger 4 5 distance 120 && hw_sim attach light 1"
                  " && hw_sim attach sensor 6 low && hw_switch 4 0 && hw_switch 1 0")

        def unit(name, text, settings_text=None, login=good, machine_id=machine_ids[0][0]):
            return Unit(name, texts[text], settings_text or settings_for(broker.port, 0, 1), login, board, tmp,
                        machine_id)

        # A wrong password: each unit fails, saying so where the journal
        # takes it, and nothing reaches the broker.
        for name in ("hw-mqtt.service", "hw-mqtt-state.service"):
            done = unit(f"{name}-bad", name, login=bad).run()
            assert done.returncode != 0 and "not authorised" in done.stderr, (name, done)
        # Settings a unit cannot work with: refused, each for its reason,
        # before anything is published or any pin touched.
        before = board.run("hw_sim show")
        missing = os.path.join(tmp, "no-machine-id")
        for line, message in (("HW_MQTT_HOST=", "HW_MQTT_HOST is not set"),
                              ("HW_LIGHT=1x", "pin '1x' is not a wiringPi pin number"),
                              ("HW_SENSOR=six", "pin 'six' is not a wiringPi pin number"),
                              ("HW_LIGHT_OFF=2", "HW_LIGHT_OFF is 0 or 1"),
                              ("HW_SENSOR_ACTIVE=high", "HW_SENSOR_ACTIVE is 0 or 1"),
                              ("HW_MQTT_NODE=my pi", "HW_MQTT_NODE 'my pi' is not letters"),
                              (f"HW_MACHINE_ID_FILE={missing}", f"no machine id in {missing}")):
            wrong = set_line(settings_for(broker.port, 0, 1), line)
            for unit_name in ("hw-mqtt.service", "hw-mqtt-state.service"):
                done = unit(f"{unit_name}-{line.partition('=')[0]}", unit_name, wrong).run()
                assert done.returncode == 1 and done.stderr.startswith(f"mqtt.sh: {message}") \
                    and done.stderr.count("\n") == 1, (line, unit_name, done)
        assert board.run("hw_sim show") == before, "a refused setting touched a pin"
        assert listener.fence() == [], "published with a wrong password or setting"
        print("ok: a wrong password refused, on standard error, and nothing published")

        nodes = []
        # (the level that switches the light off, the sensor's level for
        # motion, the machine, the heartbeat's seconds)
        for off, active, (machine_id, machine), heartbeat in ((0, 1, machine_ids[0], None),
                                                              (1, 0, machine_ids[1], 1)):
            board.run(f"hw_switch 1 {off} && hw_sim sensor 6 {'low' if active else 'high'}"
                      " && hw_sim ranger 4 distance 120")
            settings_text = settings_for(broker.port, off, active)
            if heartbeat:
                settings_text = set_line(settings_text, f"HW_MQTT_HEARTBEAT={heartbeat}")
            state = unit(f"state-{off}", "hw-mqtt-state.service", settings_text, machine_id=machine_id)
            light_unit = unit(f"light-{off}", "hw-mqtt.service", settings_text, machine_id=machine_id)
            # The node, from a first reading's topic: never the machine's id.
            assert state.run().returncode == 0
            (topic, _), *_ = listener.fence()
            node = topic.split("/")[1]
            assert re.fullmatch(r"[A-Za-z0-9_-]+", node) and node not in machine and machine[:8] not in node, node
            nodes.append(node)
            base, configs = f"hw-tools/{node}", configs_of(node)
            availability, light_topic = f"{base}/availability", f"{base}/light"
            # A command someone left on the broker: never acted on.
            client.publish(f"{base}/light/set", "ON", retain=True)
            light = light_unit.start()
            try:
                got = listener.until([(light_topic, str(off)), (availability, "online")])
                check_configs({t: p for t, p in got if t in configs}, node, off)
                # A late subscriber: Home Assistant started after this unit.
                late = client.retained(list(configs) + [availability, light_topic])
                assert late[availability] == "online" and late[light_topic] == str(off), late
                sensor, motion, switch = check_configs({t: late[t] for t in configs}, node, off)
                # An earlier connection's will, come late (a network gone and
                # back): the unit, still here, says so again.
                client.publish(availability, "offline", retain=True)
                listener.until([(availability, "offline"), (availability, "online")])
                # Its answer came after the retained command, in order.
                assert f" drive={off} " in board.show(1), ("a retained command acted on", board.show(1))

                # Only a whole ON or OFF acts; anything else, however
                # near, changes no pin and publishes nothing.  The empty
                # one, retained, clears the command left there.
                before = board.show(1)
                junk = ["on", "ON ", " ON", "ON\n", "ONOFF", "1", "", "$(hw_switch 1 1)", "OFF;ON",
                        f"ON\n{switch['command_topic']} ON", '{"state":"ON"}']
                for payload in junk:
                    client.publish(switch["command_topic"], payload, retain=payload == "")
                assert listener.fence() == [(switch["command_topic"], j) for j in junk], \
                    "a payload other than ON or OFF did something"
                assert board.show(1) == before, (before, board.show(1))
                # A payload of 32 MiB, then ON: handled once it went by.
                subprocess.run(["mosquitto_pub", *client.args(), "-t", switch["command_topic"], "-f", big],
                               env=client.env, check=True, timeout=WAIT)
                for command, level in (("ON", 1 - off), ("OFF", off), ("ON", 1 - off)):
                    sent = time.monotonic()
                    client.publish(switch["command_topic"], command)
                    listener.until([(switch["state_topic"], str(level))])
                    assert command != "ON" or level != 1 - off or time.monotonic() - sent < BIG_BOUND
                    assert f" mode=output pull=down drive={level} " in board.show(1), (command, board.show(1))
                    assert switch["state_on" if command == "ON" else "state_off"] == str(level), switch
                    assert client.retained([switch["state_topic"]]) == {switch["state_topic"]: str(level)}
                print(f"ok: HW_LIGHT_OFF={off}: discovery retained, ON and OFF switch the light;"
                      " other payloads, retained or of 32 MiB, ignored")

                # The motion sensor, as it changes, its line at
                # HW_SENSOR_ACTIVE for motion.
                for moving in (1, 0, 1):
                    since = time.monotonic()
                    board.run(f"hw_sim sensor 6 {'high' if moving == active else 'low'}")
                    came = listener.next_motion(str(moving), since) - since
                    assert came < CHANGE_BOUND, (line, came)
                if heartbeat:
                    # Again and again with nothing changed.
                    listener.next_motion("1", listener.next_motion("1", time.monotonic()))
                print(f"ok: HW_SENSOR_ACTIVE={active}: motion as it changes" + (", and its heartbeat" * bool(heartbeat)))

                # The readings: (what the ranger does, the distance's
                # availability, the distance published or none).
                sensor_availability = [a["topic"] for a in sensor["availability"] if a["topic"] != availability]
                assert len(sensor_availability) == 1, sensor
                for setting, available, distance in (("distance 120", "online", "120"),
                                                     ("fault silent", "offline", None),
                                                     ("fault none", "online", "120"),
                                                     ("distance 400", "online", "400"),
                                                     # Nothing in range: unknown, not a distance.
                                                     ("distance 646", "online", "None")):
                    board.run(f"hw_sim ranger 4 {setting}")
                    want = [(sensor_availability[0], available)]
                    if distance is not None:
                        want.append((sensor["state_topic"], distance))
                    # The machine's one measurement lock, held for long by
                    # another checkout's tests, is no reading too: a reading
                    # is asked for again then, a few times over.
                    for _ in range(5):
                        done = state.run()
                        assert done.returncode == 0 and not done.stderr and not done.stdout, (setting, done)
                        got = listener.fence()
                        if distance is None or got != [(sensor_availability[0], "offline")]:
                            break
                    assert got == want, (setting, want, got)
                    assert client.retained(sensor_availability) == {sensor_availability[0]: available}, setting

                # Home Assistant back, and a broker back empty: every entity
                # available with its state, the last distance and the motion
                # included; a configuration cleared comes back too.
                everything = [(t, late[t]) for t in configs] + [
                    (light_topic, str(1 - off)), (availability, "online"),
                    (sensor_availability[0], "online"), (sensor["state_topic"], "None")]
                switch_config = f"homeassistant/switch/{node}/light/config"
                client.publish(switch_config, "", retain=True)
                listener.until([(switch_config, "")])
                for restart in (False, True):
                    if restart:
                        broker.restart()
                        # The unit, connected again, publishes it all of
                        # itself.
                        client.until_kept({t: p for t, p in everything if t != sensor["state_topic"]})
                        listener.fence()
                    since = time.monotonic()
                    client.publish("homeassistant/status", "online")
                    listener.until(everything)
                    listener.next_motion("1", since)
                    assert client.kept([t for t, _ in everything]) == {
                        t: p for t, p in everything if t != sensor["state_topic"]}
                print(f"ok: HW_LIGHT_OFF={off}: the distance, unavailable for no reading, unknown past 400 cm;"
                      " everything again when Home Assistant is back and after a broker restarted empty")
                out, err = kill(light, SIGNALS[0])
            finally:
                kill(light)
            # The journal's one line for each payload ignored, none of it
            # repeated there; and the subscriber's own while the broker was
            # away.
            lines = [line for line in err.splitlines()
                     if line and not re.fullmatch(r"Error: (Connection refused|The connection was lost\.)", line)]
            assert not out and lines == ["mqtt.sh: ignored a retained command"] + [
                "mqtt.sh: ignored a command that is neither ON nor OFF"] * (len(junk) + 1), err
            assert light.returncode == -SIGNALS[0], light.returncode

            # Each way a unit ends says "offline", the device's own before
            # it ends or the will; none while it runs, nothing after.
            for row, sig in enumerate(SIGNALS):
                if row:
                    light = light_unit.start()
                    try:
                        # Its "online", then again for the "offline" it
                        # finds kept: it is subscribed and has done.
                        got = listener.until([(availability, "online"), (availability, "online")])
                        got += listener.fence()
                        assert (availability, "offline") not in got, (sig, got)
                        out, err = kill(light, sig)
                    finally:
                        kill(light)
                    # The shell's word for a child the signal ended, if one
                    # of the unit's shells outlived it.
                    assert light.returncode == -sig and not out and set(err.splitlines()) <= {
                        signal.strsignal(sig)}, (sig, light.returncode, err)
                listener.until([(availability, "offline")])
                after = listener.fence()
                assert set(after) <= {(availability, "offline")}, (sig, after)
                assert client.retained([availability]) == {availability: "offline"}, sig
            print(f"ok: HW_LIGHT_OFF={off}: offline after " + ", ".join(signal.Signals(s).name for s in SIGNALS))

            # Removed: nothing of the device left on the broker.
            done = state.run("remove")
            assert done.returncode == 0 and not done.stderr, done
            cleared = list(configs) + [availability, light_topic] + sensor_availability
            assert listener.fence() == [(t, "") for t in cleared]
            assert client.kept(cleared) == {}
        assert nodes[0] != nodes[1], nodes
        print("ok: one host name, two machine ids: two devices, each removed in one command")

        # A node of one's own choosing.
        named = unit("named", "hw-mqtt-state.service", set_line(settings_for(broker.port, 0, 1), "HW_MQTT_NODE=garage"))
        board.run("hw_sim ranger 4 distance 120")
        for _ in range(5):
            assert named.run().returncode == 0
            got = listener.fence()
            if got != [("hw-tools/garage/distance/availability", "offline")]:
                break
        assert got == [("hw-tools/garage/distance/availability", "online"), ("hw-tools/garage/distance", "120")], got
        assert named.run("remove").returncode == 0
        assert client.kept(["hw-tools/garage/#", "homeassistant/+/garage/+/config"]) == {}
        print("ok: HW_MQTT_NODE names the device")
    finally:
        listener.stop()
