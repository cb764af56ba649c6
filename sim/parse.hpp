// How hw_sim reads a command's words into a plan: each parse function
// reads every word, numbers by one rule, and gives the plan or fails with
// a usage error, before the board is touched.
#pragma once

#include <cstring>

#include "fail.hpp"
#include "plans.hpp"

namespace hwsim {

// A command's own words, after its name.
class Args {
public:
	Args(const char *command, int count, char *const *word) : command_(command), count_(count), word_(word)
	{
	}

	const char *command() const
	{
		return command_;
	}
	int count() const
	{
		return count_;
	}
	const char *operator[](int i) const
	{
		return word_[i];
	}
	bool is(int i, const char *text) const
	{
		return std::strcmp(word_[i], text) == 0;
	}
	// Refuses a count of words outside min..max; what names the form in the error.
	void need(int min, int max, const char *what) const
	{
		if (count_ < min || count_ > max)
			fail(usage_status, "wrong number of arguments for '%s'" SEE_HELP, what);
	}
	void need(int min, int max) const
	{
		need(min, max, command_);
	}

private:
	const char *command_;
	int count_;
	char *const *word_;
};

// A command of no arguments: its name is the whole plan.
template <class P> Plan parse_bare(const Args &a)
{
	a.need(0, 0);
	return P{};
}

template <class P> Plan parse_file(const Args &a)
{
	a.need(1, 1);
	return P{a[0]};
}

Plan parse_show(const Args &a);
Plan parse_set(const Args &a);
Plan parse_attach(const Args &a);
Plan parse_detach(const Args &a);
Plan parse_sensor(const Args &a);
Plan parse_ranger(const Args &a);
Plan parse_clock(const Args &a);
Plan parse_vcd(const Args &a);
Plan parse_library(const Args &a);

} // namespace hwsim
