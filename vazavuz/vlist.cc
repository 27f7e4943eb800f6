// Versioned tree: passes of additions, then a flush of what the pass left out.
#include "vazavuz/vlist.h"

// Keeps an AVL tree whose nodes carry the version of the pass that last added them. vlist_add
// stamps a node and vlist_flush deletes those left with an older stamp; both report through the
// update callback, after the tree has been changed.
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
			// The kept node takes the current stamp, so the next flush spares it.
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
	// The safe form is needed because the callback may free the node.
	avl_for_each_element_safe(&tree->avl, node, avl, tmp) {
		if (tree->version != -1 &&
		    (node->version == tree->version || node->version == -1))
			continue;
		vlist_delete(tree, node);
	}
}

void vlist_flush_all(struct vlist_tree *tree)
{
	// Version -1 switches off the skip in vlist_flush, so nodes stamped -1 go too.
	tree->version = -1;
	vlist_flush(tree);
}
