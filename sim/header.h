/*
 * The Raspberry Pi's 40-pin header, once: each physical pin's place, its
 * processor (BCM) GPIO number, its wiringPi number and name, and for a GPIO
 * its pull at power-on and whether the board pulls it up for good.  The
 * simulated board's pins are the wiringPi numbers 0 to 31; everything that
 * needs to know where one sits on the header asks this table.
 */
#ifndef HW_SIM_HEADER_H
#define HW_SIM_HEADER_H

#ifdef __cplusplus
extern "C" {
#endif

struct hw_header_row {
	int physical;      /* 1 to 40; 0: not on the 40-pin header */
	int bcm;           /* the processor's GPIO number; -1: a power or ground pin */
	int wpi;           /* the wiringPi number; -1: none */
	const char *name;  /* as the pin map in hw-tools(7) names it */
	int reset_pull;    /* PUD_OFF, PUD_DOWN or PUD_UP: the pull at power-on */
	int fixed_pull_up; /* a resistor on the board holds the line high */
};

/* The header's 40 pins in order, then the GPIOs the library numbers that it lacks. */
enum { HW_HEADER_PINS = 40, HW_HEADER_ROWS = 44 };
extern const struct hw_header_row hw_header[HW_HEADER_ROWS];

/* The row of wiringPi pin wpi, NULL for a number the board has not; its physical is 0 off the header. */
const struct hw_header_row *hw_header_of(int wpi);

/* Whether the board's own resistor pulls pin wpi up, whatever its pull is set to. */
int hw_header_fixed_pull_up(int wpi);

#ifdef __cplusplus
}
#endif

#endif
