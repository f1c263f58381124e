/* 100,000 records of 64 bytes, as a linked list of blocks of their own and
 * then as one array, each held at a pause that memkit measures. */
#include <helpers.h>
#include <stdlib.h>
#include <string.h>

struct record {
    struct record *next;
    long key;
    char name[48];
};

enum { count = 100000 };

int main(void) {
    struct record *list = NULL;
    for (long key = 0; key < count; key++) {
        struct record *record = malloc(sizeof *record);
        if (record == NULL)
            return 1;
        record->next = list;
        record->key = key;
        memset(record->name, 'a', sizeof record->name);
        list = record;
    }
    interlude_named("list");

    struct record *array = malloc(count * sizeof *array);
    if (array == NULL)
        return 1;
    for (long key = 0; key < count; key++) {
        array[key].next = key + 1 < count ? &array[key + 1] : NULL;
        array[key].key = key;
        memset(array[key].name, 'a', sizeof array[key].name);
    }
    interlude_named("array");
    return 0;
}
