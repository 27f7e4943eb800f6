// Ordered tree: AVL balancing over parent-linked nodes, plus a key-ordered list.
#include "vazavuz/avl.h"

#include <cerrno>

#include <cstdint>
#include <cstring>

// Keeps caller-owned nodes in two structures at once: a height-balanced binary tree for searching
// and a circular list in key order for walking. Insertion finds its place by descending from the
// root, links the node next to its tree parent in the list, then repairs heights and balance
// upwards; deletion splices the node out of both and repairs from the lowest changed spot. Lookups
// only descend and change nothing. Nothing here allocates, frees or locks, so node lifetime and
// serialisation belong to the caller.
void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *cmp_ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = nullptr;
	tree->count = 0;
	tree->allow_dups = allow_dups;
	tree->comp = comp;
	tree->cmp_ptr = cmp_ptr;
}

static int height(const struct avl_node *n)
{
	return n ? n->height : 0;
}

// Relies on the stored heights of the children, so these must be right before the parent is fixed.
static void fix_height(struct avl_node *n)
{
	int l = height(n->left), r = height(n->right);
	n->height = (signed char)(1 + (l > r ? l : r));
}

// Finds the side by comparing with old, so it must run while parent still points there. A null
// parent means old was the root; old's own links stay as they were.
static void replace_child(struct avl_tree *tree, struct avl_node *parent,
			  struct avl_node *old, struct avl_node *child)
{
	if (!parent)
		tree->root = child;
	else if (parent->left == old)
		parent->left = child;
	else
		parent->right = child;
	if (child)
		child->parent = parent;
}

static struct avl_node *rotate_left(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->right;
	// The keys under y->left lie between x and y, so that subtree can hang right of x without
	// breaking the order.
	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	replace_child(tree, x->parent, x, y);
	y->left = x;
	x->parent = y;
	// x now sits below y, so its height has to be settled first.
	fix_height(x);
	fix_height(y);
	return y;
}

static struct avl_node *rotate_right(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->left;
	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	replace_child(tree, x->parent, x, y);
	y->right = x;
	x->parent = y;
	fix_height(x);
	fix_height(y);
	return y;
}

// Restores heights and balance from n up to the root.
static void rebalance(struct avl_tree *tree, struct avl_node *n)
{
	while (n) {
		fix_height(n);
		int b = height(n->left) - height(n->right);
		if (b > 1) {
			// An inner grandchild that is taller needs two rotations. With 3 at the top, 1 to its
			// left and 2 right of 1, turning 1 left puts 2 above it, and the right turn then makes
			// 2 the top over 1 and 3.
			if (height(n->left->left) < height(n->left->right))
				rotate_left(tree, n->left);
			n = rotate_right(tree, n);
		} else if (b < -1) {
			if (height(n->right->right) < height(n->right->left))
				rotate_right(tree, n->right);
			n = rotate_left(tree, n);
		}
		n = n->parent;
	}
}

static bool same_key(const struct avl_tree *tree, const struct avl_node *a, const struct avl_node *b)
{
	return tree->comp(a->key, b->key, tree->cmp_ptr) == 0;
}

int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
	// These fields are overwritten even when the insert ends in -EEXIST, so node must not already
	// be in a tree.
	node->left = node->right = nullptr;
	node->height = 1;
	node->leader = true;

	struct avl_node *parent = nullptr, *cur = tree->root;
	int c = 0;
	while (cur) {
		parent = cur;
		c = tree->comp(node->key, cur->key, tree->cmp_ptr);
		if (c == 0 && !tree->allow_dups)
			return -EEXIST;
		// Equal keys go right: a new node follows every equal one.
		cur = c < 0 ? cur->left : cur->right;
	}

	node->parent = parent;
	if (!parent) {
		tree->root = node;
		list_add(&node->list, &tree->list_head);
	} else if (c < 0) {
		parent->left = node;
		// The descent ended at parent's empty left side, so no key lies between the two and node
		// goes directly before parent in the list.
		list_add_tail(&node->list, &parent->list);
	} else {
		parent->right = node;
		list_add(&node->list, &parent->list);
	}
	tree->count++;

	// A new node ends up last in its run of equal keys, so comparing it with its predecessor is
	// enough.
	if (!list_is_first(&node->list, &tree->list_head)) {
		struct avl_node *prev = container_of(node->list.prev, struct avl_node, list);
		if (same_key(tree, prev, node))
			node->leader = false;
	}
	rebalance(tree, parent);
	return 0;
}

void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	// The next equal node inherits the leader mark; this needs node's list links, so it comes
	// before list_del.
	if (node->leader && !list_is_last(&node->list, &tree->list_head)) {
		struct avl_node *next = container_of(node->list.next, struct avl_node, list);
		if (same_key(tree, next, node))
			next->leader = true;
	}

	struct avl_node *start;
	if (node->left && node->right) {
		// Put the in-order successor (no left child) in node's place.
		struct avl_node *s = node->right;
		while (s->left)
			s = s->left;
		if (s->parent == node) {
			start = s;
		} else {
			// Rebalancing starts where s was taken out, the deepest change, and climbs through s
			// in its new place, which corrects the height s brought along.
			start = s->parent;
			replace_child(tree, s->parent, s, s->right);
			s->right = node->right;
			s->right->parent = s;
		}
		replace_child(tree, node->parent, node, s);
		s->left = node->left;
		s->left->parent = s;
	} else {
		struct avl_node *child = node->left ? node->left : node->right;
		start = node->parent;
		replace_child(tree, node->parent, node, child);
	}
	rebalance(tree, start);

	list_del(&node->list);
	node->parent = node->left = node->right = nullptr;
	tree->count--;
}

struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	// Rotations can leave equal keys on both sides of a node: after three equal inserts the second
	// is the root and the first its left child, so the search records the root, then the first.
	struct avl_node *cur = tree->root, *found = nullptr;
	while (cur) {
		int c = tree->comp(key, cur->key, tree->cmp_ptr);
		if (c == 0)
			found = cur;
		// Keep going left past an equal key to reach the first of a run.
		cur = c <= 0 ? cur->left : cur->right;
	}
	return found;
}

struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *cur = tree->root, *best = nullptr;
	while (cur) {
		if (tree->comp(key, cur->key, tree->cmp_ptr) <= 0) {
			// Later candidates come from the left subtree, so each one precedes the last in the
			// list and the final one is the first match.
			best = cur;
			cur = cur->left;
		} else {
			cur = cur->right;
		}
	}
	return best;
}

struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *cur = tree->root, *best = nullptr;
	while (cur) {
		if (tree->comp(key, cur->key, tree->cmp_ptr) >= 0) {
			best = cur;
			cur = cur->right;
		} else {
			cur = cur->left;
		}
	}
	return best;
}

int avl_strcmp(const void *k1, const void *k2, void *)
{
	return strcmp((const char *)k1, (const char *)k2);
}

static uint32_t tlv_raw_len(const void *attr)
{
	const unsigned char *p = (const unsigned char *)attr;
	// Bytes 1 to 3 form a big-endian 24-bit length; byte 0 is left out. Bytes 0, 0, 1, 4 give 260.
	return ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int avl_tlvcmp(const void *k1, const void *k2, void *)
{
	uint32_t l1 = tlv_raw_len(k1), l2 = tlv_raw_len(k2);
	return memcmp(k1, k2, l1 < l2 ? l1 : l2);
}
