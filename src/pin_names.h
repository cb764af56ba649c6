// Where each wiringPi pin is: its processor (BCM) GPIO number and its place
// on the 40-pin header, so that a reason can name a pin as a maker wired it.

#ifndef HW_PIN_NAMES_H
#define HW_PIN_NAMES_H

#include <cstddef>
#include <cstdio>

// The place of wiringPi pin n is pin_places[n]; physical 0: not on the
// 40-pin header (17 to 20 were on the first boards' P5).
struct PinPlace {
	int bcm, physical;
};
static constexpr int named_pins = 32;
static constexpr PinPlace pin_places[named_pins] = {
    {17, 11}, {18, 12}, {27, 13}, {22, 15}, {23, 16}, {24, 18}, {25, 22}, {4, 7},   {2, 3},  {3, 5},  {8, 24},
    {7, 26},  {10, 19}, {9, 21},  {11, 23}, {14, 8},  {15, 10}, {28, 0},  {29, 0},  {30, 0}, {31, 0}, {5, 29},
    {6, 31},  {13, 33}, {19, 35}, {26, 37}, {12, 32}, {16, 36}, {20, 38}, {21, 40}, {0, 27}, {1, 28},
};

// "wiringPi 4 (BCM 23, header pin 16)" into text, for a pin 0 to 31.
static inline void pin_name(char *text, size_t size, int wpi)
{
	const PinPlace &p = pin_places[wpi];
	if (p.physical)
		snprintf(text, size, "wiringPi %d (BCM %d, header pin %d)", wpi, p.bcm, p.physical);
	else
		snprintf(text, size, "wiringPi %d (BCM %d, not on the 40-pin header)", wpi, p.bcm);
}

// The wiringPi pin that a number read as a BCM number, or as a header pin,
// would be; -1 where it names no GPIO so.
static inline int pin_of_bcm(long bcm)
{
	for (int n = 0; n < named_pins; n++)
		if (pin_places[n].bcm == bcm)
			return n;
	return -1;
}

static inline int pin_of_physical(long physical)
{
	for (int n = 0; n < named_pins; n++)
		if (physical > 0 && pin_places[n].physical == physical)
			return n;
	return -1;
}

#endif
