// Removal-safe list: each walk parks an iterator on the entry it visits next.
#include "vazavuz/safe_list.h"

struct safe_list_iterator {
	struct safe_list_iterator **head;  // the link that points at this iterator
	struct safe_list_iterator *next_i;
	struct safe_list *next;            // the entry the walk visits next
};

static void iter_attach(struct safe_list_iterator *it, struct safe_list *entry)
{
	it->next = entry;
	it->head = &entry->i;
	it->next_i = entry->i;
	if (it->next_i)
		it->next_i->head = &it->next_i;
	entry->i = it;
}

static void iter_detach(struct safe_list_iterator *it)
{
	*it->head = it->next_i;
	if (it->next_i)
		it->next_i->head = it->head;
	it->head = nullptr;
	it->next_i = nullptr;
}

void safe_list_add(struct safe_list *entry, struct safe_list *list)
{
	entry->i = nullptr;
	list_add_tail(&entry->list, &list->list);
}

void safe_list_add_first(struct safe_list *entry, struct safe_list *list)
{
	entry->i = nullptr;
	list_add(&entry->list, &list->list);
}

void safe_list_del(struct safe_list *entry)
{
	// Walks about to visit this entry move on to the one after it.
	struct safe_list *next = container_of(entry->list.next, struct safe_list, list);
	while (struct safe_list_iterator *it = entry->i) {
		iter_detach(it);
		iter_attach(it, next);
	}
	list_del(&entry->list);
}

int safe_list_for_each(struct safe_list *list, int (*cb)(void *ctx, struct safe_list *entry), void *ctx)
{
	struct safe_list_iterator it = { nullptr, nullptr, nullptr };
	struct list_head *cur = list->list.next;
	int ret = 0;

	while (cur != &list->list) {
		struct safe_list *entry = container_of(cur, struct safe_list, list);
		iter_attach(&it, container_of(cur->next, struct safe_list, list));
		ret = cb(ctx, entry);
		struct safe_list *next = it.next;
		iter_detach(&it);
		if (ret)
			break;
		cur = &next->list;
	}
	return ret;
}
