#!/bin/sh
# The ranger, the motion sensor and the light in Home Assistant over MQTT,
# with its discovery, through Debian's mosquitto-clients.  Run by the units
# hw-mqtt.service ("light") and hw-mqtt-state.service ("state"); installed
# as /usr/local/bin/hw-mqtt, as hw-mqtt.service says.
#
#   hw-mqtt light   runs for good: holds the device's availability (a last
#                   will says "offline" if it dies, and it says "offline"
#                   itself on SIGTERM, SIGINT or SIGHUP), switches the light
#                   on each ON or OFF from Home Assistant, publishes the
#                   motion sensor within a fraction of a second of a change
#                   and again every minute; on each connection to the broker
#                   (a broker restarted empty included) and each "online"
#                   from Home Assistant it publishes everything again: the
#                   configurations, "online", the light's state, the last
#                   distance and the motion level
#   hw-mqtt state   one distance reading
#   hw-mqtt remove [NODE]
#                   clears what the broker keeps of the device NODE (this
#                   one unless given): Home Assistant then removes it
#
# What Home Assistant shows of the distance: the number in cm for a reading;
# unavailable for no reading (no echo, none sound in three pulses, other
# runs measuring); unknown for nothing in range, a reading past the module's
# 400 cm (with nothing in front a module holds its echo about 38 ms, which
# prints 646), which is no distance to store.  A distance or a motion level
# not renewed for 150 s turns unavailable too.
#
# From the environment (/etc/default/hw-tools, from hw-tools.env):
# HW_MQTT_HOST, HW_MQTT_PORT (1883 unless set), HW_MQTT_NODE (unless set, a
# hash of the file HW_MACHINE_ID_FILE, /etc/machine-id unless set), the
# wiringPi pins HW_TRIGGER, HW_ECHO, HW_SENSOR and HW_LIGHT, HW_LIGHT_OFF,
# the light's off level, and HW_SENSOR_ACTIVE, the sensor's level for
# motion; HW_MQTT_HEARTBEAT, the seconds between the motion level's repeats
# (60 unless set).  The login is never an argument, where every user could
# read it: mosquitto_pub and mosquitto_sub read it from their options files,
# $XDG_CONFIG_HOME/mosquitto_pub and .../mosquitto_sub, which the units hand
# over as credentials, readable by the service alone.
set -eu

fail() {
	echo "${0##*/}: $*" >&2
	exit 1
}

if [ -n "${CREDENTIALS_DIRECTORY:-}" ]; then
	XDG_CONFIG_HOME=$CREDENTIALS_DIRECTORY
	export XDG_CONFIG_HOME
fi
host=${HW_MQTT_HOST:-}
port=${HW_MQTT_PORT:-1883}
[ -n "$host" ] || fail "HW_MQTT_HOST is not set: the broker's address, in /etc/default/hw-tools"
for pin in "${HW_TRIGGER:-4}" "${HW_ECHO:-5}" "${HW_SENSOR:-6}" "${HW_LIGHT:-1}"; do
	case $pin in
	'' | *[!0-9]*) fail "pin '$pin' is not a wiringPi pin number" ;;
	esac
done
case ${HW_LIGHT_OFF:-0} in
0) on=1 off=0 ;;
1) on=0 off=1 ;;
*) fail "HW_LIGHT_OFF is 0 or 1, the level that switches the light off" ;;
esac
case ${HW_SENSOR_ACTIVE:-1} in
0 | 1) active=${HW_SENSOR_ACTIVE:-1} ;;
*) fail "HW_SENSOR_ACTIVE is 0 or 1, the sensor's level when it sees motion" ;;
esac
case ${HW_MQTT_HEARTBEAT:-60} in
'' | *[!0-9]* | 0) fail "HW_MQTT_HEARTBEAT is a whole number of seconds" ;;
esac

# Topics and ids from the machine's id, which differs on every Pi (its host
# name, raspberrypi on every image, does not) and stays when the host is
# renamed: Home Assistant knows the entities by their unique_id.  A hash,
# never the id itself, which is the machine's secret.  Discovery allows
# only these characters in a node id.
node=${HW_MQTT_NODE:-}
if [ -z "$node" ]; then
	machine_id=${HW_MACHINE_ID_FILE:-/etc/machine-id}
	id=$(cat "$machine_id" 2>/dev/null) || id=
	[ -n "$id" ] || fail "no machine id in $machine_id: set HW_MQTT_NODE in /etc/default/hw-tools"
	node=$(printf 'hw-tools %s' "$id" | sha256sum | cut -c1-12)
fi
case $node in
*[!A-Za-z0-9_-]*) fail "HW_MQTT_NODE '$node' is not letters, digits, '_' and '-'" ;;
esac
if [ "${1:-}" = remove ] && [ -n "${2:-}" ]; then
	case $2 in
	*[!A-Za-z0-9_-]*) fail "'$2' is no node id: letters, digits, '_' and '-'" ;;
	esac
	node=$2
