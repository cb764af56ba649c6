// hw_sim's one number parser (number.hpp): strict digits, scaled to an
// integer by the row's decimals, and held to its limits.
#include "number.hpp"

#include <climits>
#include <cstdio>

namespace hwsim {

bool parse_number(const char *text, int decimals, long long min, long long max, long long &scaled)
{
	const char *p = text;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	// The magnitude has room for LLONG_MIN's; anything past it is refused as it comes.
	constexpr unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + 1;
	unsigned long long magnitude = 0;
	auto add_digit = [&magnitude](unsigned digit) {
		if (magnitude > (limit - digit) / 10)
			return false;
		magnitude = magnitude * 10 + digit;
		return true;
	};
	const char *digits = p;
	for (; *p >= '0' && *p <= '9'; p++)
		if (!add_digit(static_cast<unsigned>(*p - '0')))
			return false;
	if (p == digits)
		return false;
	int places = 0;
	if (*p == '.') {
		p++;
		for (; *p >= '0' && *p <= '9'; p++, places++)
			if (places == decimals || !add_digit(static_cast<unsigned>(*p - '0')))
				return false;
		if (places == 0)
			return false;
	}
	if (*p != '\0')
		return false;
	for (; places < decimals; places++)
		if (!add_digit(0))
			return false;
	long long value;
	if (negative)
		value = magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
	else if (magnitude == limit)
		return false;
	else
		value = static_cast<long long>(magnitude);
	if (value < min || value > max)
		return false;
	scaled = value;
	return true;
}

std::string format_number(long long scaled, int decimals)
{
	unsigned long long magnitude =
	    scaled < 0 ? 0ull - static_cast<unsigned long long>(scaled) : static_cast<unsigned long long>(scaled);
	unsigned long long unit = 1;
	for (int i = 0; i < decimals; i++)
		unit *= 10;
	char text[48];
	const char *sign = scaled < 0 ? "-" : "";
	int n = decimals > 0 ? std::snprintf(text, sizeof text, "%s%llu.%0*llu", sign, magnitude / unit, decimals,
					     magnitude % unit)
			     : std::snprintf(text, sizeof text, "%s%llu", sign, magnitude);
	// Trailing zeros go, and the dot with them when nothing follows it.
	for (int places = decimals; places > 0 && text[n - 1] == '0'; places--)
		n--;
	if (decimals > 0 && text[n - 1] == '.')
		n--;
	return std::string(text, static_cast<std::size_t>(n));
}

} // namespace hwsim
