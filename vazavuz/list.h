// Intrusive doubly linked list: records embed a list_head and are linked through it.
#pragma once

#include <cstddef>
#include <type_traits>

struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

// The record that holds `ptr` in its field `member`. Records linked this way
// should be standard-layout (plain structs), as offsetof requires.
#ifndef container_of
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
#endif

// The record type a pointer variable points at (for the typed iteration macros).
#define VZ_PTR_TYPE(p) std::remove_reference_t<decltype(*(p))>

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list->prev = list;
}

static inline bool list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

static inline void _list_insert(struct list_head *_new, struct list_head *prev, struct list_head *next)
{
	next->prev = _new;
	_new->next = next;
	_new->prev = prev;
	prev->next = _new;
}

// Inserts after head (stack order).
static inline void list_add(struct list_head *_new, struct list_head *head)
{
	_list_insert(_new, head, head->next);
}

// Inserts before head (queue order).
static inline void list_add_tail(struct list_head *_new, struct list_head *head)
{
	_list_insert(_new, head->prev, head);
}

static inline void _list_unlink(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}

// Unlinks the entry; its pointers are cleared.
static inline void list_del(struct list_head *entry)
{
	_list_unlink(entry);
	entry->next = entry->prev = nullptr;
}

// Unlinks the entry and leaves it as an empty list (safe to unlink again).
static inline void list_del_init(struct list_head *entry)
{
	_list_unlink(entry);
	INIT_LIST_HEAD(entry);
}

static inline void list_move(struct list_head *list, struct list_head *head)
{
	_list_unlink(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	_list_unlink(list);
	list_add_tail(list, head);
}

static inline void _list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next)
{
	if (list_empty(list))
		return;
	struct list_head *first = list->next;
	struct list_head *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

// Moves every entry of list to the front of head; list is left dangling.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
}

static inline void list_splice_tail(const struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
	INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
	INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)

#define list_for_each(p, head) \
	for (p = (head)->next; p != (head); p = p->next)

#define list_for_each_safe(p, n, head) \
	for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

#define list_for_each_prev(p, h) \
	for (p = (h)->prev; p != (h); p = p->prev)

#define list_for_each_prev_safe(p, n, h) \
	for (p = (h)->prev, n = p->prev; p != (h); p = n, n = p->prev)

// Walks the records of a list; `p` is a pointer variable of the record type.
#define list_for_each_entry(p, h, field) \
	for (p = container_of((h)->next, VZ_PTR_TYPE(p), field); &p->field != (h); \
	     p = container_of(p->field.next, VZ_PTR_TYPE(p), field))

// As list_for_each_entry; the current record may be unlinked or freed.
#define list_for_each_entry_safe(p, n, h, field) \
	for (p = container_of((h)->next, VZ_PTR_TYPE(p), field), \
	     n = container_of(p->field.next, VZ_PTR_TYPE(p), field); \
	     &p->field != (h); \
	     p = n, n = container_of(n->field.next, VZ_PTR_TYPE(n), field))

#define list_for_each_entry_reverse(p, h, field) \
	for (p = container_of((h)->prev, VZ_PTR_TYPE(p), field); &p->field != (h); \
	     p = container_of(p->field.prev, VZ_PTR_TYPE(p), field))

#define list_for_each_entry_safe_reverse(p, n, h, field) \
	for (p = container_of((h)->prev, VZ_PTR_TYPE(p), field), \
	     n = container_of(p->field.prev, VZ_PTR_TYPE(p), field); \
	     &p->field != (h); \
	     p = n, n = container_of(n->field.prev, VZ_PTR_TYPE(n), field))

// Continues backwards from the record before p (p itself is not visited).
#define list_for_each_entry_continue_reverse(p, h, field) \
	for (p = container_of(p->field.prev, VZ_PTR_TYPE(p), field); &p->field != (h); \
	     p = container_of(p->field.prev, VZ_PTR_TYPE(p), field))
