# hw_switch 17 1, the gpiozero way, on its mock pin factory.
from gpiozero import Device, LED
from gpiozero.pins.mock import MockFactory

Device.pin_factory = MockFactory()
LED(17).on()
