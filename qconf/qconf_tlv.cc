// Configuration sections as typed attribute tables, and their comparison.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "qconf/qconf_priv.h"

// Appends one value of that type; 1 added, 0 not convertible, -1 no room.
static int put_value(tlv_buf *b, int type, const char *name, const char *v)
{
	// strtoll and strtod leave end at the first character they could not read, so a nonzero *end
	// means trailing text, as in "12x".
	char *end;
	switch (type) {
	case TLVMSG_TYPE_UNSPEC:
	case TLVMSG_TYPE_STRING:
		return tlvmsg_add_string(b, name, v) ? -1 : 1;
	case TLVMSG_TYPE_BOOL: {
		static const char *const yes[] = {"1", "on", "true", "yes", "enabled"};
		static const char *const no[] = {"0", "off", "false", "no", "disabled"};
		for (const char *y : yes)
			if (!strcmp(v, y))
				return tlvmsg_add_bool(b, name, true) ? -1 : 1;
		for (const char *n : no)
			if (!strcmp(v, n))
				return tlvmsg_add_bool(b, name, false) ? -1 : 1;
		return 0;
	}
	case TLVMSG_TYPE_INT16:
	case TLVMSG_TYPE_INT32:
	case TLVMSG_TYPE_INT64: {
		errno = 0;
		long long n = strtoll(v, &end, 0);
		// An empty text also ends at its NUL without setting errno, so it needs its own test.
		// errno reports a number outside long long. Base 0 reads "0x10" as 16 and "010" as 8.
		if (!*v || *end || errno)
			return 0;
		if (type == TLVMSG_TYPE_INT16) {
			// The range runs from the signed minimum to the unsigned maximum because just the bits
			// are stored: -1 and 65535 both become 0xffff, while 65536 is refused.
			if (n < SHRT_MIN || n > USHRT_MAX)
				return 0;
			return tlvmsg_add_u16(b, name, (uint16_t)n) ? -1 : 1;
		}
		if (type == TLVMSG_TYPE_INT32) {
			if (n < INT_MIN || n > (long long)UINT_MAX)
				return 0;
			return tlvmsg_add_u32(b, name, (uint32_t)n) ? -1 : 1;
		}
		return tlvmsg_add_u64(b, name, (uint64_t)n) ? -1 : 1;
	}
	case TLVMSG_TYPE_DOUBLE: {
		errno = 0;
		double d = strtod(v, &end);
		if (!*v || *end || errno)
			return 0;
		return tlvmsg_add_double(b, name, d) ? -1 : 1;
	}
	}
	return 0;
}

// Elements that do not convert are left out, so the array may end up short or empty and still
// count as added.
static int put_array(tlv_buf *b, const char *name, int etype, qconf_option *o)
{
	void *c = tlvmsg_open_array(b, name);
	if (!c)
		return -1;
	if (o->type == QCONF_OPT_LIST) {
		qconf_element *i;
		qconf_foreach_item(i, o)
			if (put_value(b, etype, nullptr, i->name) < 0)
				return -1;
	} else {
		// A single value is split at blanks and tabs.
		std::string_view v = o->v.string;
		std::string word;
		while (!v.empty()) {
			size_t s = v.find_first_not_of(" \t");
			if (s == std::string_view::npos)
				break;
			v.remove_prefix(s);
			size_t e = v.find_first_of(" \t");
			// The copy gives put_value the NUL-terminated text it needs. For " a  b" the words are
			// "a" and "b"; at the last one e is npos and the rest is taken.
			word.assign(v.substr(0, e));
			if (put_value(b, etype, nullptr, word.c_str()) < 0)
				return -1;
			v.remove_prefix(e == std::string_view::npos ? v.size() : e);
		}
	}
	tlvmsg_close_array(b, c);
	return 1;
}

// done is shared by the whole recursion, so a name filled by one list is skipped in the lists
// after it. The next lists must not form a cycle, as nothing here stops one.
static int convert(tlv_buf *b, qconf_section *s, const qconf_tlv_param_list *p,
		   std::vector<std::string_view> &done)
{
	qconf_option *o;
	qconf_foreach_option(o, s) {
		for (int i = 0; i < p->n_params; i++) {
			const tlvmsg_policy &pol = p->params[i];
			if (!pol.name || strcmp(pol.name, o->e.name))
				continue;
			bool seen = false;
			for (std::string_view d : done)
				seen |= d == pol.name;
			if (seen)
				break;
			int r;
			if (pol.type == TLVMSG_TYPE_ARRAY) {
				// info runs parallel to params, giving the element type; without it elements are
				// strings.
				int et = p->info ? p->info[i].type : TLVMSG_TYPE_STRING;
				r = put_array(b, pol.name, et, o);
			} else if (o->type == QCONF_OPT_STRING) {
				r = put_value(b, pol.type, pol.name, o->v.string);
			} else {
				r = 0;	// a scalar takes only a single value
			}
			if (r < 0)
				return QCONF_ERR_MEM;
			// A value that did not convert is not recorded, so a next list giving the same name
			// another type can still take the option.
			if (r > 0)
				done.push_back(pol.name);
			break;
		}
	}
	for (int i = 0; i < p->n_next; i++) {
		int err = convert(b, s, p->next[i], done);
		if (err)
			return err;
	}
	return QCONF_OK;
}

int qconf_to_tlv(tlv_buf *b, qconf_section *s, const qconf_tlv_param_list *p)
{
	if (!b || !s || !p)
		return QCONF_ERR_INVAL;
	try {
		std::vector<std::string_view> done;
		return convert(b, s, p, done);
	} catch (...) {
		return QCONF_ERR_MEM;
	}
}

// Both tables are indexed like config->params; the next lists are not looked at. Bits are set but
// not cleared, so the caller zeroes diff and sizes it for n_params. With 64-bit longs, parameter
// 70 is bit 6 of diff[1].
bool qconf_tlv_diff(tlv_attr **tb, tlv_attr **tb_old, const qconf_tlv_param_list *config,
		    unsigned long *diff)
{
	const unsigned bits = sizeof(unsigned long) * CHAR_BIT;
	bool any = false;
	for (int i = 0; i < config->n_params; i++) {
		if (tlv_attr_equal(tb[i], tb_old[i]))
			continue;
		if (diff)
			diff[i / bits] |= 1UL << (i % bits);
		any = true;
	}
	return any;
}

// Attributes that no list names do not count. Each next list parses the same two messages again
// with its own policies.
static bool check_equal(const tlv_attr *a, const tlv_attr *b, const qconf_tlv_param_list *config)
{
	std::vector<tlv_attr *> ta(config->n_params), tb(config->n_params);
	if (tlvmsg_parse_attr(config->params, config->n_params, ta.data(), a) == -EBADMSG ||
	    tlvmsg_parse_attr(config->params, config->n_params, tb.data(), b) == -EBADMSG)
		return false;
	for (int i = 0; i < config->n_params; i++)
		if (!tlv_attr_equal(ta[i], tb[i]))
			return false;
	for (int i = 0; i < config->n_next; i++)
		if (!check_equal(a, b, config->next[i]))
			return false;
	return true;
}

bool qconf_tlv_check_equal(const tlv_attr *a, const tlv_attr *b, const qconf_tlv_param_list *config)
{
	// Two absent messages are equal; one absent message differs from any present one.
	if (!a || !b)
		return a == b;
	try {
		return check_equal(a, b, config);
	} catch (...) {
		return false;
	}
}
