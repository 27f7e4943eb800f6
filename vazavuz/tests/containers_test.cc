// Intrusive list, ordered and versioned trees, removal-safe list, key-value list, calloc_multi.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vazavuz/avl.h"
#include "vazavuz/kvlist.h"
#include "vazavuz/list.h"
#include "vazavuz/safe_list.h"
#include "vazavuz/utils.h"
#include "vazavuz/vlist.h"

namespace {

// Exercises the containers mostly through records that embed a link node and that the tests
// themselves own. The containers chain these nodes, so a record has to stay at its address while
// it is linked. Results are compared with written-out sequences, or with a std::map that goes
// through the same inserts and deletes. The versioned tree tests share one global event log, which
// the update callback appends to and which is cleared before the events of interest. The last
// tests cover string pairs, multi-area allocation and byte order.
struct item {
	struct list_head list;
	int v;
};

TEST(List, OrderSpliceAndSafeRemoval)
{
	LIST_HEAD(head);
	item a{{}, 1}, b{{}, 2}, c{{}, 3};
	list_add_tail(&b.list, &head);
	list_add_tail(&c.list, &head);
	// Adding a at the head after b and c went to the tail gives 1, 2, 3, so both ends are covered.
	list_add(&a.list, &head);

	std::vector<int> seen;
	item *p, *n;
	list_for_each_entry(p, &head, list)
		seen.push_back(p->v);
	EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

	seen.clear();
	list_for_each_entry_reverse(p, &head, list)
		seen.push_back(p->v);
	EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));

	// The safe form fetches the next entry into n before the body runs, so unlinking p does not
	// break the walk.
	list_for_each_entry_safe(p, n, &head, list)
		if (p->v != 2)
			list_del(&p->list);
	ASSERT_FALSE(list_empty(&head));
	EXPECT_EQ(list_first_entry(&head, item, list), &b);

	LIST_HEAD(other);
	list_add_tail(&a.list, &other);
	list_add_tail(&c.list, &other);
	// The list holds 2 and the other 1, 3, so splicing at the tail gives 2, 1, 3. The init variant
	// also leaves the source a valid empty list.
	list_splice_tail_init(&other, &head);
	EXPECT_TRUE(list_empty(&other));
	seen.clear();
	list_for_each_entry(p, &head, list)
		seen.push_back(p->v);
	EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));
}

struct rec {
	struct avl_node node;
	int key;
	int seq;
};

int intcmp(const void *a, const void *b, void *)
{
	int x = *(const int *)a, y = *(const int *)b;
	// Compares rather than subtracts, since x - y could overflow for keys far apart. The second
	// comparison yields 1 for greater and 0 for equal.
	return x < y ? -1 : x > y;
}

// Checks heights, parent links and order; returns the height.
int check_subtree(const avl_tree *t, const avl_node *n, const avl_node *parent)
{
	// An empty subtree counts as height 0, so a leaf comes out as 1.
	if (!n)
		return 0;
	EXPECT_EQ(n->parent, parent);
	if (n->left) {
		// Equality is allowed on both sides, because rebalancing can move a duplicate to either
		// side of its equal.
		EXPECT_LE(t->comp(n->left->key, n->key, nullptr), 0);
	}
	if (n->right) {
		EXPECT_GE(t->comp(n->right->key, n->key, nullptr), 0);
	}
	int l = check_subtree(t, n->left, n), r = check_subtree(t, n->right, n);
	// The balance rule: sibling subtrees differ by at most one level. The stored height is then
	// checked against the one computed here.
	EXPECT_LE(abs(l - r), 1);
	int h = 1 + std::max(l, r);
	EXPECT_EQ(n->height, h);
	return h;
}

TEST(Avl, DuplicatesKeepInsertionOrder)
{
	avl_tree t;
	avl_init(&t, intcmp, true, nullptr);
	// Sized once and never grown, since the tree holds pointers to the nodes and keys inside these
	// elements.
	std::vector<rec> recs(60);
	for (int i = 0; i < 60; i++) {
		// Cycles through 0, 2, 4, 1, 3, so each of the five keys occurs twelve times and
		// duplicates never arrive back to back.
		recs[i].key = (i * 7) % 5;
		recs[i].seq = i;
		recs[i].node.key = &recs[i].key;
		ASSERT_EQ(avl_insert(&t, &recs[i].node), 0);
	}
	check_subtree(&t, t.root, nullptr);

	rec *r;
	// Keys start at 0, so -1 sends the first record to the new-key branch.
	int prev_key = -1, prev_seq = -1;
	avl_for_each_element(&t, r, node) {
		if (r->key == prev_key)
			EXPECT_GT(r->seq, prev_seq);
		else
			EXPECT_GT(r->key, prev_key);
		// Only the first record of a run of equal keys is marked as leader.
		EXPECT_EQ(r->node.leader, r->key != prev_key);
		prev_key = r->key;
		prev_seq = r->seq;
	}

	// avl_find gives the first of a run; deleting it promotes the next.
	int k = 3;
	rec *first = avl_find_element(&t, &k, r, node);
	ASSERT_NE(first, nullptr);
	for (auto &x : recs)
		if (x.key == 3) {
			EXPECT_EQ(first, &x);
			break;
		}
	avl_delete(&t, &first->node);
	rec *second = avl_find_element(&t, &k, r, node);
	ASSERT_NE(second, nullptr);
	EXPECT_TRUE(second->node.leader);
	// Deletion only unlinks the node. The record still lives in recs, so its seq can be read.
	EXPECT_GT(second->seq, first->seq);
	EXPECT_EQ(t.count, 59u);
}

