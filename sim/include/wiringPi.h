/*
 * GPIO calls of the simulated board.  The names, values and signatures
 * match the board's real GPIO library, so a tool built against this header
 * and the simulated libwiringPi.so runs unchanged on the real library.
 */
#ifndef WIRINGPI_SIM_H
#define WIRINGPI_SIM_H

#define INPUT 0
#define OUTPUT 1

#define LOW 0
#define HIGH 1

#define PUD_OFF 0
#define PUD_DOWN 1
#define PUD_UP 2

/* Which edges of a line wiringPiISR2 calls back for. */
#define INT_EDGE_FALLING 1
#define INT_EDGE_RISING 2
#define INT_EDGE_BOTH 3

#ifdef __cplusplus
extern "C" {
#endif

/* One edge: statusOK 1, the line's BCM number, INT_EDGE_RISING or _FALLING, the kernel's CLOCK_MONOTONIC stamp. */
struct WPIWfiStatus {
	int statusOK;
	unsigned int pinBCM;
	int edge;
	long long int timeStamp_us;
};

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void delayMicroseconds(unsigned int howLong);

/*
 * The line's edges, from the library's 3.16 on (earlier ones lack both: a
 * program that runs on either looks them up).  function runs on the
 * library's thread, once per edge, until wiringPiISRStop(pin).
 */
int wiringPiISR2(int pin, int edgeMode, void (*function)(struct WPIWfiStatus wfiStatus, void *userdata),
		 unsigned long debounce_period_us, void *userdata);
int wiringPiISRStop(int pin);

#ifdef __cplusplus
}
#endif

#endif
