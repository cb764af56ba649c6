/*
 * The 40-pin header's table (header.h): every physical pin's row, with the
 * reset pulls and fixed pull-ups the board takes from it, and the lookup
 * by wiringPi number.
 */
#include "header.h"

#include <stddef.h>

#include <wiringPi.h>

#include "board.h"

/* A row's fields after its place: BCM, wiringPi, name, reset pull, fixed pull-up. */
#define POWER(name) -1, -1, name, PUD_OFF, 0
#define GPIO(bcm, wpi, name, pull) bcm, wpi, name, pull, 0
/* 1.8 kOhm to 3.3 V on the board, for the I2C bus: the pad's own pull-down (about 50 kOhm) loses to it. */
#define I2C(bcm, wpi, name) bcm, wpi, name, PUD_UP, 1

/*
 * At reset the processor pulls GPIO 0 to 8 up and 9 to 27 down.  Of the four
 * the first boards brought out on a header of their own (P5), its reset table
 * gives GPIO28 and GPIO29 no pull and pulls GPIO30 and GPIO31 down.
 */
const struct hw_header_row hw_header[HW_HEADER_ROWS] = {
    {1, POWER("3.3V")},
    {2, POWER("5V")},
    {3, I2C(2, 8, "GPIO2 (SDA1)")},
    {4, POWER("5V")},
    {5, I2C(3, 9, "GPIO3 (SCL1)")},
    {6, POWER("GND")},
    {7, GPIO(4, 7, "GPIO4 (GPCLK0)", PUD_UP)},
    {8, GPIO(14, 15, "GPIO14 (TXD)", PUD_DOWN)},
    {9, POWER("GND")},
    {10, GPIO(15, 16, "GPIO15 (RXD)", PUD_DOWN)},
    {11, GPIO(17, 0, "GPIO17", PUD_DOWN)},
    {12, GPIO(18, 1, "GPIO18", PUD_DOWN)},
    {13, GPIO(27, 2, "GPIO27", PUD_DOWN)},
    {14, POWER("GND")},
    {15, GPIO(22, 3, "GPIO22", PUD_DOWN)},
    {16, GPIO(23, 4, "GPIO23", PUD_DOWN)},
    {17, POWER("3.3V")},
    {18, GPIO(24, 5, "GPIO24", PUD_DOWN)},
    {19, GPIO(10, 12, "GPIO10 (MOSI)", PUD_DOWN)},
    {20, POWER("GND")},
    {21, GPIO(9, 13, "GPIO9 (MISO)", PUD_DOWN)},
    {22, GPIO(25, 6, "GPIO25", PUD_DOWN)},
    {23, GPIO(11, 14, "GPIO11 (SCLK)", PUD_DOWN)},
    {24, GPIO(8, 10, "GPIO8 (CE0)", PUD_UP)},
    {25, POWER("GND")},
    {26, GPIO(7, 11, "GPIO7 (CE1)", PUD_UP)},
    {27, GPIO(0, 30, "GPIO0 (ID_SD)", PUD_UP)},
    {28, GPIO(1, 31, "GPIO1 (ID_SC)", PUD_UP)},
    {29, GPIO(5, 21, "GPIO5", PUD_UP)},
    {30, POWER("GND")},
    {31, GPIO(6, 22, "GPIO6", PUD_UP)},
    {32, GPIO(12, 26, "GPIO12", PUD_DOWN)},
    {33, GPIO(13, 23, "GPIO13", PUD_DOWN)},
    {34, POWER("GND")},
    {35, GPIO(19, 24, "GPIO19", PUD_DOWN)},
    {36, GPIO(16, 27, "GPIO16", PUD_DOWN)},
    {37, GPIO(26, 25, "GPIO26", PUD_DOWN)},
    {38, GPIO(20, 28, "GPIO20", PUD_DOWN)},
    {39, POWER("GND")},
    {40, GPIO(21, 29, "GPIO21", PUD_DOWN)},
    {0, GPIO(28, 17, "GPIO28", PUD_OFF)},
    {0, GPIO(29, 18, "GPIO29", PUD_OFF)},
    {0, GPIO(30, 19, "GPIO30", PUD_DOWN)},
    {0, GPIO(31, 20, "GPIO31", PUD_DOWN)},
};

/*
 * Each pin's row is searched for once a process and kept: a tool reading a
 * pin in a loop (an echo that never comes) pays the search once.  Every
 * thread finds the same row, so threads that race here store one value.
 */
const struct hw_header_row *hw_header_of(int wpi)
{
	static const struct hw_header_row *found[HW_PINS];
	const struct hw_header_row *row;

	if (!hw_pin_valid(wpi))
		return NULL;
	row = __atomic_load_n(&found[wpi], __ATOMIC_RELAXED);
	if (row)
		return row;
	for (int i = 0; i < HW_HEADER_ROWS && !row; i++)
		if (hw_header[i].wpi == wpi)
			row = &hw_header[i];
	__atomic_store_n(&found[wpi], row, __ATOMIC_RELAXED);
	return row;
}

int hw_header_fixed_pull_up(int wpi)
{
	const struct hw_header_row *row = hw_header_of(wpi);
	return row && row->fixed_pull_up;
}
