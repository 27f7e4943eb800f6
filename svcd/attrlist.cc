// Indexed member lists.
#include "svcd/attrlist.h"

#include <cstdlib>
#include <cstring>

// Keeps the members of a table or string array in a tree sorted by key, so two descriptions
// compare equal whatever order their members were written in. attrlist_fill allocates the nodes
// and attrlist_free releases them, but keys and attributes point into the container, which must
// outlive the list. Every list must be initialised before the other calls.
void attrlist_init(struct attrlist *l)
{
	avl_init(&l->avl, avl_strcmp, false, nullptr);
}

void attrlist_free(struct attrlist *l)
{
	struct attrlist_node *n, *tmp;
	avl_for_each_element_safe(&l->avl, n, avl, tmp) {
		avl_delete(&l->avl, &n->avl);
		free(n);
	}
}

int attrlist_fill(struct attrlist *l, const struct tlv_attr *container, enum attrlist_key key,
		  bool strings)
{
	if (!container)
		return 0;
	const struct tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, container, rem) {
		bool is_string = tlvmsg_type(pos) == TLVMSG_TYPE_STRING;
		if (strings && !is_string)
			return -1;
		// By value, a member that is not a string has no key and is skipped below.
		const char *k = key == ATTRLIST_BY_NAME ? tlvmsg_name(pos)
			      : is_string ? tlvmsg_get_string(pos) : nullptr;
		if (!k)
			continue;
		auto *n = (struct attrlist_node *)calloc(1, sizeof(struct attrlist_node));
		if (!n)
			return -1;
		n->attr = pos;
		n->avl.key = k;
		// A refused insert means the key is already present, so the new node is dropped.
		if (avl_insert(&l->avl, &n->avl))
			free(n);
	}
	return 0;
}

bool attrlist_equal(const struct attrlist *a, const struct attrlist *b)
{
	// Equal counts let the loop below test only the end of a.
	if (a->avl.count != b->avl.count)
		return false;
	const struct list_head *pa = a->avl.list_head.next, *pb = b->avl.list_head.next;
	for (; pa != &a->avl.list_head; pa = pa->next, pb = pb->next) {
		auto *na = container_of(pa, struct attrlist_node, avl.list);
		auto *nb = container_of(pb, struct attrlist_node, avl.list);
		if (strcmp((const char *)na->avl.key, (const char *)nb->avl.key) ||
		    !tlv_attr_equal(na->attr, nb->attr) || na->ifindex != nb->ifindex ||
		    memcmp(na->md5, nb->md5, sizeof(na->md5)))
			return false;
	}
	return true;
}

// Moves every node of src into dst (dst empty).
static void attrlist_move(struct attrlist *dst, struct attrlist *src)
{
	struct attrlist_node *n, *tmp;
	avl_for_each_element_safe(&src->avl, n, avl, tmp) {
		avl_delete(&src->avl, &n->avl);
		avl_insert(&dst->avl, &n->avl);
	}
}

// Nodes are linked to their own tree's head, so they are reinserted one by one instead of copying
// the structs.
void attrlist_swap(struct attrlist *a, struct attrlist *b)
{
	struct attrlist t;
	attrlist_init(&t);
	attrlist_move(&t, a);
	attrlist_move(a, b);
	attrlist_move(b, &t);
}

struct attrlist_node *attrlist_find(const struct attrlist *l, const char *key)
{
	struct attrlist_node *n = nullptr;
	return avl_find_element(&l->avl, key, n, avl);
}
