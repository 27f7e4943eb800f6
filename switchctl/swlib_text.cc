// swlib_text: attribute values from the text of a command line or a configuration option.
#include "swlib.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Converts text into integers, port lists and link settings, and prints the port map. The parsers
// share the blank test below, which does not depend on the locale, and walk the text once from
// left to right. Integers and port lists are rejected as a whole on the first bad character, while
// link text is read word by word and keeps whatever it understands.
bool is_blank(char c)
{
	return c == ' ' || (c >= 9 && c <= 13);
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

// Blanks may surround the number, so ` 42 ` gives 42, while `42x` and blank text give -1. `*out`
// is written only on success.
int swlib_parse_int(const char *text, int *out)
{
	while (is_blank(*text))
		text++;
	if (!*text)
		return -1;
	char *end;
	errno = 0;
	long v = strtol(text, &end, 10);
	while (is_blank(*end))
		end++;
	// Where long is wider than int, 2147483648 converts without ERANGE and only the INT_MAX test
	// rejects it.
	if (end == text || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX)
		return -1;
	*out = static_cast<int>(v);
	return 0;
}

// `0 1 6t` gives ids 0, 1 and 6, the last one tagged. Empty text succeeds with an empty list;
// after a failure the list holds the entries read before the bad one.
int swlib_parse_ports(const char *text, int max, std::vector<swlib_port_entry> *out)
{
	out->clear();
	const char *p = text;
	for (;;) {
		while (is_blank(*p))
			p++;
		if (!*p)
			return 0;
		if (!is_digit(*p))
			return -1;
		if (static_cast<int>(out->size()) >= max)
			return -1;
		swlib_port_entry e;
		unsigned long n = 0;
		while (is_digit(*p)) {
			n = n * 10 + static_cast<unsigned>(*p - '0');
			if (n > UINT32_MAX)
				return -1;
			p++;
		}
		e.id = static_cast<uint32_t>(n);
		while (*p == 't') {
			e.flags |= SWLIB_PORT_TAGGED;
			p++;
		}
		if (*p && !is_blank(*p))
			return -1;
		if (*p)
			p++;
		out->push_back(e);
	}
}

// Changes only the settings the text names, so the caller's values in `*out` survive for the rest.
// `speed 100 duplex full` stores 100 and sets the duplex flag.
void swlib_parse_link(const char *text, swlib_link_state *out)
{
	enum { OPTION, DUPLEX, ANEG, SPEED } state = OPTION;
	std::string word;
	const char *p = text;
	while (*p) {
		while (is_blank(*p))
			p++;
		if (!*p)
			break;
		const char *start = p;
		while (*p && !is_blank(*p))
			p++;
		word.assign(start, p);
		switch (state) {
		case OPTION:
			if (word == "duplex")
				state = DUPLEX;
			else if (word == "autoneg")
				state = ANEG;
			else if (word == "speed")
				state = SPEED;
			else
				fprintf(stderr, "Unsupported option %s\n", word.c_str());
			// Goes straight to the next word, past the reset to OPTION below, so that a keyword's
			// state lasts until its value is read.
			continue;
		case DUPLEX:
			if (word == "half")
				out->flags &= ~SWLIB_LINK_DUPLEX;
			else if (word == "full")
				out->flags |= SWLIB_LINK_DUPLEX;
			else
				fprintf(stderr, "Unsupported value %s\n", word.c_str());
			break;
		case ANEG:
			if (word == "on")
				out->flags |= SWLIB_LINK_ANEG;
			else if (word == "off")
				out->flags &= ~SWLIB_LINK_ANEG;
			else
				fprintf(stderr, "Unsupported value %s\n", word.c_str());
			break;
		case SPEED: {
			int speed;
			if (swlib_parse_int(word.c_str(), &speed) < 0 || speed < 0)
				fprintf(stderr, "Unsupported value %s\n", word.c_str());
			else
				out->speed = static_cast<uint32_t>(speed);
			break;
		}
		}
		state = OPTION;
	}
}

void swlib_print_portmap(swlib_switch *dev, const char *segment)
{
	// Without a map every port but the CPU's counts as not mapped.
	auto mapped = [dev](int i) -> const swlib_portmap_entry * {
		if (dev->portmap.empty() || !dev->portmap[i].segment)
			return nullptr;
		return &dev->portmap[i];
	};
	// Without a segment the whole table is printed, for example `port4:` with `wan.1`; otherwise
	// only matching port numbers, separated by spaces, on one line.
	if (!segment) {
		printf("%s - %s\n", dev->dev_name, dev->name.c_str());
		for (int i = 0; i < dev->ports; i++) {
			const swlib_portmap_entry *e = mapped(i);
			if (i == dev->cpu_port)
				printf("port%d:\tcpu\n", i);
			else if (!e)
				printf("port%d:\tdisabled\n", i);
			else
				printf("port%d:\t%s.%d\n", i, e->segment->c_str(), static_cast<int>(e->virt));
		}
		return;
	}
	if (strcmp(segment, "cpu") == 0) {
		printf("%d ", dev->cpu_port);
		return;
	}
	bool disabled = strcmp(segment, "disabled") == 0;
	for (int i = 0; i < dev->ports; i++) {
		const swlib_portmap_entry *e = mapped(i);
		if (disabled ? !e : (e && *e->segment == segment))
			printf("%d ", i);
	}
}
