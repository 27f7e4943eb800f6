// Ordered tree of nodes embedded in the caller's records (AVL balanced).
#pragma once

#include "vazavuz/list.h"

// Compares two keys: negative, 0 or positive. ptr is the tree's cmp_ptr.
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

// Set `key` before avl_insert; it must stay valid while the node is in a tree.
struct avl_node {
	struct list_head list;  // every node of the tree, in key order
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	const void *key;
	signed char height;
	bool leader;            // first node of a run of equal keys
};

struct avl_tree {
	struct list_head list_head;
	struct avl_node *root;
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

// Static initialiser: static struct avl_tree t = AVL_TREE_INIT(t, avl_strcmp, false, nullptr);
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr) \
	{ LIST_HEAD_INIT(_name.list_head), nullptr, 0, _allow_dups, _comp, _cmp_ptr }
#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr) \
	struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *cmp_ptr);
// 0, or -EEXIST when the key exists and duplicates are not allowed. Equal
// keys stay in insertion order; trees with duplicates always take the node.
int avl_insert(struct avl_tree *tree, struct avl_node *node);
void avl_delete(struct avl_tree *tree, struct avl_node *node);
// The first node with an equal key, or null.
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
// The first node whose key is >= (resp. the last whose key is <=) key, or null.
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);

// Comparators: NUL-terminated strings in byte order; two attributes byte for
// byte over the smaller raw length, header included.
int avl_strcmp(const void *k1, const void *k2, void *ptr);
int avl_tlvcmp(const void *k1, const void *k2, void *ptr);

static inline bool avl_is_empty(const struct avl_tree *tree)
{
	return tree->count == 0;
}

static inline bool avl_is_first(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const struct avl_tree *tree, const struct avl_node *node)
{
	return tree->list_head.prev == &node->list;
}

// Element access: `element` is a pointer variable of the record type,
// `node_member` the field (or field path) of its avl_node.
#define avl_first_element(tree, element, node_member) \
	container_of((tree)->list_head.next, VZ_PTR_TYPE(element), node_member.list)
#define avl_last_element(tree, element, node_member) \
	container_of((tree)->list_head.prev, VZ_PTR_TYPE(element), node_member.list)
#define avl_next_element(element, node_member) \
	container_of((&(element)->node_member.list)->next, VZ_PTR_TYPE(element), node_member.list)
#define avl_prev_element(element, node_member) \
	container_of((&(element)->node_member.list)->prev, VZ_PTR_TYPE(element), node_member.list)

// The record of the first node with that key, or null.
#define avl_find_element(tree, key, element, node_member) \
	((VZ_PTR_TYPE(element) *)vz_avl_elem(avl_find(tree, key), offsetof(VZ_PTR_TYPE(element), node_member)))
#define avl_find_ge_element(tree, key, element, node_member) \
	((VZ_PTR_TYPE(element) *)vz_avl_elem(avl_find_greaterequal(tree, key), offsetof(VZ_PTR_TYPE(element), node_member)))
#define avl_find_le_element(tree, key, element, node_member) \
	((VZ_PTR_TYPE(element) *)vz_avl_elem(avl_find_lessequal(tree, key), offsetof(VZ_PTR_TYPE(element), node_member)))

static inline void *vz_avl_elem(struct avl_node *node, size_t offset)
{
	return node ? (char *)node - offset : nullptr;
}

// In key order (equal keys in insertion order).
#define avl_for_each_element(tree, element, node_member) \
	list_for_each_entry(element, &(tree)->list_head, node_member.list)
#define avl_for_each_element_reverse(tree, element, node_member) \
	list_for_each_entry_reverse(element, &(tree)->list_head, node_member.list)
// The current element may be deleted (and freed) in the body.
#define avl_for_each_element_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe(element, ptr, &(tree)->list_head, node_member.list)
#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr) \
	list_for_each_entry_safe_reverse(element, ptr, &(tree)->list_head, node_member.list)
