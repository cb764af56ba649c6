# hw_sense 25: an input with its pull-down on, read once.
from gpiozero import Device, DigitalInputDevice
from gpiozero.pins.mock import MockFactory

Device.pin_factory = MockFactory()
print(int(DigitalInputDevice(25, pull_up=False).value))
