#!/bin/sh
# The ranger, the motion sensor and the light in Home Assistant over MQTT,
# with its discovery, through Debian's mosquitto-clients.  Run by the units
# hw-mqtt.service ("light") and hw-mqtt-state.service ("state"); installed
# as /usr/local/bin/hw-mqtt, as hw-mqtt.service says.
#
#   hw-mqtt light   publishes the retained discovery configurations and the
#                   light's state, holds the availability (a last will says
#                   "offline" if it dies) and switches the light on each ON or
#                   OFF from Home Assistant; when Home Assistant says it is
#                   online again, the configurations are published anew
#   hw-mqtt state   one distance reading and the motion sensor's level
#   hw-mqtt offline the availability "offline", as the light unit stops
#
# What Home Assistant shows of the distance: the number in cm for a reading;
# unavailable for no reading (no echo, none sound in three pulses, other
# runs measuring); unknown for nothing in range, a reading past the module's
# 400 cm (with nothing in front a module holds its echo about 38 ms, which
# prints 646), which is no distance to store.  A distance and a motion level
# not renewed for 150 s, the state unit stopped, turn unavailable too.
#
# From the environment (/etc/default/hw-mqtt, from hw-mqtt.env): HW_MQTT_HOST, HW_MQTT_PORT (1883
# unless set), and the wiringPi pins HW_TRIGGER, HW_ECHO, HW_SENSOR, HW_LIGHT
# and HW_LIGHT_OFF, the light's off level.  The login is never an argument,
# where every user could read it: mosquitto_pub and mosquitto_sub read it
# from their options files, $XDG_CONFIG_HOME/mosquitto_pub and
# .../mosquitto_sub, which the units hand over as credentials, readable by
# the service alone.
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
[ -n "$host" ] || fail "HW_MQTT_HOST is not set: the broker's address, in /etc/default/hw-mqtt"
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

# Topics and ids from the machine's name, which stays as it is: Home
# Assistant knows the entities by their unique_id.  Discovery allows only
# these characters in a node id.
node=$(uname -n | tr -c 'A-Za-z0-9_\n-' _)
base=hw-tools/$node
availability=$base/availability
distance=$base/distance
distance_availability=$base/distance/availability
motion=$base/motion
light=$base/light
light_set=$base/light/set

publish() {
	mosquitto_pub -h "$host" -p "$port" -q 1 "$@" </dev/null
}

# Every value put in is a fixed word or the node id: none needs escaping.
discovery() {
	device=$(printf '"device":{"identifiers":["hw-tools-%s"],"name":"%s","model":"Raspberry Pi GPIO (hw tools)"}' "$node" "$node")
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

run_light() {
	discovery
	light_state
	publish -r -t "$availability" -m online
	# Payloads arrive as hex (%x), one line each whatever bytes they hold,
	# and are only ever compared whole: ON 4f4e, OFF 4f4646, online
	# 6f6e6c696e65.  Anything else does nothing.  The last line is
	# mosquitto_sub's status, a "topic" none of these can be.
	{
		status=0
		mosquitto_sub -h "$host" -p "$port" -q 1 -F '%t %x' \
			--will-topic "$availability" --will-payload offline --will-qos 1 --will-retain \
			-t "$light_set" -t homeassistant/status -t "$availability" </dev/null || status=$?
		echo "exit $status"
	} | while read -r topic hex; do
		case "$topic $hex" in
		"$light_set 4f4e") switch_light "$on" || : ;;
		"$light_set 4f4646") switch_light "$off" || : ;;
		"homeassistant/status 6f6e6c696e65") { discovery && light_state; } || : ;;
		"$availability 6f6e6c696e65") ;;
		# An earlier connection's will, come after this one's "online",
		# or a message cleared: this unit is still here.
		"$availability "*) publish -r -t "$availability" -m online || : ;;
		"$light_set "*) echo "${0##*/}: ignored a command that is neither ON nor OFF" >&2 ;;
		"exit "*) exit "$hex" ;;
		esac
	done
}

run_state() {
	# hw_sense ends with 1 when the GPIO library cannot be set up; hw_range
	# would print nothing, which is no reading, so the board is known to be
	# there before it runs.  hw-pins.service made the trigger an output.
	level=$(hw_sense "${HW_SENSOR:-6}") || fail "pin ${HW_SENSOR:-6} could not be set up: no GPIO board, no right to it, or a pin outside 0-31"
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
	publish -t "$motion" -m "$level"
}

case ${1:-} in
light) run_light ;;
state) run_state ;;
offline) publish -r -t "$availability" -m offline ;;
*)
	echo "usage: ${0##*/} light|state|offline" >&2
	exit 2
	;;
esac
