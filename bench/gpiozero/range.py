# hw_range 4 5 on a 5,882 us echo: one reading, whole centimetres.
import warnings

from gpiozero import Device, DistanceSensor
from gpiozero.pins.mock import MockFactory, MockTriggerPin

warnings.simplefilter("ignore")  # its advice to use the pigpio factory
Device.pin_factory = MockFactory()
echo = Device.pin_factory.pin(5)
Device.pin_factory.pin(4, pin_class=MockTriggerPin, echo_pin=echo, echo_time=0.005882)
sensor = DistanceSensor(echo=5, trigger=4, max_distance=4, queue_len=1)
print("%.0f" % (sensor.distance * 100))
sensor.close()
