// Versioned tree: a pass of vlist_add calls followed by vlist_flush reports
// every element as added, updated or removed through one callback.
#pragma once

#include "vazavuz/avl.h"

struct vlist_tree;
struct vlist_node;

// node_new and node_old: added (new, null), replaced (new, old), removed
// (null, old). The callback frees what it does not keep.
typedef void (*vlist_update_cb)(struct vlist_tree *tree, struct vlist_node *node_new,
				struct vlist_node *node_old);

struct vlist_tree {
	struct avl_tree avl;
	vlist_update_cb update;
	bool keep_old;   // an existing node with the key stays; the new one is not inserted
	bool no_delete;  // as keep_old, and vlist_delete leaves the node in the tree
	int version;
};

struct vlist_node {
	struct avl_node avl;
	int version;
};

// No duplicates, version 1.
void vlist_init(struct vlist_tree *tree, avl_tree_comp cmp, vlist_update_cb update);

// Opens a new pass.
static inline void vlist_update(struct vlist_tree *tree)
{
	tree->version++;
}

void vlist_add(struct vlist_tree *tree, struct vlist_node *node, const void *key);
void vlist_delete(struct vlist_tree *tree, struct vlist_node *node);
// Deletes every node not stamped in the current pass (version -1 in a node:
// kept for good). vlist_flush_all deletes every node.
void vlist_flush(struct vlist_tree *tree);
void vlist_flush_all(struct vlist_tree *tree);

// `node_member` is the record's vlist_node field.
#define vlist_find(tree, key, element, node_member) \
	avl_find_element(&(tree)->avl, key, element, node_member.avl)

#define vlist_for_each_element(tree, element, node_member) \
	avl_for_each_element(&(tree)->avl, element, node_member.avl)

#define vlist_for_each_element_safe(tree, element, node_member, ptr) \
	avl_for_each_element_safe(&(tree)->avl, element, node_member.avl, ptr)