fi
base=hw-tools/$node
availability=$base/availability
distance=$base/distance
distance_availability=$base/distance/availability
motion=$base/motion
light=$base/light
light_set=$base/light/set
configs="homeassistant/sensor/$node/distance/config homeassistant/binary_sensor/$node/motion/config
homeassistant/switch/$node/light/config"

# The device's name is the host's, whatever bytes it holds: printable ASCII
# but for the two a JSON string would have to escape, every other byte a
# blank.
name=$(printf '%s' "$(uname -n)" | LC_ALL=C tr -c ' -~' ' ' | LC_ALL=C tr -d '"\134' | sed 's/^ *//; s/ *$//')
[ -n "$name" ] || name="hw tools $node"

publish() {
	mosquitto_pub -h "$host" -p "$port" -q 1 "$@" </dev/null
}

# Every value put in is a fixed word, the node id or the name above: none
# needs escaping.
discovery() {
	device=$(printf '"device":{"identifiers":["hw-tools-%s"],"name":"%s","model":"Raspberry Pi GPIO (hw tools)"}' "$node" "$name")
	online='"payload_available":"online","payload_not_available":"offline"'
	publish -r -t "homeassistant/sensor/$node/distance/config" -m "$(printf '{"name":"Distance","unique_id":"%s_distance",'\
'"state_topic":"%s","device_class":"distance","unit_of_measurement":"cm","state_class":"measurement",'\
'"expire_after":150,"availability_mode":"all","availability":[{"topic":"%s",%s},{"topic":"%s",%s}],%s}' \
		"$node" "$distance" "$availability" "$online" "$distance_availability" "$online" "$device")"
	publish -r -t "homeassistant/binary_sensor/$node/motion/config" -m "$(printf '{"name":"Motion","unique_id":"%s_motion",'\
'"state_topic":"%s","device_class":"motion","payload_on":"1","payload_off":"0","expire_after":150,'\
'"availability_topic":"%s",%s,%s}' "$node" "$motion" "$availability" "$online" "$device")"
	publish -r -t "homeassistant/switch/$node/light/config" -m "$(printf '{"name":"Light","unique_id":"%s_light",'\
'"command_topic":"%s","payload_on":"ON","payload_off":"OFF","state_topic":"%s","state_on":"%s","state_off":"%s",'\
'"availability_topic":"%s",%s,%s}' "$node" "$light_set" "$light" "$on" "$off" "$availability" "$online" "$device")"
}

# hw_level's answer as it is; the switch's state_on and state_off name the
# levels, either polarity.
light_state() {
	level=$(hw_level "${HW_LIGHT:-1}") || return
	publish -r -t "$light" -m "$level"
}

switch_light() {
	hw_switch "${HW_LIGHT:-1}" "$1" || return
	light_state
}

# The sensor's line looked at five times a second, its motion published on
# each change, on a USR1 (everything published again) and every heartbeat,
# counted in looks (so a little longer than its seconds), well inside the
# 150 s after which Home Assistant gives the level up.  A level the broker
# refused is tried again at the next look.
watch_motion() {
	trap - TERM INT HUP
	again=1
	trap 'again=1' USR1
	last='' looks=0 unread=''
	while :; do
		if level=$(hw_sense "${HW_SENSOR:-6}"); then
			unread=
			if [ "$level" = "$active" ]; then seen=1; else seen=0; fi
			looks=$((looks + 1))
			if [ "$seen" != "$last" ] || [ "$again" = 1 ] || [ "$looks" -ge $((${HW_MQTT_HEARTBEAT:-60} * 5)) ]; then
				again=0 looks=0
				if publish -t "$motion" -m "$seen"; then last=$seen; else last=; fi
			fi
		elif [ -z "$unread" ]; then
			unread=1
			echo "${0##*/}: pin ${HW_SENSOR:-6} could not be read: no GPIO board, no right to it, or a pin outside 0-31" >&2
		fi
		sleep 0.2
	done
}

# Everything Home Assistant shows of the device, again: after a broker that
# lost its retained messages, or a Home Assistant that lost its states.
# The distance is the last one the state unit published, as this unit heard
# it; the motion sensor's watcher publishes its level at its next look.
announce() {
	discovery
	light_state
	publish -r -t "$availability" -m online
	if [ -n "$heard_availability" ]; then
		publish -r -t "$distance_availability" -m "$heard_availability"
	fi
	if [ "$heard_availability" = online ] && [ -n "$heard_distance" ]; then
		publish -t "$distance" -m "$heard_distance"
	fi
	kill -USR1 "$watcher" 2>/dev/null || :
}