TEST(Avl, UniqueKeysAndRandomChurnAgainstReference)
{
	avl_tree t;
	avl_init(&t, intcmp, false, nullptr);
	std::vector<rec> recs(500);
	std::map<int, rec *> ref;
	// The fixed seed makes each run repeat the same sequence of inserts and deletes.
	std::mt19937 rng(7);
	for (int round = 0; round < 4000; round++) {
		rec *x = &recs[rng() % recs.size()];
		// A record is in the tree exactly when the reference maps its key to that same record. A
		// record refused as a duplicate shares the key but not the pointer, so the key alone would
		// not do.
		if (ref.count(x->key) && ref[x->key] == x) {
			avl_delete(&t, &x->node);
			ref.erase(x->key);
			continue;
		}
		// The key may change only here, while the record is out of the tree. Changing it in place
		// would break the order.
		x->key = (int)(rng() % 800);
		x->node.key = &x->key;
		int ret = avl_insert(&t, &x->node);
		// The reference is updated only afterwards, so it still tells whether the key was taken
		// before this insert.
		EXPECT_EQ(ret, ref.count(x->key) ? -EEXIST : 0);
		if (!ret)
			ref[x->key] = x;
	}
	check_subtree(&t, t.root, nullptr);
	ASSERT_EQ(t.count, ref.size());
	rec *r;
	auto it = ref.begin();
	avl_for_each_element(&t, r, node) {
		ASSERT_EQ(r, it->second);
		++it;
	}

	// Nearest matches.
	for (int k : { -5, 0, 17, 400, 799, 900 }) {
		auto ge = ref.lower_bound(k);
		rec *g = avl_find_ge_element(&t, &k, r, node);
		EXPECT_EQ(g, ge == ref.end() ? nullptr : ge->second) << k;
		// upper_bound gives the first key above k, so the entry before it is the greatest one not
		// above k. If it is begin(), there is none, as for -5.
		auto le = ref.upper_bound(k);
		rec *l = avl_find_le_element(&t, &k, r, node);
		EXPECT_EQ(l, le == ref.begin() ? nullptr : std::prev(le)->second) << k;
		rec *f = avl_find_element(&t, &k, r, node);
		// The count test keeps ref[k] from adding an empty entry for a missing key.
		EXPECT_EQ(f, ref.count(k) ? ref[k] : nullptr) << k;
	}
}

TEST(Avl, Comparators)
{
	EXPECT_LT(avl_strcmp("a", "b", nullptr), 0);
	EXPECT_GT(avl_strcmp("\xff", "a", nullptr), 0);  // byte order, unsigned
	EXPECT_EQ(avl_strcmp("x", "x", nullptr), 0);

	// Header word: id 1, length 8 and 6; compared over the smaller length.
	const unsigned char a[8] = { 0x01, 0, 0, 8, 'a', 'b', 'c', 'd' };
	const unsigned char b[8] = { 0x01, 0, 0, 6, 'a', 'b', 'x', 'x' };
	const unsigned char c[8] = { 0x01, 0, 0, 8, 'a', 'b', 'c', 'e' };
	EXPECT_NE(avl_tlvcmp(a, b, nullptr), 0);  // headers differ
	EXPECT_LT(avl_tlvcmp(a, c, nullptr), 0);
	EXPECT_EQ(avl_tlvcmp(a, a, nullptr), 0);
}

// The name doubles as the tree key through c_str(), so it stays unchanged while the record is
// linked.
struct vrec {
	struct vlist_node node;
	std::string name;
	int value;
};

struct vlog {
	std::vector<std::string> events;
	bool free_nodes = true;
};
vlog vl;

