// Option specifications of valcheck: "option:datatype:default".
#include "sysbox/validate_spec.h"

#include <cstring>

// Walks the text once, appending to the field selected by the separating colons so far; a third
// one ends the walk and drops the rest.
dt_spec dt_split_spec(const char *text)
{
	dt_spec sp;
	std::string *fields[] = {&sp.option, &sp.datatype, &sp.def};
	int field = 0;
	size_t len = strlen(text);
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		if (c == ':' && (i == 0 || text[i - 1] != '\\')) {
			if (++field == 3)
				break;
			if (field == 1)
				sp.has_datatype = true;
			// "a::b" thus gives datatype ":b" and an empty default.
			if (i + 1 < len)
				*fields[field] += text[++i];
			continue;
		}
		*fields[field] += c;
	}
	if (sp.datatype.empty())
		sp.has_datatype = false;
	return sp;
}

