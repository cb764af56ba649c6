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

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSetup(void);
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void delayMicroseconds(unsigned int howLong);

#ifdef __cplusplus
}
#endif

#endif
