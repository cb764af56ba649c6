// The words hw_sim reads and shows for the board's settings: a setting's
// value is its word's index in the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwsim {

inline constexpr const char *mode_names[] = {"input", "output"};
inline constexpr const char *pull_names[] = {"off", "down", "up"};
inline constexpr const char *drive_names[] = {"0", "1"};
inline constexpr const char *device_names[] = {"none", "light", "sensor", "ranger-trigger", "ranger-echo"};
inline constexpr const char *sensor_names[] = {"open", "low", "high"};
inline constexpr const char *fault_names[] = {"none", "silent", "stuck", "early"};

// The word for value; "?" for a value the table has no word for.
template <std::size_t N> const char *name_of(const char *const (&names)[N], uint32_t value)
{
	return value < N ? names[value] : "?";
}

} // namespace hwsim
