// Versioned tree and its keyless list form.
#include "vazavuz/vlist.h"

#include <cstdlib>

void vlist_init(struct vlist_tree *tree, avl_tree_comp cmp, vlist_update_cb update)
{
	avl_init(&tree->avl, cmp, false, tree);
	tree->update = update;
	tree->keep_old = false;
	tree->no_delete = false;
	tree->version = 1;
}

void vlist_delete(struct vlist_tree *tree, struct vlist_node *node)
{
	if (!tree->no_delete)
		avl_delete(&tree->avl, &node->avl);
	tree->update(tree, nullptr, node);
}

void vlist_add(struct vlist_tree *tree, struct vlist_node *node, const void *key)
{
	node->avl.key = key;
	node->version = tree->version;

	struct avl_node *found = avl_find(&tree->avl, key);
	struct vlist_node *old = found ? container_of(found, struct vlist_node, avl) : nullptr;
	if (old) {
		if (tree->keep_old || tree->no_delete) {
			old->version = tree->version;
		} else {
			avl_delete(&tree->avl, &old->avl);
			avl_insert(&tree->avl, &node->avl);
		}
	} else {
		avl_insert(&tree->avl, &node->avl);
	}
	tree->update(tree, node, old);
}

void vlist_flush(struct vlist_tree *tree)
{
	struct vlist_node *node, *tmp;
	avl_for_each_element_safe(&tree->avl, node, avl, tmp) {
		if (tree->version != -1 &&
		    (node->version == tree->version || node->version == -1))
			continue;
		vlist_delete(tree, node);
	}
}

void vlist_flush_all(struct vlist_tree *tree)
{
	tree->version = -1;
	vlist_flush(tree);
}

void vz_vlist_simple_init(struct vlist_simple_tree *tree, int offset)
{
	INIT_LIST_HEAD(&tree->list);
	tree->version = 1;
	tree->head_offset = offset;
}

void vlist_simple_delete(struct vlist_simple_tree *tree, struct vlist_simple_node *node)
{
	list_del(&node->list);
	free((char *)node - tree->head_offset);
}

void vlist_simple_flush(struct vlist_simple_tree *tree)
{
	struct vlist_simple_node *n, *tmp;
	list_for_each_entry_safe(n, tmp, &tree->list, list) {
		if (tree->version != -1 && (n->version == tree->version || n->version == -1))
			continue;
		vlist_simple_delete(tree, n);
	}
}

void vlist_simple_flush_all(struct vlist_simple_tree *tree)
{
	tree->version = -1;
	vlist_simple_flush(tree);
}

void vlist_simple_replace(struct vlist_simple_tree *dest, struct vlist_simple_tree *old)
{
	struct vlist_simple_node *n, *tmp;
	vlist_simple_update(dest);
	list_for_each_entry_safe(n, tmp, &old->list, list) {
		list_del(&n->list);
		vlist_simple_add(dest, n);
	}
	vlist_simple_flush(dest);
}
