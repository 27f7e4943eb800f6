// Option specifications of valcheck: "option:datatype:default".
#pragma once

#include <string>

struct dt_spec {
	std::string option, datatype, def;
	bool has_datatype = false;	// a spec without one is invalid
};

// Splits at the colons without a backslash before them; the character after
// a separating colon always starts the next field; backslashes stay.
dt_spec dt_split_spec(const char *text);