// Which of the two nodes is null tells the event: both set is a replacement, only n an addition,
// only o a removal.
void vupdate(vlist_tree *, vlist_node *n, vlist_node *o)
{
	// container_of merely subtracts an offset, so a null node has to be sorted out before it.
	auto *nn = n ? container_of(n, vrec, node) : nullptr;
	auto *oo = o ? container_of(o, vrec, node) : nullptr;
	if (nn && oo)
		vl.events.push_back("upd " + nn->name + " " + std::to_string(oo->value) + "->" + std::to_string(nn->value));
	else if (nn)
		vl.events.push_back("add " + nn->name);
	else
		vl.events.push_back("del " + oo->name);
}

int vcmp(const void *a, const void *b, void *)
{
	return strcmp((const char *)a, (const char *)b);
}

vrec *mk(const char *name, int v)
{
	auto *r = new vrec;
	r->name = name;
	r->value = v;
	return r;
}

// Add the node; free what the tree did not take (as update callbacks do).
void vadd(vlist_tree *t, vrec *r, std::vector<vrec *> &owned)
{
	vlist_add(t, &r->node, r->name.c_str());
	// Every record is kept here, even one the tree replaces or refuses, and the test deletes them
	// all at the end.
	owned.push_back(r);
}

std::vector<std::string> names(vlist_tree *t)
{
	std::vector<std::string> out;
	vrec *r;
	vlist_for_each_element(t, r, node)
		out.push_back(r->name + "=" + std::to_string(r->value));
	return out;
}

using S = std::vector<std::string>;

TEST(Vlist, PassReportsAddUpdateRemove)
{
	std::vector<vrec *> owned;
	vlist_tree t;
	vlist_init(&t, vcmp, vupdate);
	EXPECT_EQ(t.version, 1);
	vl = {};
	vadd(&t, mk("a", 1), owned);
	vadd(&t, mk("b", 1), owned);
	vadd(&t, mk("c", 1), owned);

	// Starts a new pass. Only b and d are added in it, so the flush removes a and c, which still
	// carry the earlier version.
	vlist_update(&t);
	vadd(&t, mk("b", 2), owned);
	vadd(&t, mk("d", 2), owned);
	vlist_flush(&t);
	EXPECT_EQ(vl.events, (S{"add a", "add b", "add c", "upd b 1->2", "add d", "del a", "del c"}));
	EXPECT_EQ(names(&t), (S{"b=2", "d=2"}));

	// A node stamped -1 survives flushes, not flush_all.
	vrec *d = vlist_find(&t, "d", d, node);
	ASSERT_NE(d, nullptr);
	d->node.version = -1;
	vlist_update(&t);
	vl = {};
	vlist_flush(&t);
	EXPECT_EQ(vl.events, (S{"del b"}));
	vlist_flush_all(&t);
	EXPECT_EQ(vl.events, (S{"del b", "del d"}));
	EXPECT_TRUE(avl_is_empty(&t.avl));
	for (auto *r : owned)
		delete r;
}

TEST(Vlist, KeepOldAndNoDelete)
{
	for (bool no_delete : { false, true }) {
		std::vector<vrec *> owned;
		vlist_tree t;
		vlist_init(&t, vcmp, vupdate);
		// The first round sets only keep_old, the second only no_delete. In both the tree keeps
		// its old record on a key clash, so "a" still has value 1 although the update to 2 was
		// reported.
		t.keep_old = !no_delete;
		t.no_delete = no_delete;
		vl = {};
		vadd(&t, mk("a", 1), owned);
		vadd(&t, mk("b", 1), owned);
		vlist_update(&t);
		vadd(&t, mk("a", 2), owned);  // old node stamped and kept
		vlist_flush(&t);
		EXPECT_EQ(vl.events, (S{"add a", "add b", "upd a 1->2", "del b"}));
		// keep-old: b removed from the tree; no-delete: b reported but kept.
		EXPECT_EQ(names(&t), no_delete ? (S{"a=1", "b=1"}) : (S{"a=1"}));
		vrec *a = vlist_find(&t, "a", a, node);
		ASSERT_NE(a, nullptr);
		// The old record took over the current version, which is why the flush spared it.
		EXPECT_EQ(a->node.version, t.version);
		for (auto *r : owned)
			delete r;
	}
}

struct sentry {
	struct safe_list list;
	int v;
};

struct walk_ctx {
	std::vector<int> seen;
	sentry *entries;
	std::vector<std::pair<int, int>> remove;  // when visiting first, remove second
	// Entries are numbered from 0, so -1 never matches and the walk runs to the end.
	int stop_at = -1;
};

int walk_cb(void *p, safe_list *l)
{
	auto *ctx = (walk_ctx *)p;
	auto *e = container_of(l, sentry, list);
	ctx->seen.push_back(e->v);
	// All pairs are tried, so a single visit can remove several entries.
	for (auto [at, victim] : ctx->remove)
		if (at == e->v)
			safe_list_del(&ctx->entries[victim].list);
	return e->v == ctx->stop_at ? 42 : 0;
}

