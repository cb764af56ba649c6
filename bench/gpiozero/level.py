# hw_level 17: the level an output drives, read back.
from gpiozero import Device, DigitalOutputDevice
from gpiozero.pins.mock import MockFactory

Device.pin_factory = MockFactory()
print(int(DigitalOutputDevice(17, initial_value=None).value))
