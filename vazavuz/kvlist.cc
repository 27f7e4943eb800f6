// Key-value list over the ordered tree.
#include "vazavuz/kvlist.h"

#include <cstdlib>
#include <cstring>

#include "vazavuz/utils.h"

// Maps string keys to private copies of values, held in an ordered tree. The get_len callback
// given to kvlist_init tells kvlist_set how many bytes to copy; for C strings this function counts
// the terminator too. Pointers from kvlist_get belong to the list and end when the key is replaced
// or deleted.
int kvlist_strlen(struct kvlist *, const void *data)
{
	return (int)strlen((const char *)data) + 1;
}

void kvlist_init(struct kvlist *kv, int (*get_len)(struct kvlist *kv, const void *data))
{
	avl_init(&kv->avl, avl_strcmp, false, nullptr);
	kv->get_len = get_len;
}

static struct kvlist_node *find(struct kvlist *kv, const char *name)
{
	struct kvlist_node *node = nullptr;
	return avl_find_element(&kv->avl, name, node, avl);
}

void *kvlist_get(struct kvlist *kv, const char *name)
{
	struct kvlist_node *node = find(kv, name);
	return node ? node->data : nullptr;
}

bool kvlist_delete(struct kvlist *kv, const char *name)
{
	struct kvlist_node *node = find(kv, name);
	if (!node)
		return false;
	avl_delete(&kv->avl, &node->avl);
	free(node);
	return true;
}

bool kvlist_set(struct kvlist *kv, const char *name, const void *data)
{
	int len = kv->get_len(kv, data);
	if (len < 0)
		return false;
	size_t nlen = strlen(name) + 1;
	void *value;
	char *key;
	struct kvlist_node *node = (struct kvlist_node *)calloc_multi(
		sizeof(*node), &value, (size_t)len, &key, nlen, nullptr);
	if (!node)
		return false;
	memcpy(value, data, (size_t)len);
	memcpy(key, name, nlen);
	node->data = value;
	node->avl.key = key;

	// The old entry goes only after the new one is complete, so a failed allocation keeps it, and
	// data or name may point into it. It must go before the insert, as the tree refuses duplicate
	// keys.
	kvlist_delete(kv, name);
	avl_insert(&kv->avl, &node->avl);
	return true;
}

void kvlist_free(struct kvlist *kv)
{
	struct kvlist_node *node, *tmp;
	avl_for_each_element_safe(&kv->avl, node, avl, tmp) {
		avl_delete(&kv->avl, &node->avl);
		free(node);
	}
}
