#include "header.h"

#include <stddef.h>

#include <wiringPi.h>

#include "board.h"

#define POWER(physical, name)                                                                                          \
	{                                                                                                              \
		physical, -1, -1, name, PUD_OFF, 0                                                                     \
	}
#define GPIO(physical, bcm, wpi, name, pull)                                                                           \
	{                                                                                                              \
		physical, bcm, wpi, name, pull, 0                                                                      \
	}
/* 1.8 kOhm to 3.3 V on the board, for the I2C bus: the pad's own pull-down (about 50 kOhm) loses to it. */
#define I2C(physical, bcm, wpi, name)                                                                                  \
	{                                                                                                              \
		physical, bcm, wpi, name, PUD_UP, 1                                                                    \
	}

/*
 * At reset the processor pulls GPIO 0 to 8 up and 9 to 27 down.  Of the four
 * the first boards brought out on a header of their own (P5), its reset table
 * gives GPIO28 and GPIO29 no pull and pulls GPIO30 and GPIO31 down.
 */
const struct hw_header_row hw_header[HW_HEADER_ROWS] = {
    POWER(1, "3.3V"),
    POWER(2, "5V"),
    I2C(3, 2, 8, "GPIO2 (SDA1)"),
    POWER(4, "5V"),
    I2C(5, 3, 9, "GPIO3 (SCL1)"),
    POWER(6, "GND"),
    GPIO(7, 4, 7, "GPIO4 (GPCLK0)", PUD_UP),
    GPIO(8, 14, 15, "GPIO14 (TXD)", PUD_DOWN),
    POWER(9, "GND"),
    GPIO(10, 15, 16, "GPIO15 (RXD)", PUD_DOWN),
    GPIO(11, 17, 0, "GPIO17", PUD_DOWN),
    GPIO(12, 18, 1, "GPIO18", PUD_DOWN),
    GPIO(13, 27, 2, "GPIO27", PUD_DOWN),
    POWER(14, "GND"),
    GPIO(15, 22, 3, "GPIO22", PUD_DOWN),
    GPIO(16, 23, 4, "GPIO23", PUD_DOWN),
    POWER(17, "3.3V"),
    GPIO(18, 24, 5, "GPIO24", PUD_DOWN),
    GPIO(19, 10, 12, "GPIO10 (MOSI)", PUD_DOWN),
    POWER(20, "GND"),
    GPIO(21, 9, 13, "GPIO9 (MISO)", PUD_DOWN),
    GPIO(22, 25, 6, "GPIO25", PUD_DOWN),
    GPIO(23, 11, 14, "GPIO11 (SCLK)", PUD_DOWN),
    GPIO(24, 8, 10, "GPIO8 (CE0)", PUD_UP),
    POWER(25, "GND"),
    GPIO(26, 7, 11, "GPIO7 (CE1)", PUD_UP),
    GPIO(27, 0, 30, "GPIO0 (ID_SD)", PUD_UP),
    GPIO(28, 1, 31, "GPIO1 (ID_SC)", PUD_UP),
    GPIO(29, 5, 21, "GPIO5", PUD_UP),
    POWER(30, "GND"),
    GPIO(31, 6, 22, "GPIO6", PUD_UP),
    GPIO(32, 12, 26, "GPIO12", PUD_DOWN),
    GPIO(33, 13, 23, "GPIO13", PUD_DOWN),
    POWER(34, "GND"),
    GPIO(35, 19, 24, "GPIO19", PUD_DOWN),
    GPIO(36, 16, 27, "GPIO16", PUD_DOWN),
    GPIO(37, 26, 25, "GPIO26", PUD_DOWN),
    GPIO(38, 20, 28, "GPIO20", PUD_DOWN),
    POWER(39, "GND"),
    GPIO(40, 21, 29, "GPIO21", PUD_DOWN),
    GPIO(0, 28, 17, "GPIO28", PUD_OFF),
    GPIO(0, 29, 18, "GPIO29", PUD_OFF),
    GPIO(0, 30, 19, "GPIO30", PUD_DOWN),
    GPIO(0, 31, 20, "GPIO31", PUD_DOWN),
};

/*
 * Each pin's row is searched for once a process and kept: a tool reading a
 * pin in a loop (an echo that never comes) pays the search once.  Every
 * process finds the same row, so threads that race here store one value.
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