# One line each from mosquitto_sub: its debug lines ("Client ..."), one of
# which says the subscriptions are in place on each connection, and each
# message as "RETAINED TOPIC HEX", its payload as hex, one line whatever
# bytes it holds, only ever compared whole: ON 4f4e, OFF 4f4646, online
# 6f6e6c696e65, offline 6f66666c696e65.  Anything else does nothing.  A
# retained command is someone's old one, never Home Assistant's, which
# publishes its commands unretained.
handle() {
	trap - TERM INT HUP
	heard_availability='' heard_distance=''
	while read -r line; do
		case $line in
		"Client "*" received SUBACK") announce || : ;;
		"Client "*) ;;
		"0 $light_set 4f4e") switch_light "$on" || : ;;
		"0 $light_set 4f4646") switch_light "$off" || : ;;
		"1 $light_set "*) echo "${0##*/}: ignored a retained command" >&2 ;;
		"0 $light_set" | "0 $light_set "*) echo "${0##*/}: ignored a command that is neither ON nor OFF" >&2 ;;
		?" homeassistant/status 6f6e6c696e65") announce || : ;;
		?" $availability 6f6e6c696e65") ;;
		# An earlier connection's will, come after this one's "online",
		# or a message cleared: this unit is still here.
		?" $availability "*) publish -r -t "$availability" -m online || : ;;
		?" $distance_availability 6f6e6c696e65") heard_availability=online ;;
		?" $distance_availability 6f66666c696e65") heard_availability=offline ;;
		# A number ("3" then a digit each) or None.
		?" $distance 4e6f6e65") heard_distance=None ;;
		?" $distance "*)
			cm=$(printf '%s\n' "${line##* }" | sed -n '/^\(3[0-9]\)\{1,6\}$/s/3\([0-9]\)/\1/gp')
			[ -z "$cm" ] || heard_distance=$cm
			;;
		esac
	done
}

run_light() {
	scratch=$(mktemp -d)
	mkfifo "$scratch/messages"
	subscriber='' watcher='' handler=''
	trap 'stop TERM' TERM
	trap 'stop INT' INT
	trap 'stop HUP' HUP
	watch_motion &
	watcher=$!
	# No line longer than the longest this acts on reaches the shell, which
	# would read it a byte at a time: a payload of megabytes is cut short
	# by cut, at C's speed, and is then no command.  The longest is
	# "R distance/availability offline".
	max=$((${#distance_availability} + 20))
	{ stdbuf -oL cut -c "1-$max" | handle; } <"$scratch/messages" &
	handler=$!
	# The subscriber is the one writer the handler's end ever has, however
	# early either is stopped: the handler then reads to its end, and ends.
	exec 3>"$scratch/messages"
	# Line-buffered: the debug line that says it subscribed is otherwise
	# held until the next message comes.
	stdbuf -oL mosquitto_sub -d -h "$host" -p "$port" -q 1 -F '%r %t %x' \
		--will-topic "$availability" --will-payload offline --will-qos 1 --will-retain \
		-t "$light_set" -t homeassistant/status -t "$availability" \
		-t "$distance" -t "$distance_availability" </dev/null >&3 3>&- &
	subscriber=$!
	exec 3>&-
	status=0
	wait "$subscriber" || status=$?
	# The broker refused the login, or the subscriber was stopped on its
	# own: started again by the unit when that was a failure.
	kill "$watcher" 2>/dev/null || :
	wait "$handler" || :
	publish -r -t "$availability" -m offline 2>/dev/null || :
	rm -rf "$scratch"
	exit "$status"
}

# The device's "offline", said by the process that holds the login, once
# nothing of its own can come after it: the subscriber ended and its
# messages' handler done.  The subscriber is killed outright: its own
# handler of SIGTERM and SIGINT can hang it for good when a second signal
# comes (a stop of the whole unit's group sends one, this the next), and a
# kill leaves its will, which says "offline" too.  Then the signal's own
# end, which systemd counts as a clean stop.
stop() {
	[ -z "$subscriber" ] || kill -s KILL "$subscriber" 2>/dev/null || :
	[ -z "$watcher" ] || kill "$watcher" 2>/dev/null || :
	[ -z "$handler" ] || wait "$handler" 2>/dev/null || :
	publish -r -t "$availability" -m offline || :
	rm -rf "$scratch"
	trap - "$1"
	kill -s "$1" $$
}

run_state() {
	# hw_sense ends with 1 when the GPIO library cannot be set up; hw_range
	# would print nothing, which is no reading, so the board is known to be
	# there before it runs.  hw-pins.service made the echo an input, as
	# hw_sense leaves it, and the trigger an output.
	hw_sense "${HW_ECHO:-5}" >/dev/null || fail "pin ${HW_ECHO:-5} could not be set up: no GPIO board, no right to it, or a pin outside 0-31"
	cm=$(hw_range "${HW_TRIGGER:-4}" "${HW_ECHO:-5}") || :
	if [ -z "$cm" ]; then
		publish -r -t "$distance_availability" -m offline
	else
		publish -r -t "$distance_availability" -m online
		# "None" is a sensor's unknown; an empty payload would keep the
		# last distance.
		if [ "$cm" -gt 400 ]; then cm=None; fi
		publish -t "$distance" -m "$cm"
	fi
}

# An empty retained message clears one: without its configurations Home
# Assistant removes the device.
remove() {
	for topic in $configs "$availability" "$light" "$distance_availability"; do
		publish -r -n -t "$topic"
	done
}

case ${1:-} in
light) run_light ;;
state) run_state ;;
remove) remove ;;
*)
	echo "usage: ${0##*/} light|state|remove [NODE]" >&2
	exit 2
	;;
esac
