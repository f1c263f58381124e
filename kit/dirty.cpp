// dirty: grows the heap by blocks written all over, then pauses.
#include "helpers.h"
#include "probe.h"

int main(int argc, char **argv) {
    return probe(argc, argv, dirty);
}
