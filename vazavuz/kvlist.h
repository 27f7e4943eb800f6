// Key-value list: string keys in order, each with a copy of its value.
#pragma once

#include "vazavuz/avl.h"

struct kvlist {
	struct avl_tree avl;
	// Length of a value in bytes (kvlist_strlen for C strings).
	int (*get_len)(struct kvlist *kv, const void *data);
};

struct kvlist_node {
	struct avl_node avl;
	void *data;  // the copy of the value, 4-byte aligned
};

int kvlist_strlen(struct kvlist *kv, const void *data);
void kvlist_init(struct kvlist *kv, int (*get_len)(struct kvlist *kv, const void *data));
void kvlist_free(struct kvlist *kv);
// The stored value, or null.
void *kvlist_get(struct kvlist *kv, const char *name);
// Stores a copy of data under name, replacing an old value; false when memory runs out.
bool kvlist_set(struct kvlist *kv, const char *name, const void *data);
bool kvlist_delete(struct kvlist *kv, const char *name);

// Walks in key order; name is a const char * variable, value a pointer variable.
#define kvlist_for_each(kv, name, value) \
	for (struct kvlist_node *vz_kvn = avl_is_empty(&(kv)->avl) ? nullptr : \
	         avl_first_element(&(kv)->avl, vz_kvn, avl); \
	     vz_kvn && (name = (const char *)vz_kvn->avl.key, \
	                value = (decltype(value))vz_kvn->data, true); \
	     vz_kvn = avl_is_last(&(kv)->avl, &vz_kvn->avl) ? nullptr : \
	         avl_next_element(vz_kvn, avl))
