// Circular doubly linked lists of the engine.
//
// The owner of a list holds a head link that serves as sentinel (an empty
// list's head points to itself both ways); elements embed one link per list
// they belong to. New elements go to the front (right after the head); the
// element just before the head is the least recently used.
#pragma once

#include <cstddef>

struct list_link {
    list_link* prev;
    list_link* next;
};

inline void list_init(list_link* head) {
    head->prev = head;
    head->next = head;
}

inline bool list_empty(const list_link* head) { return head->next == head; }

// Links `item` right after `head` (the front of the list).
inline void list_insert_front(list_link* head, list_link* item) {
    item->prev = head;
    item->next = head->next;
    head->next->prev = item;
    head->next = item;
}

// Links `item` right before `head` (the back of the list).
inline void list_insert_back(list_link* head, list_link* item) {
    list_insert_front(head->prev, item);
}

// Unlinks `item` and clears its links.
inline void list_remove(list_link* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->prev = nullptr;
    item->next = nullptr;
}

// The record of type T that embeds `link` as its member `member`.
#define LIST_ENTRY(link, T, member) \
    (reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, member)))
