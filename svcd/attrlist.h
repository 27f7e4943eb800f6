// Indexed member lists: the members of a table (or the strings of an array) kept in key order.
#pragma once

#include <cstdint>

#include "vazavuz/avl.h"
#include "vazavuz/tlvmsg.h"

// One member. The attribute points into the description copy that holds it.
struct attrlist_node {
	struct avl_node avl;
	const struct tlv_attr *attr;
	int ifindex;         // network devices
	uint8_t md5[16];     // files
};

struct attrlist {
	struct avl_tree avl;  // no duplicates: the first of equal keys wins
};

enum attrlist_key {
	ATTRLIST_BY_NAME,   // key: member name (tables)
	ATTRLIST_BY_VALUE,  // key: the string value (arrays of strings)
};

void attrlist_init(struct attrlist *l);
void attrlist_free(struct attrlist *l);
// Adds the members of `container` (none: nothing). With `strings` every member
// must be a string: -1 at the first that is not (the list keeps what it got).
// 0, or -1 also when memory runs out.
int attrlist_fill(struct attrlist *l, const struct tlv_attr *container, enum attrlist_key key,
		  bool strings);
// Same number of entries and, in key order, the same keys, attribute bytes,
// interface indexes and digests.
bool attrlist_equal(const struct attrlist *a, const struct attrlist *b);
// Exchanges the contents of two lists.
void attrlist_swap(struct attrlist *a, struct attrlist *b);
// The entry with that key, or none.
struct attrlist_node *attrlist_find(const struct attrlist *l, const char *key);

static inline bool attrlist_empty(const struct attrlist *l)
{
	return avl_is_empty(&l->avl);
}

#define attrlist_for_each(l, n) avl_for_each_element(&(l)->avl, n, avl)
