// The words hw_sim reads and shows for the board's settings: a setting's
// value is its word's index in the table.  The device, sensor and fault
// words are the library's too (names.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "names.h"

namespace hwsim {

inline constexpr const char *mode_names[] = {"input", "output"};
inline constexpr const char *pull_names[] = {"off", "down", "up"};
inline constexpr const char *drive_names[] = {"0", "1"};

// The word for value; "?" for a value the table has no word for (a word
// changed under show by hand).
template <std::size_t N> const char *name_of(const char *const (&names)[N], uint32_t value)
{
	return value < N ? names[value] : "?";
}

inline const hw_device_word &device_words(uint32_t device)
{
	static constexpr hw_device_word unknown = {"?", "?", "?", "?"};
	return device < HW_ROWS(hw_device_words) ? hw_device_words[device] : unknown;
}

} // namespace hwsim
