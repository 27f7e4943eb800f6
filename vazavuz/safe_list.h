// List that tolerates removal of any entry while it is being walked.
#pragma once

#include "vazavuz/list.h"

struct safe_list;
struct safe_list_iterator;

struct safe_list {
	struct list_head list;
	struct safe_list_iterator *i;  // walks currently positioned on this entry
};

#define SAFE_LIST_INIT(_name) { LIST_HEAD_INIT(_name.list), nullptr }
#define SAFE_LIST(_name) struct safe_list _name = SAFE_LIST_INIT(_name)

static inline void INIT_SAFE_LIST(struct safe_list *head)
{
	INIT_LIST_HEAD(&head->list);
	head->i = nullptr;
}

static inline bool safe_list_empty(const struct safe_list *head)
{
	return list_empty(&head->list);
}

// Appends entry to list (safe_list_add_first: prepends).
void safe_list_add(struct safe_list *entry, struct safe_list *list);
void safe_list_add_first(struct safe_list *entry, struct safe_list *list);
void safe_list_del(struct safe_list *entry);

// Calls cb(ctx, entry) for every entry in order. The callback may remove the
// current entry or any other; entries added during the walk may or may not be
// visited. A non-zero result ends the walk and is returned; else 0.
int safe_list_for_each(struct safe_list *list, int (*cb)(void *ctx, struct safe_list *entry), void *ctx);
