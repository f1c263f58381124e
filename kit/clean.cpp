// clean: grows the heap by blocks that it never writes, then pauses.
#include "helpers.h"
#include "probe.h"

int main(int argc, char **argv) {
    return probe(argc, argv, clean);
}