TEST(SafeList, RemovalWhileWalking)
{
	struct Case {
		std::vector<std::pair<int, int>> remove;
		std::vector<int> seen;
		int stop_at = -1;
	} cases[] = {
		{ {}, {0, 1, 2, 3, 4} },
		{ {{1, 1}}, {0, 1, 2, 3, 4} },          // the current entry
		{ {{1, 2}}, {0, 1, 3, 4} },             // the next one
		{ {{1, 2}, {1, 3}}, {0, 1, 4} },        // the next two
		{ {{0, 4}, {3, 3}}, {0, 1, 2, 3} },     // the last, then the current
		{ {{2, 0}, {2, 1}}, {0, 1, 2, 3, 4} },  // entries already visited
		{ {{1, 2}}, {0, 1}, 1 },                // a result ends the walk
	};
	for (auto &c : cases) {
		SAFE_LIST(head);
		sentry e[5];
		for (int i = 0; i < 5; i++) {
			e[i].v = i;
			safe_list_add(&e[i].list, &head);
		}
		walk_ctx ctx;
		ctx.entries = e;
		ctx.remove = c.remove;
		ctx.stop_at = c.stop_at;
		// The callback's non-zero result has to come back unchanged, and a full walk gives 0.
		EXPECT_EQ(safe_list_for_each(&head, walk_cb, &ctx), c.stop_at < 0 ? 0 : 42);
		EXPECT_EQ(ctx.seen, c.seen);
		// No walk is left parked on an entry.
		EXPECT_EQ(head.i, nullptr);
		for (auto &x : e)
			EXPECT_EQ(x.list.i, nullptr);
	}
}

TEST(Kvlist, SetReplaceDeleteInOrder)
{
	kvlist kv;
	kvlist_init(&kv, kvlist_strlen);
	EXPECT_TRUE(kvlist_set(&kv, "b", "two"));
	EXPECT_TRUE(kvlist_set(&kv, "a", "one"));
	EXPECT_TRUE(kvlist_set(&kv, "b", "deux"));
	EXPECT_STREQ((const char *)kvlist_get(&kv, "b"), "deux");
	EXPECT_EQ(kvlist_get(&kv, "c"), nullptr);

	std::string all;
	const char *name;
	const char *value;
	kvlist_for_each(&kv, name, value)
		all += std::string(name) + "=" + value + ";";
	// Iteration follows key order, not the order of setting, and the replaced value leaves no
	// second "b".
	EXPECT_EQ(all, "a=one;b=deux;");
	EXPECT_TRUE(kvlist_delete(&kv, "a"));
	EXPECT_FALSE(kvlist_delete(&kv, "a"));
	kvlist_free(&kv);
	EXPECT_TRUE(avl_is_empty(&kv.avl));
}

TEST(CallocMulti, ZeroedAlignedAreas)
{
	struct head {
		int x;
		char c;
	};
	char *name;
	uint32_t *words;
	char *odd;
	// Areas are given as pairs of pointer address and size, ended by a null pointer. Variadic
	// arguments are not converted, so the small constants need the cast to size_t.
	auto *h = (head *)calloc_multi(sizeof(head), &name, (size_t)5, &odd, (size_t)3, &words,
				       4 * sizeof(uint32_t), nullptr);
	ASSERT_NE(h, nullptr);
	char *base = (char *)h;
	// Each area is rounded up to 4 bytes: the head takes 8, the 5-byte name 8 and the 3-byte area
	// 4. The words thus start at 20 and end at 36.
	EXPECT_EQ(name, base + 8);
	EXPECT_EQ(odd, name + 8);
	EXPECT_EQ((char *)words, odd + 4);
	EXPECT_EQ((uintptr_t)words % 4, 0u);
	for (char *p = base; p < (char *)(words + 4); p++)
		EXPECT_EQ(*p, 0);
	// All areas lie in one block, so this single call releases them.
	free(h);

	void *x;
	// Adding this size to the rest would wrap around to a small total, so the call has to fail
	// instead.
	EXPECT_EQ(calloc_multi(16, &x, SIZE_MAX - 2, nullptr), nullptr);
}

TEST(ByteOrder, BigEndianOnTheWire)
{
	uint32_t w = cpu_to_be32(0x01020304);
	uint64_t d = cpu_to_be64(0x0102030405060708ull);
	uint16_t h = cpu_to_be16(0x0102);
	// Comparing bytes in memory makes the check hold on hosts of either byte order.
	EXPECT_EQ(memcmp(&w, "\x01\x02\x03\x04", 4), 0);
	EXPECT_EQ(memcmp(&d, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
	EXPECT_EQ(memcmp(&h, "\x01\x02", 2), 0);
	EXPECT_EQ(be32_to_cpu(w), 0x01020304u);
	EXPECT_EQ(be64_to_cpu(d), 0x0102030405060708ull);
}

} // namespace
